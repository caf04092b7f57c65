// Module corvane.splitters: loaded documents split into chunks by the
// splitter a call chooses, with the configured or requested separators,
// chunk size and overlap; and the chunk metadata stamped after splitting.
#pragma once

#include <string>
#include <string_view>

#include "common/module.h"
#include "shared/configured_chains.h"
#include "shared/position_uuid.h"

namespace corvane::splitters {

struct State {
  explicit State(const py::module_& m);

  // Read at each call as module globals (the host may replace them).
  Global default_splitter_config, default_splitter_name, splitter_class_def, splitter_classes;
  py::object logger, json_loads, document;

  Key splitter_name{"splitter_name"}, configurable{"configurable"}, splitter_type{"splitter_type"};
  Key configs{"configs"}, name{"name"}, default_{"default"}, separators{"separators"}, docs{"docs"};
  Key chunk_size{"chunk_size"}, chunk_overlap{"chunk_overlap"}, get{"get"}, auto_{"auto"};
  Key metadata{"metadata"}, page_content{"page_content"};
  Key chunk_id{"chunk_id"}, groupby_id{"groupby_id"}, data_type{"data_type"}, doc_content{"doc_content"},
      show_content{"show_content"}, doc_content_type{"doc_content_type"}, source{"source"}, summary{"summary"};
  Key doc_chunk{"doc-chunk"}, text{"text"}, empty{""}, blank{" "}, header_end{"\n\n\n"};
};

void define_split(py::module_& m, const Ref<State>& s);     // route, splitter_class_def, call_api, check
void define_metadata(py::module_& m, const Ref<State>& s);  // update_metadata
void compose(py::module_& m, const Ref<State>& s);

}  // namespace corvane::splitters
