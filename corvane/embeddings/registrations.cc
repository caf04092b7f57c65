// fetch_embedding_params: the stored embedding registrations turned into
// client settings (registration records).
#include "common/text.h"
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

py::object get(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(py::str(key), fallback);
}

// An Xinference server speaks the OpenAI embeddings protocol under /v1, so
// its registration becomes one of the host's OpenAI-compatible client.
void rewrite_xinference(py::handle registration, py::handle placeholder_key) {
  py::object special = get(registration, "special_params", py::dict());
  if (!get(special, "class", py::str("")).equal(py::str("Xinference"))) return;
  special[py::str("class")] = py::str("LocalOpenAIEmbeddings");
  py::object settings = special[py::str("register_params")];
  py::object host = settings.attr("pop")(py::str("xinference_host"));
  settings.attr("pop")(py::str("model_uid"));
  settings[py::str("openai_api_base")] = concat(host.attr("strip")(py::str("/")), py::str("/v1"));
  settings[py::str("openai_api_key")] = placeholder_key;
}

py::object as_int(py::handle value) {
  PyObject* number = PyNumber_Long(value.ptr());
  if (!number) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

}  // namespace

py::object define_fetch(py::module_& m, const Host& host, py::object placeholder_key) {
  py::object hscan = host.hscan_redis_data;
  return Def(m, "fetch_embedding_params").params({}).plain([hscan, placeholder_key](Args&) -> py::object {
    py::object registrations = hscan(py::str("models_register_params"), py::str("embedding*"));
    // The internal model comes from the configuration, never from Redis.
    py::str internal_field("embedding:internal_embedding");
    int present = PySequence_Contains(registrations.ptr(), internal_field.ptr());
    if (present < 0) throw py::error_already_set();
    if (present && PyObject_DelItem(registrations.ptr(), internal_field.ptr()) < 0) throw py::error_already_set();

    py::list all;
    for (py::handle registration : registrations.attr("values")()) all.append(registration);
    for (py::handle registration : all) rewrite_xinference(registration, placeholder_key);

    py::list records;
    for (py::handle registration : all) {
      py::object public_params = registration[py::str("public_params")];
      py::object special = registration[py::str("special_params")];
      py::object model_params = get(registration, "model_params", py::none());
      if (!truthy(public_params[py::str("state")])) continue;

      py::object record = special[py::str("register_params")];
      record[py::str("class")] = special[py::str("class")];
      if (!truthy(record[py::str("class")])) continue;
      record[py::str("model_id")] = public_params[py::str("id")];
      record[py::str("default")] = public_params[py::str("default")];
      py::object dimension = get(public_params[py::str("register_params")], "dimension", py::none());
      record[py::str("dimension")] = truthy(dimension) ? as_int(dimension) : py::int_(-1);
      record[py::str("batch_size")] = py::int_(16);
      records.append(record);

      if (truthy(model_params)) {
        record[py::str("content_length")] = model_params[py::str("content_length")];
        record[py::str("model_name")] = model_params[py::str("model_name")];
        record[py::str("dimension")] = py::int_(-1);
        py::object properties = get(model_params, "model_properties", py::none());
        record[py::str("batch_size")] =
            properties.is_none() ? py::object(py::int_(16)) : get(properties, "max_chunks", py::int_(16));
      }
    }
    return records;
  });
}

}  // namespace corvane::embeddings
