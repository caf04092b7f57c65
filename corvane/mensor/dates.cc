// metric_time_query and metric_analysis: a metric's dates, and attribution
// analyses whose reply is returned whatever its status.
#include "mensor/mensor.h"
#include "shared/service_client.h"

namespace corvane::mensor {

py::object metric_time_query(const State& s, const Call& c, py::handle metric_id) {
  c.log("debug", "metric query to run:" + text_of(metric_id) + " ");
  py::str address = c.address("/api/metrics/" + path_segment(metric_id) + "/dates");
  // The dates read sends its one header only: no body, so no content type.
  py::dict headers = c.headers(false);
  c.log("debug", "metric query url:" + utf8(address));
  py::object reply = c.get(address, headers);
  if (!equal(reply.attr(s.status_code), s.ok)) {
    c.log("info", "metric query api return error:", reply_failure(reply));
    raise_bare(s.api_call_error);
  }
  py::object result = reply.attr(s.json)();
  if (service_timed_out(result)) {
    c.log("info", "metric query run timeout error:", service_message(result));
    raise_bare(s.api_call_timeout);
  }
  c.log_prefix("debug", "metric run result:", result, 30);
  py::object dates = get(result, s.data);
  if (truthy(dates)) return dates;
  return py::list();
}

py::object metric_analysis(const State& s, const Call& c, py::handle query) {
  c.log("debug", "metric query to run:" + text_of(query) + " ");
  py::object query_object = py::reinterpret_borrow<py::object>(query);
  // The address is settled before "type" leaves the caller's mapping, so a
  // refused value leaves the mapping whole.
  py::str address = c.address("/api/metrics-attribution/" + path_segment(query_object[s.type]));
  if (PyObject_DelItem(query.ptr(), s.type.ptr()) < 0) throw py::error_already_set();
  py::dict headers = c.headers(true);
  c.log("debug", "metric query url:" + utf8(address));
  py::object body = s.dumps(query);
  py::object reply = c.post(address, headers, body);

  py::object status = reply.attr(s.status_code);
  if (!equal(status, s.ok) && !equal(status, s.bad_request) && !equal(status, s.forbidden)) {
    c.log("info", "metric query api return error:", reply_failure(reply));
    return reply.attr(s.json)();
  }
  py::object result = reply.attr(s.json)();
  if (service_timed_out(result)) {
    c.log("info", "metric query run timeout error:", service_message(result));
    return result;
  }
  c.log("debug", "metric run result:", result);
  return result;
}

}  // namespace corvane::mensor
