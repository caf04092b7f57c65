// fetch_embedding_params: the stored embedding registrations turned into
// client settings (registration records).
//
// Registrations are written by other tools, so any one of them may be
// garbage (not JSON, not a mapping, keys missing or of the wrong type). Such
// a registration is logged by its Redis field and left out; the others, and
// the internal models, keep working.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

// Why a registration is left out: the path of the value at fault and what
// is wrong with it.
struct Fault {
  std::string at, why;
};

struct Registration {
  py::str field;
  py::object value;
  std::string at;  // the path being read, for faults the interpreter raises
  py::object model_id;
  bool usable = true;
};

class Reader {
 public:
  Reader(State& s, Registration& r) : s_(s), r_(r) {}

  // The mapping at `path`; a fault when it is anything else.
  py::object mapping(py::object value, const std::string& path) {
    r_.at = path;
    int is = PyObject_IsInstance(value.ptr(), s_.mapping_type.ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) throw Fault{path, std::string("not a mapping (") + type_name(value) + ")"};
    return value;
  }

  // mapping[key]; a fault naming the path when the key is absent.
  py::object need(py::handle mapping, const char* key, const std::string& path) {
    r_.at = path;
    py::object value = find(mapping, py::str(key));
    if (!value) throw Fault{path, "missing"};
    return value;
  }

 private:
  State& s_;
  Registration& r_;
};

// An Xinference server speaks the OpenAI embeddings protocol under /v1, so
// its registration becomes one of the host's OpenAI-compatible client.
void rewrite_xinference(State& s, Registration& r) {
  Reader read(s, r);
  py::object registration = read.mapping(r.value, "the registration");
  py::object special = read.mapping(get_or(registration, "special_params", py::dict()), "special_params");
  r.at = "special_params.class";
  if (!equal(get_or(special, "class", py::str("")), py::str("Xinference"))) return;
  set_item(special, py::str("class"), py::str("LocalOpenAIEmbeddings"));
  py::object settings = read.mapping(read.need(special, "register_params", "special_params.register_params"),
                                     "special_params.register_params");
  py::object host = read.need(settings, "xinference_host", "special_params.register_params.xinference_host");
  read.need(settings, "model_uid", "special_params.register_params.model_uid");
  if (!PyUnicode_Check(host.ptr()))
    throw Fault{"special_params.register_params.xinference_host", std::string("not text (") + type_name(host) + ")"};
  settings.attr("pop")(py::str("xinference_host"));
  settings.attr("pop")(py::str("model_uid"));
  set_item(settings, py::str("openai_api_base"), concat(host.attr("strip")(py::str("/")), py::str("/v1")));
  set_item(settings, py::str("openai_api_key"), s.placeholder_key);
}

// The record of one registration, or null when it is switched off or names
// no class.
py::object record_of(State& s, Registration& r) {
  Reader read(s, r);
  py::object registration = read.mapping(r.value, "the registration");
  py::object public_params = read.mapping(read.need(registration, "public_params", "public_params"), "public_params");
  py::object special = read.mapping(read.need(registration, "special_params", "special_params"), "special_params");
  py::object model_params = get(registration, "model_params");
  if (!truthy(read.need(public_params, "state", "public_params.state"))) return py::object();

  py::object record = read.mapping(read.need(special, "register_params", "special_params.register_params"),
                                   "special_params.register_params");
  set_item(record, s.cls, read.need(special, "class", "special_params.class"));
  if (!truthy(record[s.cls])) return py::object();
  r.model_id = read.need(public_params, "id", "public_params.id");
  set_item(record, s.model_id, r.model_id);
  set_item(record, py::str("default"), read.need(public_params, "default", "public_params.default"));
  py::object public_register = read.mapping(
      read.need(public_params, "register_params", "public_params.register_params"), "public_params.register_params");
  r.at = "public_params.register_params.dimension";
  py::object dimension = get(public_register, s.dimension);
  set_item(record, s.dimension, truthy(dimension) ? as_int(dimension) : py::int_(-1));
  set_item(record, s.batch_size, py::int_(16));

  if (truthy(model_params)) {
    read.mapping(model_params, "model_params");
    set_item(record, py::str("content_length"),
             read.need(model_params, "content_length", "model_params.content_length"));
    set_item(record, s.model_name, read.need(model_params, "model_name", "model_params.model_name"));
    set_item(record, s.dimension, py::int_(-1));
    r.at = "model_params.model_properties";
    py::object properties = get(model_params, "model_properties");
    set_item(record, s.batch_size,
             properties.is_none()
                 ? py::object(py::int_(16))
                 : get_or(read.mapping(properties, "model_params.model_properties"), "max_chunks", py::int_(16)));
  }
  return record;
}

// Runs one step of one registration; a fault leaves the registration out
// and logs it by its Redis field.
template <class Step>
void guarded(State& s, Registration& r, Step&& step) {
  if (!r.usable) return;
  std::string at, why;
  try {
    step();
    return;
  } catch (Fault& fault) {
    at = fault.at, why = fault.why;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    at = r.at, why = describe(e);
  }
  r.usable = false;
  std::vector<std::string> secrets;
  collect_credentials(r.value, secrets);
  log_fault(s, text_of(r.field), r.model_id, at, why, secrets);
}

}  // namespace

std::vector<Record> fetch_records(State& s) {
  py::object registrations = s.hscan_redis_data()(py::str("models_register_params"), py::str("embedding*"));
  // The internal model comes from the configuration, never from Redis.
  py::str internal_field("embedding:internal_embedding");
  if (contains(registrations, internal_field) && PyObject_DelItem(registrations.ptr(), internal_field.ptr()) < 0)
    throw py::error_already_set();

  std::vector<Registration> all;
  for (py::handle item : registrations.attr("items")()) {
    Registration r;
    r.field = py::str(item[py::int_(0)]);
    r.value = item[py::int_(1)];
    all.push_back(std::move(r));
  }
  // The rewrite runs over every registration, also those switched off.
  for (Registration& r : all) guarded(s, r, [&] { rewrite_xinference(s, r); });

  std::vector<Record> records;
  for (Registration& r : all) {
    guarded(s, r, [&] {
      py::object record = record_of(s, r);
      if (record) records.push_back({r.field, record});
    });
  }
  return records;
}

py::object define_fetch(py::module_& m, const Ref<State>& state) {
  return Def(m, "fetch_embedding_params").params({}).plain([state](Args&) -> py::object {
    py::list out;
    for (const Record& r : fetch_records(*state)) out.append(r.record);
    return out;
  });
}

}  // namespace corvane::embeddings
