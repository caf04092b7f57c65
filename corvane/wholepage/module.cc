// Module corvane.wholepage: imports, then the two functions.
#include "wholepage/wholepage.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// The shared client and the existence test are read per call: hosts and
// tests replace them.
const corvane::Import kImports[] = {
    {"uuid", "uuid", nullptr, AtImport},
    {"UUID", "uuid", "UUID", AtImport},
    {"RecursiveCharacterTextSplitterByToken", "community.text_splitters", "RecursiveCharacterTextSplitterByToken",
     AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"holmvik_client", "utils.connections", "holmvik_client", PerCall},
    {"collection_exists", "utils.dbs", "collection_exists", PerCall},
    {"Distance", "holm_vik_client.http.models", "Distance", AtImport},
    {"VectorParams", "holm_vik_client.http.models", "VectorParams", AtImport},
};

}  // namespace

namespace corvane::wholepage {

State::State(const py::module_& m)
    : logger(m.attr("logger")),
      uuid4(m.attr("uuid").attr("uuid4")),
      splitter_class(m.attr("RecursiveCharacterTextSplitterByToken")),
      VectorParams(m.attr("VectorParams")),
      DOT(m.attr("Distance").attr("DOT")),
      holmvik_client(m, "holmvik_client"),
      collection_exists(m, "collection_exists") {}

}  // namespace corvane::wholepage

CORVANE_MODULE(wholepage, m) {
  using namespace corvane;
  bind_imports(m, kImports);
  Ref<wholepage::State> s = make_state<wholepage::State>(m, m);
  wholepage::define_split(m, s);
  wholepage::define_save(m, s);
}
