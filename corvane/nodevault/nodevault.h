// Module corvane.nodevault: the vector-store factory of a knowledge base and
// the write path of an ingested file (images, node tree, chunks, plain text,
// summary).
//
// Outside names are listed once in module.cc's import table. Everything the
// functions need across calls sits in one State, made at import and captured
// by every function body: objects taken at import, the PerCall globals that
// hosts and tests replace (clients, Redis helpers, settings), and the key
// texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/module.h"
#include "common/off_loop.h"
#include "common/secrets.h"
#include "shared/http_call.h"
#include "shared/kb.h"
#include "shared/node_record.h"

namespace corvane::nodevault {

// What a document_node record stores for a metadata key the node document
// lacks.
enum class Absent { None, List, False, Text, DocChunk };
struct RecordField {
  py::str key;
  Absent absent;
};

struct State : NodeRecordKeys {
  explicit State(const py::module_& m);

  // Taken once at import.
  py::object logger, OpenSearchException, NotFoundError, OpenSearchUpdateException, VectorParams, DOT, urandom,
      save_wholepage_as_payload_to_vs, RunnableSequence, b64decode, BytesIO;
  // The table of known vector-store classes: name -> class.
  py::dict store_classes;

  // Read at each call, so a replaced global is heard.
  Global get_embedding_runnables, get_redis_data, get_collection, collection_exists, upsert_sparse_vecotr,
      get_holmvik_client, get_async_holmvik_client, opensearch_client, config, get_langfuse_trace, vs_configs,
      qor_service_config, minio_client, requests, time, upload_image_via_api;

  // Bounds each upload try as a whole (connect plus read timeout).
  HttpDeadline http;
  // The Redis read of create_vs's asynchronous path runs here.
  OffLoop off_loop;

  // Key texts besides the stored records' (NodeRecordKeys).
  Key docs{"docs"}, origin_file_name{"origin_file_name"}, loader_result{"loader_result"}, properties{"properties"},
      keyinfo{"keyinfo"}, batch_size{"batch_size"}, add_documents{"add_documents"}, vector{"vector"},
      doc_name{"doc_name"}, table{"table"}, open_tag{"<表格>"}, close_tag{"</表格>"}, empty{""}, config_key{"config"},
      params{"params"}, sparse_vectors{"sparse_vectors"}, embeddings{"embeddings"}, model_name{"model_name"},
      internal_embedding{"internal_embedding"}, default_embedding{"default_embedding"},
      api_summary{"API_summary_collection"}, opensearch_index{"opensearch_index"}, source{"source"}, id_key{"_id"},
      default_token{"default_token"}, qor_host{"qor_host"}, table_description{"table_description"},
      html_content{"html_content"}, image{"image"}, doc_file_id{"doc_file_id"}, data{"data"}, uuid{"uuid"},
      upload_path{"extractor-files-upload"}, connect_timeout{"connect_timeout"}, read_timeout{"read_timeout"},
      bucket{"qor-public"}, failed{"-1"}, unknown{"unknown"}, file_name{"image.png"}, content_type{"image/png"},
      file{"file"}, api_key{"qor-api-key"}, knowledge_base_id{"knowledgeBaseId"}, document_id{"documentId"};

  // The document_node metadata after doc_id and doc_name, in stored order.
  std::vector<RecordField> node_record;

  // The credentials this module holds that a peer's text could quote: those
  // of the upload settings and those held by `peer` (a failing store with
  // its database and embedding clients, or a database client; may be null
  // or None).
  std::vector<std::string> credentials(py::handle peer) const;

  // A peer's text (an error, a reply) as it may be logged: addresses without
  // their user-info, every credential of `credentials(peer)` masked.
  std::string peer_text(std::string_view text, py::handle peer = py::handle()) const;
  std::string peer_error(const py::error_already_set& e, py::handle peer = py::handle()) const;
};

// The knowledge-base id of a writing step: ValueError naming `kb_id` when it
// is missing (null handle), None or an empty text, so nothing is filed
// under "None" or "".
void require_kb_id(py::handle kb_id, const char* step);

// The document_node fields in stored order (made once, into the State).
std::vector<RecordField> document_node_fields(const State& s);

// "".join(page_content of each document), by the interpreter's join.
py::object document_text(py::handle docs);

// Text of a registry entry (a list of descriptors) that shows no credential:
// plain values (text, numbers, truth values, None) as their repr, every other
// value (embedding clients, runnables) by its class name only.
std::string describe_descriptors(py::handle entry);

// get_embedding_by_kb on a mapping whose knowledge-base id the caller has
// already read (`kb_id`, and `kb_text` its text form).
void set_embedding_id(const State& s, py::handle x, py::handle kb_id, const std::string& kb_text);

void define_factory(py::module_& m, const Ref<State>& s);       // get_embedding_by_kb, create_vs_by_yaml
void compose_create_vs(py::module_& m, const Ref<State>& s);
void define_nodes(py::module_& m, const Ref<State>& s);         // store_document_nodes, check_and_store_nodes
void define_chunks(py::module_& m, const Ref<State>& s);        // set_next_hop, _save_to_vs
void compose_save_to_vs(py::module_& m, const Ref<State>& s);
void define_images(py::module_& m, const Ref<State>& s);  // _upload_image_via_api, _save_to_minio, save_to_minio
void define_search_index(py::module_& m,
                         const Ref<State>& s);  // save_summary, update_opensearch_index_document, save_to_os

}  // namespace corvane::nodevault
