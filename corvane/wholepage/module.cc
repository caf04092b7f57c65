// Module corvane.wholepage: imports, then the two functions.
#include "wholepage/wholepage.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// Every name is read at each call: hosts and tests replace them.
const corvane::Import kImports[] = {
    {"uuid", "uuid", nullptr, PerCall},
    {"UUID", "uuid", "UUID", PerCall},
    {"RecursiveCharacterTextSplitterByToken", "community.text_splitters", "RecursiveCharacterTextSplitterByToken",
     PerCall},
    {"logger", "utils.logger", "logger", PerCall},
    {"holmvik_client", "utils.connections", "holmvik_client", PerCall},
    {"collection_exists", "utils.dbs", "collection_exists", PerCall},
    {"Distance", "holm_vik_client.http.models", "Distance", PerCall},
    {"VectorParams", "holm_vik_client.http.models", "VectorParams", PerCall},
};

}  // namespace

namespace corvane::wholepage {

// Each member pairs the module with a name that must match an entry in kImports. Calling the
// member, as in s.logger(), fetches the object bound at that moment, so code should not keep the
// result between calls.
State::State(const py::module_& m)
    : uuid(m, "uuid"),
      splitter_class(m, "RecursiveCharacterTextSplitterByToken"),
      logger(m, "logger"),
      holmvik_client(m, "holmvik_client"),
      collection_exists(m, "collection_exists"),
      Distance(m, "Distance"),
      VectorParams(m, "VectorParams") {}

// The imports are bound before the state and functions that rely on them. Both functions share one
// state, and saving runs its text through the same split code, so a replaced splitter class
// affects both.
void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<wholepage::State> s = make_state<wholepage::State>(m, m);
  wholepage::define_split(m, s);
  wholepage::define_save(m, s);
}

}  // namespace corvane::wholepage

CORVANE_MODULE(wholepage, m) { corvane::wholepage::define(m); }
