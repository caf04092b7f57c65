// compute_similarity and find_max_similarity_item: one query against its
// candidate sentences, through the client of the first internal model.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

py::object similarity_result(State& s, py::handle query, py::handle sentences) {
  // Looked up on every call, as a module global would be.
  py::object client = s.internal_embeddings()[py::int_(0)][s.embeddings];
  py::list queries;
  queries.append(query);
  py::list candidates;
  candidates.append(sentences);
  return client.attr("compute_similarity")(py::arg("queries") = queries, py::arg("sentences") = candidates);
}

}  // namespace

void define_similarity(py::module_& m, const Ref<State>& state) {
  publish(m, "compute_similarity",
          Def(m, "compute_similarity").params({arg("query"), arg("sentences")}).plain([state](Args& a) -> py::object {
            auto [query, sentences] = a.take<2>();
            py::object result = similarity_result(*state, query, sentences);
            return result[py::str("similarity_score_matrix")][py::int_(0)];
          }));
  publish(
      m, "find_max_similarity_item",
      Def(m, "find_max_similarity_item").params({arg("query"), arg("sentences")}).plain([state](Args& a) -> py::object {
        auto [query, sentences] = a.take<2>();
        py::object result = similarity_result(*state, query, sentences);
        return result[py::str("max_sim_index")][py::int_(0)];
      }));
}

}  // namespace corvane::embeddings
