// Module corvane.wholepage: a file's plain text kept as payload segments in a
// knowledge base's "<kb>_wholepage" collection.
#pragma once

#include <cstdint>
#include <string>

#include "common/module.h"
#include "shared/position_uuid.h"

namespace corvane::wholepage {

struct State {
  explicit State(const py::module_& m);

  // Every outside name is read at each call, as the module's globals, so a
  // host (or a test) that replaces one is heard.
  Global uuid, splitter_class, logger, holmvik_client, collection_exists, Distance, VectorParams;
  // Key texts.
  Key page_content{"page_content"}, metadata{"metadata"}, chunk_id{"chunk_id"}, doc_file_id{"doc_file_id"},
      source{"source"}, id{"id"}, payload{"payload"}, vector{"vector"}, uuid4{"uuid4"}, DOT{"DOT"};
};

// The host token splitter's documents for `text` (a new splitter per call).
py::object split(const State& s, py::handle text);

void define_split(py::module_& m, const Ref<State>& s);
void define_save(py::module_& m, const Ref<State>& s);

}  // namespace corvane::wholepage
