// metric_query and template_metric_query: one POST of the host's query, the
// reply's rows paired with its headers under `table`, refusals named by the
// metrics the user may not read.
#include "mensor/mensor.h"
#include "shared/service_client.h"

namespace corvane::mensor {

namespace {

// One mapping per row: the k-th header with the k-th value, for k below the
// shorter length; a repeated header keeps the later column's value.
py::list pair_rows(const State& s, py::handle reply) {
  py::object data = py::reinterpret_borrow<py::object>(reply)[s.data];
  py::object headers = data[s.headers];
  py::object rows = data[s.data];
  std::vector<py::object> names;
  for (py::handle h : py::iter(headers)) names.push_back(py::reinterpret_borrow<py::object>(h));
  py::list table;
  for (py::handle row : py::iter(rows)) {
    py::dict record;
    size_t k = 0;
    if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) {
      // The size is read again per value: a header's __eq__ may change the row.
      for (; k < names.size() && static_cast<Py_ssize_t>(k) < PySequence_Fast_GET_SIZE(row.ptr()); ++k) {
        py::object value = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(row.ptr(), k));
        if (PyDict_SetItem(record.ptr(), names[k].ptr(), value.ptr()) < 0) throw py::error_already_set();
      }
    } else {
      py::iterator values = py::iter(row);
      for (; k < names.size() && values != py::iterator::sentinel(); ++k, ++values)
        if (PyDict_SetItem(record.ptr(), names[k].ptr(), (*values).ptr()) < 0) throw py::error_already_set();
    }
    table.append(record);
  }
  return table;
}

// The names of the query's refused metrics, in the order of its ids, or the
// fallback text when they cannot be told.
py::str refused_names(const State& s, py::handle reply, py::handle query) {
  py::str names_text("无法获取指标信息");
  go_on(
      [&] {
        py::object refused = reply.attr(s.json)()[s.data];
        py::object query_object = py::reinterpret_borrow<py::object>(query);
        py::object ids = query_object[s.metric_ids];
        py::object names = query_object[s.metric_names];
        py::list picked;
        Py_ssize_t position = 0;
        for (py::handle id : py::iter(ids)) {
          if (contains(refused, id)) picked.append(names[py::int_(position)]);
          ++position;
        }
        names_text = py::str("，").attr("join")(picked);
      },
      [](py::error_already_set&) {});
  return names_text;
}

[[noreturn]] void refuse(const State& s, py::handle reply, py::handle query) {
  py::str names = refused_names(s, reply, query);
  py::object code = reply.attr(s.json)()[s.code];
  py::dict kwargs;
  kwargs["status_code"] = code;
  kwargs["no_permission_metric"] = names;
  py::object error = call(s.no_permission, py::make_tuple(names), kwargs);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object metric_query(const State& s, const Call& c, py::handle query, bool from_template) {
  c.log("debug",
        std::string(from_template ? "template metric query to run:" : "metric query to run:") + text_of(query) + " ");
  py::str address = c.address(from_template ? "/api/analysis/intention2Data" : "/api/metrics/intention2Data");
  py::dict headers = c.headers(true);
  c.log("debug", "metric query url:" + utf8(address));
  py::object body = s.dumps(query);
  py::object reply = c.post(address, headers, body);

  py::object status = reply.attr(s.status_code);
  if (equal(status, s.unauthorized) || equal(status, s.forbidden)) refuse(s, reply, query);
  if (!equal(status, s.ok)) {
    c.log("info", "metric query api return error:", reply_failure(reply));
    raise_bare(s.api_call_error);
  }
  py::object result = reply.attr(s.json)();
  if (from_template) {
    py::object code = result[s.code];
    if (!equal(code, s.ok)) {
      c.log("warning", "/api/analysis/intention2Data 接口error, result code: " + text_of(code));
      refuse(s, reply, query);
    }
  }
  if (service_timed_out(result)) {
    c.log("info", "metric query run timeout error:", service_message(result));
    raise_bare(s.api_call_timeout);
  }

  if (from_template) {
    go_on([&] { set_item(result, s.table, pair_rows(s, result)); }, [](py::error_already_set&) {});
    c.log_prefix("debug", "metric run result:", result, 200);
  } else {
    go_on(
        [&] {
          set_item(result, s.table, pair_rows(s, result));
          c.log_prefix("debug", "metric run result:", result, 200);
        },
        [&](py::error_already_set&) { c.log("warning", "redis数据有误"); });
  }
  return result;
}

}  // namespace corvane::mensor
