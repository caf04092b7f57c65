// The registry `retrievers`: four chains by route key, and the two steps only
// the registry uses (make_output, search_tool_retriever).
#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

// The route's lists, in its order, as one new list; nothing is dropped.
py::object flatten(py::handle inputs) {
  py::list out;
  for (py::handle docs : inputs.attr("values")())
    for (py::handle doc : docs) out.append(doc);
  return out;
}

Task flatten_later(py::object inputs) { co_return flatten(inputs); }

// One wrapper per search tool of a known type, paired with the parameters
// its request item gives. The records hold API keys: no error raised here
// shows a record's values.
py::object search_tool_retriever(const State& s, py::handle x) {
  py::list tools, kwargs_list;
  for (py::handle given : x[s.search_tools]) {
    py::object item = py::reinterpret_borrow<py::object>(given);
    if (!PyDict_CheckExact(item.ptr())) item = item.attr("dict")();
    py::object record = s.get_redis_data()(py::str("search_tools"), item[s.id], py::dict());
    py::object type = record[s.type];
    py::object wrapper_class;
    if (is_text(type.attr("lower")(), "bing"))
      wrapper_class = s.bing;
    else if (is_text(type.attr("lower")(), "tavily"))
      wrapper_class = s.tavily;
    else if (is_text(type.attr("lower")(), "ali"))
      wrapper_class = s.ali;
    else
      continue;
    tools.append(call(wrapper_class, py::tuple(), py::dict(record)));
    kwargs_list.append(item[s.parameters]);
  }
  py::dict kwargs;
  kwargs[s.name] = py::str("search_tool_retriever");
  kwargs[s.search_tools] = tools;
  kwargs[s.search_kwargs] = kwargs_list;
  return call(s.search_tool_retriever_class, py::tuple(), kwargs);
}

// The first step of a route chain: route key, request, configured values.
py::dict first_step(const py::module_& m, const State& s, const char* route_key, bool with_stores) {
  py::dict steps;
  py::dict value;
  value[s.value] = py::str(route_key);
  steps[s.key] = call(s.runnable_value, py::tuple(), value);
  steps[s.input] = s.runnable_passthrough();
  if (with_stores) steps[s.vs] = s.create_vs;
  for (auto item : py::reinterpret_borrow<py::dict>(m.attr("config_map"))) steps[item.first] = item.second;
  return steps;
}

// The sequence of a route chain. Its route step exists only as a coroutine,
// so a synchronous call cannot succeed; refusing it up front keeps such a
// call from running the first step (vector stores, Redis reads, configured
// values) for nothing.
py::object async_only_sequence(const py::module_& m, const State& s) {
  py::dict ns;
  for (const char* method : {"invoke", "batch", "stream", "transform"}) {
    ns[method] = Def(m, method)
                     .qualname(std::string("AsyncRunnableSequence.") + method)
                     .params({arg("self"), varargs("args"), varkw("kwargs")})
                     .plain([method = std::string(method)](Args&) -> py::object {
                       raise(PyExc_TypeError, "this chain runs only asynchronously (its route step is a coroutine): "
                                              "use `a" +
                                                  method + "` instead of `" + method + "`");
                     });
  }
  return plain_class(m, "AsyncRunnableSequence",
                     py::str("A runnable sequence that runs only through the asynchronous interface."), ns,
                     s.runnable_sequence);
}

}  // namespace

void define_registry(py::module_& m, const Ref<State>& s) {
  py::object flat = Def(m, "make_output").params({arg("inputs")}).plain([](Args& a) {
    auto [inputs] = a.take<1>();
    return flatten(inputs);
  });
  py::object flat_async = Def(m, "make_output").params({arg("inputs")}).coroutine([](Args a) {
    auto [inputs] = a.take<1>();
    return flatten_later(inputs);
  });
  // As the chain decorator makes it, with an asynchronous form beside it so
  // that the route chains need no worker thread for it.
  py::object make_output = s->runnable_lambda(flat, flat_async);
  publish(m, "make_output", make_output);

  py::object documents = m.attr("List")[m.attr("Document")];
  py::object route = m.attr("retriever_route");
  py::object sequence = async_only_sequence(m, *s);
  py::dict registry;
  for (const char* route_key : {"vs_retriever", "vs_recommender"}) {
    py::object chain = sequence(first_step(m, *s, route_key, true), route, make_output,
                                py::arg("name") = "configurable_retriever");
    chain = with_types(chain, m.attr("RetrieverInputModel"), documents);
    registry[route_key] = chain;
    publish(m, "key", py::str(route_key));
    publish(m, "chain", chain);
  }
  registry["external_retriever"] = sequence(first_step(m, *s, "external_retriever", false), route, make_output,
                                            py::arg("name") = "external_retriever");

  py::object search = s->chain_decorator(Def(m, "search_tool_retriever").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return search_tool_retriever(*s, x);
  }));
  publish(m, "search_tool_retriever", search);
  py::object search_chain = with_types(search, m.attr("SearchToolInputModel"), documents);
  publish(m, "search_tool_chain", search_chain);
  registry["search_tool_retriever"] = search_chain;
  publish(m, "retrievers", registry);
}

}  // namespace corvane::retrievers
