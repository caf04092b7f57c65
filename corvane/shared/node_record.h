// The key texts of a knowledge base's stored records, in one place: the
// write path (nodevault) stores node points and chunk metadata under them,
// the read path (retrievers) finds them there, so the two cannot drift.
#pragma once

#include "common/state.h"

namespace corvane {

// A module that writes or reads the records makes its State one of these
// (`struct State : NodeRecordKeys`), so its bodies read the record's keys
// as they read the module's own (`s.node_id`).
struct NodeRecordKeys {
  // A stored point: its id and payload, the payload's text and metadata.
  Key id{"id"}, payload{"payload"}, page_content{"page_content"}, metadata{"metadata"};
  // The metadata: the document, the node of the document's tree and its
  // children, what the content is, its images, and who may read it.
  Key doc_id{"doc_id"}, node_id{"node_id"}, child_nodes{"child_nodes"}, doc_content_type{"doc_content_type"},
      image_url{"image_url"}, tags{"tags"}, org{"org"}, custom_tags{"custom_tags"};
  // A chunk's way to the nodes it came from: their collection and points.
  Key next_hop{"next_hop"}, collection_name{"collection_name"}, point_ids{"point_ids"};
  // The knowledge base of a request, its vector stores, its embedding
  // binding (a field of its Redis record) and the sparse vectors' name.
  Key kb_id{"kb_id"}, vs{"vs"}, embedding_id{"embedding_id"}, embedding_model{"embedding_model"}, bm25{"bm25"};
};

}  // namespace corvane
