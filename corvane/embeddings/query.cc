// The query-embedding step and the descriptor runnable built around it.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

py::object define_embed_query(py::module_& m, const Ref<State>& state) {
  py::object fn = Def(m, "embed_query").params({arg("inputs")}).coroutine([state](Args a) -> Task {
    auto [inputs] = a.take<1>();
    Kept<> query = inputs[state->query];
    Kept<> model = inputs[state->model];
    // Only a real list is a batch: a tuple or a list subclass is one value,
    // embedded as a query, as the client sees it.
    Kept<> pending = PyList_CheckExact(query.ptr()) ? model.attr("aembed_documents")(query)
                                                    : model.attr("aembed_query")(query);
    py::object result = co_await pending;
    co_return result;
  });
  return state->chain_decorator(fn);
}

py::object descriptor_runnable(State& s, py::object client) {
  // The client is fixed now: a later rebuild of the registry makes new
  // runnables and never changes what this one embeds with.
  py::object binder = Def(s.module(), "binder").params({arg("request")}).plain([client](Args&) -> py::object {
    return client;
  });
  py::object first = assign_key(s.runnable_passthrough, s.model, binder);
  return first | s.embed_query;
}

}  // namespace corvane::embeddings
