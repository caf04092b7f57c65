// Module corvane.retrievers: start-up and shared state.
//
// Every name below stays bound even where no step calls it: the route hands
// the module's namespace to Slotsmith, which resolves the classes that the
// "retrievers" configuration names in it.
#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

// Each row gives the bound name, the source module, the attribute there and when it is read. The
// two names can differ: QORRetriever is VectorStoreRetriever at its source, and chain_decorator is
// `chain`, a name the registry later publishes for something else. take_imports looks up the bound
// names, so renaming a row means changing it there too.
const Import kImports[] = {
    {"copy", "copy", nullptr, AtImport},  // a name configurations may use; the route copies through deepcopy
    // The runnables, in the order the module binds them.
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"RunnablePick", "langchain_core.runnables", "RunnablePick", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"RunnableParallel", "langchain_core.runnables", "RunnableParallel", AtImport},
    {"RouterRunnable", "langchain_core.runnables", "RouterRunnable", AtImport},
    {"RunnableGenerator", "langchain_core.runnables", "RunnableGenerator", AtImport},
    {"RunnableSequence", "langchain_core.runnables", "RunnableSequence", AtImport},
    {"Filter", "holm_vik_client.http.models", "Filter", AtImport},
    {"FieldCondition", "holm_vik_client.http.models", "FieldCondition", AtImport},
    {"deepcopy", "copy", "deepcopy", AtImport},
    {"combinations", "itertools", "combinations", AtImport},
    {"product", "itertools", "product", AtImport},
    {"List", "typing", "List", AtImport},
    {"defaultdict", "collections", "defaultdict", AtImport},
    {"Document", ".protocol", "Document", AtImport},
    {"RetrieverInputModel", ".protocol", "RetrieverInputModel", AtImport},
    {"SearchToolInputModel", ".protocol", "SearchToolInputModel", AtImport},
    {"get_holmvik_client", "utils.connections", "get_holmvik_client", AtImport},
    {"QORRetriever", "community.retrievers.qor", "VectorStoreRetriever", AtImport},
    {"QORRecommender", "community.retrievers.qor", "VectorStoreRecommender", AtImport},
    {"ExternalRetriever", "community.retrievers.qor", "ExternalRetriever", AtImport},
    {"SearchToolRetriever", "community.retrievers.search_tool_retriever", "SearchToolRetriever", AtImport},
    {"BingSearchAPIWrapper", "community.retrievers.search_tool_retriever", "BingSearchAPIWrapper", AtImport},
    {"TavilySearchAPIWrapper", "community.retrievers.search_tool_retriever", "TavilySearchAPIWrapper", AtImport},
    {"AliSearchAPIWrapper", "community.retrievers.search_tool_retriever", "AliSearchAPIWrapper", AtImport},
    {"create_vs", ".nodevault", "create_vs", AtImport},
    {"load_config", ".slotsmith", "load_config", AtImport},
    {"Slotsmith", ".slotsmith", "Slotsmith", AtImport},
    {"RunnableValue", ".values", "RunnableValue", AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"get_document_nodes_from_vs", "utils.dbs", "get_document_nodes_from_vs", PerCall},
    {"getall_redis_data", "utils.dbs", "getall_redis_data", PerCall},
};

// Tag groups beyond this make the tag check (2^n - 1 filters) too large to
// send; a host may raise it through the module attribute.
constexpr int kMaxTagGroups = 16;

// Copies the bound objects into the State, so rebinding one of these module attributes later does
// not reach the steps that use the copy. The PerCall names are left out; get_redis_data goes
// through a Global instead. Each name must be bound already, or the attribute read throws.
void take_imports(const py::module_& m, State& s) {
  s.deepcopy = m.attr("deepcopy");
  s.logger = m.attr("logger");
  s.filter_class = m.attr("Filter");
  s.chain_decorator = m.attr("chain_decorator");
  s.runnable_lambda = m.attr("RunnableLambda");
  s.runnable_sequence = m.attr("RunnableSequence");
  s.runnable_pick = m.attr("RunnablePick");
  s.router_runnable = m.attr("RouterRunnable");
  s.runnable_passthrough = m.attr("RunnablePassthrough");
  s.runnable_value = m.attr("RunnableValue");
  s.slotsmith = m.attr("Slotsmith");
  s.create_vs = m.attr("create_vs");
  s.qor_retriever = m.attr("QORRetriever");
  s.qor_recommender = m.attr("QORRecommender");
  s.external_retriever = m.attr("ExternalRetriever");
  s.search_tool_retriever_class = m.attr("SearchToolRetriever");
  s.bing = m.attr("BingSearchAPIWrapper");
  s.tavily = m.attr("TavilySearchAPIWrapper");
  s.ali = m.attr("AliSearchAPIWrapper");
  // This is the live namespace dictionary, not a copy, so names published after this point can be
  // found in it too.
  s.known_names = m.attr("__dict__");
}

// variables, configurables, mappings, config_map = load_config("retrievers")
void load_section(py::module_& m) {
  py::object loaded = needs_configuration(m, "configurables.retrievers",
                                          [&] { return m.attr("load_config")(py::str("retrievers")); });
  // Collected by iteration, so the loader may return a tuple, a list or another iterable.
  py::list values;
  for (py::handle value : loaded) values.append(value);
  // Checked before anything is bound: with three values the import fails and none of the four
  // names is set from a partial result.
  if (values.size() != 4)
    raise(PyExc_ValueError, "load_config returned " + std::to_string(values.size()) + " values, expected 4");
  // The order is the loader's: values[0] becomes variables and values[3] becomes config_map.
  const char* names[] = {"variables", "configurables", "mappings", "config_map"};
  for (size_t i = 0; i < 4; ++i) m.attr(names[i]) = values[i];
}

}  // namespace

py::object entry(py::handle holder, py::handle key) {
  // A string key on a list or tuple would raise a TypeError about indices, and None one about
  // subscripting. Here an empty list asked for "weight" gives a KeyError for "weight".
  if (PyList_Check(holder.ptr()) || PyTuple_Check(holder.ptr()) || holder.is_none()) {
    raise_key_error(key);
  }
  return holder[key];
}

// The order matters, since later steps read what earlier ones bind or store.
void define(py::module_& m) {
  bind_imports(m, kImports);
  // The State can be made before mappings or client exist, because its Global members look the
  // names up at each call.
  Ref<State> s = make_state<State>(m, m);
  take_imports(m, *s);
  // At 16 groups the tag check already comes to 2^16 - 1 = 65535 filters.
  publish(m, "max_tag_groups", py::int_(kMaxTagGroups));
  define_user_filter(m, s);
  // Must precede define_registry, which copies the entries of config_map into the first step of
  // its route chains.
  load_section(m);
  // Called once here; node reads then share this client through the module attribute.
  publish(m, "client", m.attr("get_holmvik_client")());
  define_node_reads(m, s);
  // Needs chain_decorator from take_imports, and stores the decorated step in the State.
  define_paragraphs(m, s);
  define_route(m, s);
  // Comes last because it reads retriever_route from the module while building the chains.
  define_registry(m, s);
}

}  // namespace corvane::retrievers

CORVANE_MODULE(retrievers, m) { corvane::retrievers::define(m); }
