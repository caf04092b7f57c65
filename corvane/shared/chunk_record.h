// The chunk metadata that ingestors and splitters stamp on documents, in one
// place: both write the same record, which nodevault stores and retrievers
// read back.
//
// The two stamps differ on purpose. Both number the documents of one call
// from 0 and make `chunk_id` and `groupby_id` the same id of that position
// (shared/position_uuid.h), keep a truthy `doc_content_type` or write
// "text", and keep a `source` that is present (whatever its value) or write
// "". Otherwise:
//  * after loading (ingestors' insert_metadata) the loader's own fields are
//    kept: `data_type` is always "doc-chunk", `show_content` is kept when
//    present, `summary` when truthy, and each falls back to "";
//  * after splitting (splitters' update_metadata) a chunk's text fields start
//    afresh: `show_content`, `summary` and `doc_content` are always "", and
//    only `data_type` is kept when truthy (else "doc-chunk"), so a chunk
//    split from a record of another type keeps that type.
#pragma once

#include "common/state.h"

namespace corvane {

// A module that stamps the record makes its State one of these
// (`struct State : ChunkRecordKeys`), and reads the keys as its own.
struct ChunkRecordKeys {
  Key chunk_id{"chunk_id"}, groupby_id{"groupby_id"}, data_type{"data_type"}, show_content{"show_content"},
      doc_content_type{"doc_content_type"}, source{"source"}, summary{"summary"};
  // The values the stamps write: the record's type, the content type when
  // none is given, and the empty text.
  Key doc_chunk{"doc-chunk"}, text{"text"}, empty{""};
};

}  // namespace corvane
