// splitter_class_def: the keyword set of the chosen splitter (configured
// items, separators, chunk size and overlap), then its chunks. Also the
// route, the external branch and its condition.
#include "splitters/splitters.h"

namespace corvane::splitters {

namespace {

// The separator as the interpreter's "raw_unicode_escape" encoding read
// back with its "unicode_escape" decoding: escapes written out become the
// characters they denote. Raises the codec's error for a malformed escape.
py::object unescape_separator(py::handle separator) {
  // The interpreter's own codecs define the result, errors included.
  PyObject* raw = PyUnicode_AsRawUnicodeEscapeString(separator.ptr());
  if (!raw) {
    if (!PyUnicode_Check(separator.ptr())) {
      PyErr_Clear();
      raise_no_attribute(separator, "encode");
    }
    throw py::error_already_set();
  }
  py::object bytes = py::reinterpret_steal<py::object>(raw);
  PyObject* text = PyUnicode_DecodeUnicodeEscape(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), nullptr);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

void info(const State& s, const char* prefix, py::handle separators) {
  log_line(s.logger, "info", concat(py::str(prefix), py::repr(separators)));
}

py::list unescaped(py::handle separators) {
  py::list out;
  for (py::handle separator : separators) out.append(unescape_separator(separator));
  return out;
}

// The request's separators when it gives other ones than the configuration
// (with a blank and an empty separator added as last resorts), else the
// configured ones.
py::list separators_of(const State& s, py::handle requested, py::handle configured) {
  if (truthy(requested) && !equal(requested, configured)) {
    py::object parsed = s.json_loads(requested);
    parsed.attr("append")(s.blank);
    parsed.attr("append")(s.empty);
    info(s, "input splitter separators  is ", parsed);
    return unescaped(parsed);
  }
  py::list separators = unescaped(s.json_loads(configured));
  info(s, "splitter separators load from yaml is ", separators);
  return separators;
}

// The request's value when it has the key (None included), else the
// configured one, else `fallback`.
py::object size_of(py::handle inputs, py::handle kwargs, py::handle key, int fallback) {
  if (contains(inputs, key)) return inputs[key];
  if (contains(kwargs, key)) return kwargs[key];
  return py::int_(fallback);
}

py::object split(const State& s, py::handle inputs, py::handle key) {
  py::object cls = s.splitter_classes()[key];
  py::dict kwargs;
  for (py::handle item : s.default_splitter_config().attr(s.get)(key).attr(s.get)(s.configs)) {
    // Null items make no stage in the chain either.
    if (!truthy(item)) continue;
    // `kwargs[item["name"]] = item["default"]`: the value is read first.
    py::object value = item[s.default_];
    set_item(kwargs, item[s.name], value);
  }
  py::object configured = kwargs[s.separators];
  kwargs[s.separators] = separators_of(s, get(inputs, s.separators), configured);
  py::object chunk_size = size_of(inputs, kwargs, s.chunk_size, 400);
  py::object chunk_overlap = size_of(inputs, kwargs, s.chunk_overlap, 50);
  kwargs[s.chunk_size] = chunk_size;
  kwargs[s.chunk_overlap] = chunk_overlap;
  pop(inputs, s.splitter_name);
  py::object splitter = call(cls, py::tuple(), kwargs);
  return splitter.attr("split_documents")(get(inputs, s.docs));
}

py::object route(const State& s, py::handle inputs) {
  py::object name = inputs[s.splitter_name];
  if (equal(name, s.auto_)) return s.default_splitter_name().attr(s.get)("default");
  return name;
}

}  // namespace

void define_split(py::module_& m, const Ref<State>& s) {
  publish(m, "route", Def(m, "route").params({arg("inputs")}).plain([s](Args& a) {
    auto [inputs] = a.take<1>();
    return route(*s, inputs);
  }));
  publish(m, "splitter_class_def",
          Def(m, "splitter_class_def").params({arg("inputs"), arg("config")}).plain([s](Args& a) {
            auto [inputs, config] = a.take<2>();
            return split(*s, inputs, config);
          }));
  publish(m, "check_splitter_type", Def(m, "check_splitter_type").params({arg("x"), arg("config")}).plain([s](Args& a) {
    auto [x, config] = a.take<2>();
    return py::bool_(external_type(config, s->configurable, s->splitter_type));
  }));
  // The external splitter is a placeholder: one empty chunk, nothing split.
  publish(m, "call_api", Def(m, "call_api").params({arg("inputs"), arg("config")}).plain([s](Args&) {
    py::list docs;
    docs.append(s->document(s->empty, py::arg("metadata") = py::dict()));
    return docs;
  }));
}

}  // namespace corvane::splitters
