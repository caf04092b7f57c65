// Module corvane.mensor: the client of the outside metric service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/module.h"
#include "shared/service_client.h"

namespace corvane::mensor {

struct State {
  explicit State(const py::module_& m) : http(m) {}

  HttpDeadline http;  // bounds each request as a whole
  py::object dumps, requests, api_call_timeout, api_call_error, no_permission, logger;
  py::int_ ok{200}, bad_request{400}, unauthorized{401}, forbidden{403};
  Key json{"json"}, status_code{"status_code"};
  Key headers{"headers"}, data{"data"}, timeout{"timeout"}, verify{"verify"};
  Key token{"metric_service_config_token"}, url{"metric_service_config_url"},
      time_limit{"metric_service_config_timeout"};
  Key code{"code"}, table{"table"}, type{"type"}, name{"name"}, children{"children"};
  Key directory{"directory"}, domain{"refBusinessDomainName"}, directory_type{"METRIC_DIRECTORY"};
  Key metric_ids{"metricIdList"}, metric_names{"metricNameList"};
};

// One call of a client: the instance's settings and the caller's cookie,
// with the secrets that no log line may show.
struct Call {
  const State& s;
  py::object self, cookie;
  CallSecrets secrets;

  Call(const State& state, py::handle client, py::handle caller_cookie);
  py::str address(std::string_view path) const;
  py::dict headers(bool json_body) const;
  // One request; transport failures pass to the caller as raised, and a
  // reply the HTTP call refused (too large, a redirect to another origin)
  // is a failed query: logged, then APICallError naming why.
  py::object get(py::handle address, py::handle headers) const;
  py::object post(py::handle address, py::handle headers, py::handle body) const;
  // One GET of a catalogue read: a refused reply is a failed read, logged
  // at error level after `failure`, and nothing comes back.
  std::optional<py::object> read(py::handle address, py::handle headers, const char* failure) const;
  // One finished line to the host's logger at `level`, secrets masked and
  // the line bounded; not built at all when the logger drops the level.
  void log(const char* level, std::string_view text) const;
  // A line of `prefix` and str(value) (a reply, a result), the same way,
  // reading the value's text where it lies.
  void log(const char* level, std::string_view prefix, py::handle value) const;
  // `prefix` and the first `n` characters of str(value), masked, no note.
  void log_prefix(const char* level, std::string_view prefix, py::handle value, size_t n) const;

 private:
  py::object fetch(py::handle address, py::handle headers) const;
  [[noreturn]] void failed(const ReplyRefused& refused) const;
};

py::object metric_query(const State& s, const Call& call, py::handle query, bool from_template);
py::object metric_time_query(const State& s, const Call& call, py::handle metric_id);
py::object metric_analysis(const State& s, const Call& call, py::handle query);
py::object fetch_dimensions(const State& s, const Call& call);
py::object fetch_metrics(const State& s, const Call& call);
py::object fetch_metric_tree(const State& s, const Call& call);

}  // namespace corvane::mensor
