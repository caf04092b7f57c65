// route: the loader key of a call (an explicit name, a client's record in
// Redis, or the configured default of the file's extension);
// get_client_loader_config: the client's record chosen for an extension.
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// The part of `path` behind its last "." (all of it without one), not yet
// lower-cased: UTF-8 bytes in, UTF-8 bytes out.
std::string extension_of(std::string_view path) {
  auto dot = path.rfind('.');
  return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// The lower-cased extension of a request's path. The directory is not split
// off first: a dot in a directory name counts like any other.
py::object extension(const State& s, py::handle path) {
  if (!PyUnicode_Check(path.ptr())) raise_no_attribute(path, "split");
  return to_str(extension_of(utf8(path))).attr(s.lower)();
}

// Every stored record, decoded; a value that is not JSON is logged by its
// field and left out.
py::list parse_records(const State& s, py::handle stored) {
  py::list records;
  for (py::handle pair : stored.attr("items")()) {
    py::object field = pair[py::int_(0)], value = pair[py::int_(1)];
    if (!PyUnicode_Check(value.ptr())) {
      records.append(value);
      continue;
    }
    try {
      records.append(s.json_loads(value));
    } catch (py::error_already_set& e) {
      if (!e.matches(s.json_error)) throw;
      log_line(s.logger, "warning", "Failed to parse loader data for field " + text_of(field));
    }
  }
  return records;
}

py::object choose(const State& s, py::handle client_id, py::handle file_ext) {
  std::string redis_key = "document_parser:" + text_of(client_id);
  if (!truthy(s.redis_key_exists()(to_str(redis_key)))) {
    log_line(s.logger, "debug", "No loader configuration found for client_id: " + text_of(client_id));
    return py::none();
  }
  py::object stored = s.getall_redis_data()(to_str(redis_key));
  if (!truthy(stored)) {
    log_line(s.logger, "debug", "Empty loader configuration for client_id: " + text_of(client_id));
    return py::none();
  }
  // A record naming the extension among its default suffixes beats every
  // other; within each kind the first one the hash yields wins. Every
  // record is examined, so a malformed one fails the lookup wherever it is.
  py::object preferred, other;
  py::int_ zero(0);
  py::list empty;
  py::object ext;  // lower-cased once, at the first enabled record
  for (py::handle record : parse_records(s, stored)) {
    if (!truthy(get_or(record, s.status, zero))) continue;
    py::object config = get(record, s.config);
    if (!ext) ext = file_ext.attr(s.lower)();
    py::list suffixes;
    for (py::handle suffix : get_or(config, s.suffix, empty)) suffixes.append(suffix.attr(s.lower)());
    if (!contains(suffixes, ext)) continue;
    py::object defaults = get_or(config, s.default_suffix, empty);
    if (!truthy(defaults)) continue;
    py::object& slot = contains(defaults, ext) ? preferred : other;
    if (!slot) slot = py::reinterpret_borrow<py::object>(record);
  }
  if (preferred) return preferred;
  if (other) return other;
  log_line(s.logger, "debug",
           "No matching loader found for extension '" + text_of(file_ext) + "' for client_id: " + text_of(client_id));
  return py::none();
}

py::object route(const State& s, py::handle inputs) {
  py::object name = inputs[s.loader_name];
  if (!equal(name, s.auto_)) return name;
  py::object ext = extension(s, inputs[s.file_path]);
  py::object client_id = get(inputs, s.client_id);
  if (truthy(client_id)) {
    py::object record = s.get_client_loader_config()(client_id, ext);
    if (truthy(record)) return record[s.name];
  }
  return s.default_loader_name_config().attr(s.get)(ext);
}

}  // namespace

void define_choice(py::module_& m, const Ref<State>& s) {
  publish(m, "get_client_loader_config",
          Def(m, "get_client_loader_config").params({arg("client_id"), arg("file_ext")}).plain([s](Args& a) {
            auto [client_id, file_ext] = a.take<2>();
            return choose(*s, client_id, file_ext);
          }));
  publish(m, "route", Def(m, "route").params({arg("inputs")}).plain([s](Args& a) {
    auto [inputs] = a.take<1>();
    return route(*s, inputs);
  }));
}

}  // namespace corvane::ingestors
