// Module corvane.splitters: the import table, the settings, then the steps
// and their composition.
#include "splitters/splitters.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// Beside these, bind_chain_kit binds the configuration reader, the runnable
// classes and the factories of corvane.values that the shared chain builder
// reads (shared/configured_chains.h).
const corvane::Import kImports[] = {
    {"logger", "utils.logger", "logger", AtImport},
    {"json", "json", nullptr, AtImport},
    {"List", "typing", "List", AtImport},
    // LangChain's Document: chunks are the splitter's own documents.
    {"Document", "langchain_core.documents", "Document", AtImport},
    {"SplitterInputModel", ".protocol", "SplitterInputModel", AtImport},
    {"SplitterOutputModel", ".protocol", "SplitterOutputModel", AtImport},
    {"RecursiveCharacterTextSplitterByToken", "community.text_splitters", "RecursiveCharacterTextSplitterByToken",
     AtImport},
};

}  // namespace

namespace corvane::splitters {

State::State(const py::module_& m)
    : default_splitter_config(m, "default_splitter_config"),
      default_splitter_name(m, "default_splitter_name"),
      splitter_class_def(m, "splitter_class_def"),
      splitter_classes(m, "splitter_classes"),
      logger(m.attr("logger")),
      json_loads(m.attr("json").attr("loads")),
      document(m.attr("Document")) {}

void define(py::module_& m) {
  bind_imports(m, kImports);
  bind_chain_kit(m);
  // The splitter classes a configuration may name, by class name.
  py::dict classes;
  classes["RecursiveCharacterTextSplitterByToken"] = m.attr("RecursiveCharacterTextSplitterByToken");
  publish(m, "splitter_classes", classes);
  needs_configuration(m, "configurables.splitters", [&] {
    py::object splitters = configured_section(m, "splitters");
    publish(m, "default_splitter_config", entry_setting(m, splitters, "configurables"));
    publish(m, "default_splitter_name", entry_setting(m, splitters, "defaults"));
  });
  Ref<State> s = make_state<State>(m, m);
  define_split(m, s);
  define_metadata(m, s);
  compose(m, s);
}

}  // namespace corvane::splitters

CORVANE_MODULE(splitters, m) { corvane::splitters::define(m); }
