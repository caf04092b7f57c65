// SelfSQLDatabase: the client of the SQL execution service. One POST per
// statement, after the statement and the data-source id are checked; the
// service's failures mapped to the host's classes; nothing retried.
#include "shared/service_client.h"
#include "tabulon/sql_tokens.h"
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct ClientKeys {
  Key query{"query"}, message{"message"}, token{"sql_config_token"}, url{"sql_config_url"},
      timeout_setting{"sql_config_timeout"}, kb_url{"table_kb_execute_url"}, status_code{"status_code"}, json{"json"},
      kb_notice{"Execute sql for specific datasource"};
  py::int_ ok{200};  // the SQL service's success status
};

Ref<const ClientKeys> make_client_keys() { return std::make_shared<const ClientKeys>(); }

namespace {

// The data-source id as one path segment of the address, so that no id can
// point the request at another address of the service.
py::str id_segment(const State& s, py::handle id) {
  try {
    return to_str(path_segment(id));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || e.matches(PyExc_UnicodeError)) throw;
  }
  raise_with(s.sql_execute_error, to_str("not a usable data source id: " + utf8(py::repr(py::str(id)))));
}

py::object run(const State& s, Args& a) {
  const ClientKeys& k = *s.client_keys;
  auto [self, sql, id, limit, offset, cookie, type] = a.take<7>();
  py::object token = self.attr(k.token);
  CallSecrets secrets(token, cookie);
  // One log line: the prefix and the value's text, secrets masked, the
  // line bounded however large the value.
  auto say = [&](const char* level, const char* prefix, py::handle value) {
    log_line(s.logger, level, secrets.line(prefix, value));
  };
  say("info", "sql to run:", sql);
  // Only one SELECT goes to the service, whatever the model wrote.
  if (!read_select(utf8(sql), true).refusal.empty())
    raise_with(s.sql_execute_error, py::str("only a single SELECT statement can be executed"));
  py::str segment = id_segment(s, id);

  py::dict headers = service_headers(cookie, token, true);
  py::dict body;
  body[k.query] = sql;
  body[s.sql] = sql;
  body[s.offset] = offset;
  body[s.limit] = limit;
  py::object address = self.attr(is_text(type, "kb") ? k.kb_url : k.url).attr("format")(segment);
  say("debug", "sql run url:", address);

  py::object data = s.dumps(body);
  py::object response;
  try {
    response = service_post(s.http, s.requests, address, headers, data, self.attr(k.timeout_setting));
  } catch (const ReplyRefused& refused) {
    py::str failure = to_str(refused.what());
    say("info", "db api return error:", failure);
    raise_with(s.db_api_error, secrets.error_argument(failure));
  }

  if (!equal(response.attr(k.status_code), k.ok)) {
    py::str failure = reply_failure(response);
    say("info", "db api return error:", failure);
    raise_with(s.db_api_error, secrets.error_argument(failure));
  }
  py::object reply = response.attr(k.json)();
  bool timed_out = service_timed_out(reply);
  py::object message = get_or(reply, k.message, s.empty);
  if (timed_out) {
    say("info", "sql run timeout error:", message);
    raise_with(s.db_timeout_error, secrets.error_argument(message));
  }
  if (truthy(message) && !contains(message, k.kb_notice)) {
    say("info", "sql run error:", message);
    raise_with(s.sql_execute_error, secrets.error_argument(message));
  }
  py::object table = get(reply, s.data);
  if (!truthy(table)) {
    table = py::dict();
    set_item(reply, s.data, table);
  }
  if (!truthy(get(table, s.data))) set_item(table, s.data, py::list());
  for (auto entry : body) set_item(reply, entry.first, entry.second);
  say("info", "sql run result:", reply);
  return reply;
}

}  // namespace

py::object sql_client_class(py::module_& m, const Ref<State>& s) {
  py::dict members;
  // Further keyword arguments are accepted and dropped.
  members["__init__"] = Def(m, "__init__")
                            .qualname("SelfSQLDatabase.__init__")
                            .params({arg("self"), arg("sql_config_token"), arg("sql_config_url"),
                                     arg("sql_config_timeout"), arg("table_kb_execute_url"), varkw("kwargs")})
                            .plain([s](Args& a) {
                              const ClientKeys& k = *s->client_keys;
                              auto [self, sql_config_token, sql_config_url, sql_config_timeout, table_kb_execute_url,
                                    kwargs] = a.take<6>();
                              py::setattr(self, k.token, sql_config_token);
                              py::setattr(self, k.url, sql_config_url);
                              py::setattr(self, k.timeout_setting, sql_config_timeout);
                              py::setattr(self, k.kb_url, table_kb_execute_url);
                              return py::none();
                            });
  members["run"] = Def(m, "run")
                       .qualname("SelfSQLDatabase.run")
                       .params({arg("self"), arg("sql"), arg("data_source_id"), arg("sql_config_limit", "", py::none()),
                                arg("sql_config_offset", "", py::none()), arg("cookie", "", py::none()),
                                arg("type", "", py::str("db"))})
                       .plain([s](Args& a) { return run(*s, a); });
  return plain_class(m, "SelfSQLDatabase", py::none(), members);
}

}  // namespace corvane::tabulon
