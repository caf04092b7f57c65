// The query-embedding step and the descriptor runnable built around it.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

py::object define_embed_query(py::module_& m, const Host& host) {
  py::object fn = Def(m, "embed_query").params({arg("inputs")}).coroutine([](Args a) -> Task {
    py::object query = a[0][py::str("query")];
    py::object model = a[0][py::str("model")];
    // Only a real list is a batch: a tuple or a list subclass is one value,
    // embedded as a query, as the client sees it.
    py::object pending = PyList_CheckExact(query.ptr()) ? model.attr("aembed_documents")(query)
                                                        : model.attr("aembed_query")(query);
    py::object result = co_await pending;
    co_return result;
  });
  return host.chain_decorator(fn);
}

py::object descriptor_runnable(py::module_& m, const Host& host, py::object embed_query, py::object client) {
  // The client is fixed now: a later rebuild of the registry makes new
  // runnables and never changes what this one embeds with.
  py::object binder = Def(m, "binder").params({arg("request")}).plain([client](Args&) -> py::object { return client; });
  py::object first = host.runnable_passthrough.attr("assign")(py::arg("model") = binder);
  return first | embed_query;
}

}  // namespace corvane::embeddings
