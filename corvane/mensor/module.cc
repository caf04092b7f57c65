// Module corvane.mensor: SelfMetricService, the client of the outside metric
// service (catalogue, metric and template queries, dates, attribution
// analysis), and the MetricModel data model.
#include "mensor/mensor.h"

namespace corvane::mensor {

namespace {

// Everything is read once at import: the client reads no configuration and
// no host setting per call.
const Import kImports[] = {
    // The request body's encoder and the HTTP client.
    {"json", "json", nullptr, AtImport},
    {"requests", "requests", nullptr, AtImport},
    // What the query methods raise.
    {"APICallTimeOutError", "utils.exceptions", "APICallTimeOutError", AtImport},
    {"APICallError", "utils.exceptions", "APICallError", AtImport},
    {"NoPermissionError", "utils.exceptions", "NoPermissionError", AtImport},
    // Where every line goes.
    {"logger", "utils.logger", "logger", AtImport},
    // MetricModel's base.
    {"BaseModel", "pydantic", "BaseModel", AtImport},
};

using Method = py::object (*)(const State&, const Call&, py::handle);

// A request method taking one value before `cookie`.
py::object one_value_method(py::module_& m, const Ref<State>& s, const char* name, const char* value_name,
                            Method body) {
  return Def(m, name)
      .qualname(std::string("SelfMetricService.") + name)
      .params({arg("self"), arg(value_name), arg("cookie", "", py::none())})
      .plain([s, body](Args& a) {
        auto [self, value, cookie] = a.take<3>();
        return body(*s, Call(*s, self, cookie), value);
      });
}

// A catalogue read: `cookie` only.
py::object read_method(py::module_& m, const Ref<State>& s, const char* name,
                       py::object (*body)(const State&, const Call&)) {
  return Def(m, name)
      .qualname(std::string("SelfMetricService.") + name)
      .params({arg("self"), arg("cookie", "", py::none())})
      .plain([s, body](Args& a) {
        auto [self, cookie] = a.take<2>();
        return body(*s, Call(*s, self, cookie));
      });
}

py::object metric_query_method(const State& s, const Call& c, py::handle query) {
  return metric_query(s, c, query, false);
}

py::object template_query_method(const State& s, const Call& c, py::handle query) {
  return metric_query(s, c, query, true);
}

py::object client_class(py::module_& m, const Ref<State>& s) {
  py::dict members;
  // Further keyword arguments are accepted and dropped.
  members["__init__"] = Def(m, "__init__")
                            .qualname("SelfMetricService.__init__")
                            .params({arg("self"), arg("metric_service_config_token"), arg("metric_service_config_url"),
                                     arg("metric_service_config_timeout"), varkw("kwargs")})
                            .plain([s](Args& a) {
                              auto [self, metric_service_config_token, metric_service_config_url,
                                    metric_service_config_timeout, kwargs] = a.take<5>();
                              py::setattr(self, s->token, metric_service_config_token);
                              py::setattr(self, s->url, metric_service_config_url);
                              py::setattr(self, s->time_limit, metric_service_config_timeout);
                              return py::none();
                            });
  members["metric_analysis"] = one_value_method(m, s, "metric_analysis", "metric_query", metric_analysis);
  members["metric_time_query"] = one_value_method(m, s, "metric_time_query", "metric_id", metric_time_query);
  members["metric_query"] = one_value_method(m, s, "metric_query", "metric_query", metric_query_method);
  members["template_metric_query"] = one_value_method(m, s, "template_metric_query", "metric_query",
                                                      template_query_method);
  members["fetch_dimensions"] = read_method(m, s, "fetch_dimensions", fetch_dimensions);
  members["fetch_metrics"] = read_method(m, s, "fetch_metrics", fetch_metrics);
  members["fetch_metric_tree"] = read_method(m, s, "fetch_metric_tree", fetch_metric_tree);
  return plain_class(m, "SelfMetricService",
                     py::str("Client of the metric service: one request per call, nothing kept between calls."),
                     members);
}

}  // namespace

void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> s = make_state<State>(m, m);
  s->dumps = m.attr("json").attr("dumps");
  s->requests = m.attr("requests");
  s->api_call_timeout = m.attr("APICallTimeOutError");
  s->api_call_error = m.attr("APICallError");
  s->no_permission = m.attr("NoPermissionError");
  s->logger = m.attr("logger");

  // Both fields required (pydantic reads an Ellipsis default so).
  py::object required = py::ellipsis();
  publish(
      m, "MetricModel",
      make_model_class(
          m, ClassSpec{"MetricModel", m.attr("BaseModel"), {{"id", "str", required}, {"name", "str", required}}, {}}));
  publish(m, "SelfMetricService", client_class(m, s));
}

}  // namespace corvane::mensor

CORVANE_MODULE(mensor, m) { corvane::mensor::define(m); }
