// The finished answer's citation marks: renumbered (numbering on) or
// removed (off), and the sources cut down to the cited ones.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

void report_cost(const State& s, double start) {
  double cost = now() - start;
  // Quick runs stay silent: 0.004 logs nothing, 0.02 logs a line.
  if (cost > 0.01) log_line(s.logger, "debug", py::str("format answer cost:{}s").format(py::float_(cost)));
}

}  // namespace

// Numbering off: the marks are removed and the sources cut to the cited numbers. A Python error is
// logged rather than passed on, so the caller still has a response to send.
void filter_by_sup(const State& s, py::handle response) {
  double start = now();
  go_on(
      [&] {
        py::object answer = response.attr("get")(s.answer, py::str(""));
        py::object sources = response.attr("get")(s.sources_documents, py::none());
        py::object numbers = s.extract_sup_numbers()(answer);
        // An answer without citations leaves the response untouched, with its full source list.
        if (numbers.is_none() || py::len(numbers) == 0) return;
        // The numbers had to be read before this, as removing the tags removes them too.
        answer = s.remove_sup_tags()(answer);
        sources = s.filter_documents_by_indices()(sources, numbers);
        // Both results are computed before either is stored, so a failing helper leaves the
        // response as it was.
        set_item(response, s.answer, answer);
        set_item(response, s.sources_documents, sources);
      },
      [&](py::error_already_set& e) {
        log_line(s.logger, "error", py::str("filter_source_and_format_answer error:{}").format(e.value()));
      });
  report_cost(s, start);
}

// Numbering on: one mapping drives both the marks and the sources, which keeps them in step. An
// empty mapping changes nothing.
void filter_by_mapping(const State& s, py::handle response, py::handle mappings) {
  double start = now();
  go_on(
      [&] {
        py::object answer = response.attr("get")(s.answer, py::str(""));
        py::object sources = response.attr("get")(s.sources_documents, py::none());
        if (py::len(mappings) == 0) return;
        answer = s.map_sup_numbers()(answer, mappings);
        sources = s.filter_documents_by_mapping()(sources, mappings);
        set_item(response, s.answer, answer);
        set_item(response, s.sources_documents, sources);
      },
      [&](py::error_already_set& e) {
        log_line(s.logger, "error",
                 py::str("filter_source_and_format_answer error:{} mapping:{}").format(e.value(), mappings));
      });
  // Reached after success, the early return and a logged failure alike.
  report_cost(s, start);
}

}  // namespace corvane::replyforge
