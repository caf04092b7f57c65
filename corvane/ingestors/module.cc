// Module corvane.ingestors: the import table, the settings, then the steps
// and their composition, in the order each needs the one before.
#include "ingestors/ingestors.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// Beside these, bind_chain_kit binds the configuration reader, the runnable
// classes and the factories of corvane.values that the shared chain builder
// reads (shared/configured_chains.h).
const corvane::Import kImports[] = {
    {"logger", "utils.logger", "logger", AtImport},
    {"redis_key_exists", "utils.dbs", "redis_key_exists", PerCall},
    {"getall_redis_data", "utils.dbs", "getall_redis_data", PerCall},
    {"ApplicationError", "utils.exceptions", "ApplicationError", AtImport},
    {"json", "json", nullptr, AtImport},
    {"io", "io", nullptr, PerCall},
    {"requests", "requests", nullptr, PerCall},
    // The package's own Document (the host's protocol module), not LangChain's.
    {"Document", ".protocol", "Document", AtImport},
    {"LoaderInputModel", ".protocol", "LoaderInputModel", AtImport},
    {"LoaderOutputModel", ".protocol", "LoaderOutputModel", AtImport},
    // Loader classes that `loader` finds in this namespace by class name.
    {"TextLoader", "langchain_community.document_loaders", "TextLoader", PerCall},
    {"UnstructuredExcelLoader", "langchain_community.document_loaders", "UnstructuredExcelLoader", PerCall},
    {"UnstructuredHTMLLoader", "langchain_community.document_loaders", "UnstructuredHTMLLoader", PerCall},
    {"BSHTMLLoader", "langchain_community.document_loaders", "BSHTMLLoader", PerCall},
    {"UnstructuredEmailLoader", "langchain_community.document_loaders", "UnstructuredEmailLoader", PerCall},
    {"CoNLLULoader", "langchain_community.document_loaders", "CoNLLULoader", PerCall},
    {"JSONLoader", "langchain_community.document_loaders", "JSONLoader", PerCall},
    {"AsyncHtmlLoader", "langchain_community.document_loaders", "AsyncHtmlLoader", PerCall},
    // The host's class, which takes the place of LangChain's of that name.
    {"AsyncChromiumLoader", "community.ingestors.tessaly_chromium_loader", "AsyncChromiumLoader", PerCall},
    {"BeautifulSoupTransformer", "langchain_community.document_transformers", "BeautifulSoupTransformer", PerCall},
    {"community_ingestors", "community.ingestors", nullptr, PerCall},
};

// One bound on a parser request: the configured number of seconds, or
// `fallback` when the setting is absent or None.
py::object timeout_setting(py::handle loaders, const char* key, double fallback) {
  using namespace corvane;
  py::object value = get(loaders, key);
  if (value.is_none()) return py::float_(fallback);
  if (!positive_seconds(value))
    raise(PyExc_ValueError, std::string(key) + " must be a positive number of seconds: " + text_of(py::repr(value)));
  return value;
}

void read_settings(py::module_& m, corvane::ingestors::State& s) {
  using namespace corvane;
  needs_configuration(m, "configurables.loaders", [&] {
    py::object loaders = configured_section(m, "loaders");
    publish(m, "loader_config", entry_setting(m, loaders, "configurables"));
    publish(m, "default_loader_name_config", entry_setting(m, loaders, "defaults"));
    s.parser_timeout = py::make_tuple(timeout_setting(loaders, "loader_api_connect_timeout", 10),
                                      timeout_setting(loaders, "loader_api_read_timeout", 300));
  });
}

}  // namespace

namespace corvane::ingestors {

State::State(const py::module_& m)
    : self(m),
      loader_name_mapping(m, "loader_name_mapping"),
      loader_types(m, "loader_types"),
      host_loaders(m, "community_ingestors"),
      loader_fn(m, "loader"),
      get_client_loader_config(m, "get_client_loader_config"),
      default_loader_name_config(m, "default_loader_name_config"),
      redis_key_exists(m, "redis_key_exists"),
      getall_redis_data(m, "getall_redis_data"),
      requests(m, "requests"),
      io(m, "io"),
      transformer(m, "BeautifulSoupTransformer"),
      logger(m.attr("logger")),
      json_loads(m.attr("json").attr("loads")),
      json_error(m.attr("json").attr("JSONDecodeError")),
      application_error(m.attr("ApplicationError")),
      document(m.attr("Document")),
      http(m) {}

void define(py::module_& m) {
  bind_imports(m, kImports);
  bind_chain_kit(m);
  publish(m, "loader_types", m.attr("community_ingestors").attr("__all__"));
  publish(m, "loader_name_mapping", loader_name_table());
  Ref<State> s = make_state<State>(m, m);
  read_settings(m, *s);
  define_loading(m, s);
  define_choice(m, s);
  define_steps(m, s);
  define_parser(m, s);
  compose(m, s);
}

}  // namespace corvane::ingestors

CORVANE_MODULE(ingestors, m) { corvane::ingestors::define(m); }
