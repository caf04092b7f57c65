// Module corvane.splitters: loaded documents split into chunks by the
// splitter a call chooses, with the configured or requested separators,
// chunk size and overlap; and the chunk metadata stamped after splitting.
#pragma once

#include <string>
#include <string_view>

#include "common/module.h"
#include "shared/chunk_record.h"
#include "shared/configured_chains.h"
#include "shared/position_uuid.h"

namespace corvane::splitters {

// The chunk metadata's keys come from the shared record (shared/chunk_record.h).
struct State : ChunkRecordKeys {
  explicit State(const py::module_& m);

  // Read at each call as module globals (the host may replace them).
  Global default_splitter_config, default_splitter_name, splitter_class_def, splitter_classes;
  py::object logger, json_loads, document;

  Key splitter_name{"splitter_name"}, configurable{"configurable"}, splitter_type{"splitter_type"};
  Key configs{"configs"}, name{"name"}, default_{"default"}, separators{"separators"}, docs{"docs"};
  Key chunk_size{"chunk_size"}, chunk_overlap{"chunk_overlap"}, get{"get"}, auto_{"auto"};
  Key metadata{"metadata"}, page_content{"page_content"};
  Key doc_content{"doc_content"}, blank{" "}, header_end{"\n\n\n"};
};

void define_split(py::module_& m, const Ref<State>& s);     // route, splitter_class_def, call_api, check
void define_metadata(py::module_& m, const Ref<State>& s);  // update_metadata
void compose(py::module_& m, const Ref<State>& s);

}  // namespace corvane::splitters
