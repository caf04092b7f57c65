// The field definitions of an application, read from Redis on every call.
#include "kvminer/kvminer.h"

namespace corvane::kvminer {

namespace {

// Records a field when both its name and its description are set; a later
// definition replaces the pair and keeps the name's first position.
void take(const State& s, py::dict& out, py::handle record) {
  py::object name = get(record, s.name), description = get(record, s.conversation_prompt);
  if (truthy(name) && truthy(description)) set_item(out, name, py::make_tuple(get(record, s.type), description));
}

void take_records(const State& s, py::dict& out, py::handle records) {
  for (py::handle record : records) {
    if (!is_text(get(record, s.type), "group")) {
      take(s, out, record);
      continue;
    }
    // A group offers only its fields; its own name and description are labels.
    for (py::handle field : get_or(record, s.fields, py::list())) take(s, out, field);
  }
}

}  // namespace

py::dict document_kvs(const State& s, py::handle input) {
  py::dict out;
  py::object kb_ids = get_or(input, s.kb_ids, py::list());
  if (!truthy(kb_ids)) kb_ids = s.get_redis_data()(prefixed("app:", get(input, s.app_id)), s.kb_ids);
  py::object read = s.get_redis_data(), read_all = s.getall_redis_data();
  for (py::handle kb_id : kb_ids) {
    py::object documents = read_all(prefixed("kb:", kb_id));
    if (!truthy(documents)) continue;
    for (py::handle pair : documents.attr(s.items)()) {
      py::object extractor_ids = s.json_loads(py::reinterpret_borrow<py::tuple>(pair)[1]);
      for (py::handle extractor : extractor_ids) take_records(s, out, read(s.extractors, py::str(extractor)));
    }
  }
  return out;
}

py::object document_kvs_str(const State& s, py::handle input) {
  py::dict descriptions;
  for (auto [name, pair] : document_kvs(s, input)) set_item(descriptions, name, pair[py::int_(1)]);
  if (py::len(descriptions) == 0) return py::none();
  log_line(s.logger, "info", prefixed("keyinfo parameters map :", descriptions));
  py::dict options;
  options[s.ensure_ascii] = py::bool_(false);
  options[s.indent] = py::int_(2);
  return call(s.json_dumps, py::make_tuple(descriptions), options);
}

}  // namespace corvane::kvminer
