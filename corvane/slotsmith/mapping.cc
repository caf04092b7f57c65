// Slotsmith.map: one named mapping specification of the section turned into
// a value, bare or wrapped as {name: value}.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

py::object wrap(py::handle name, py::object value) {
  // A falsy name, such as None or an empty string, asks for the bare value; build() merges results
  // into its fields, so it needs the dict form.
  if (!truthy(name)) return value;
  py::dict wrapped;
  set_item(wrapped, name, value);
  return wrapped;
}

}  // namespace

py::object map(State& s, py::handle self, py::handle name, py::handle key, py::dict kwargs) {
  py::object mappings = self.attr(s.mappings);
  if (!contains(mappings, key)) application_error(s, "wrong key not in mappings: ", key);

  py::object spec = mappings[key];
  py::object type = spec[s.type];
  if (equal(type, s.kwargs)) {
    // Here `name` picks the entry inside the specification as well as naming the result, and
    // `kwargs` is not used.
    py::object entry = spec[name];
    return wrap(name, lookup_type(s, entry[s.type])(entry[s.value]));
  }
  if (equal(type, s.cls)) {
    py::object fields = self.attr(s.fields);
    py::dict map_kwargs;
    py::object specs = spec[s.kwargs];
    for (py::handle keyword : specs) {
      py::object value_spec = specs[keyword];
      py::object value_type = value_spec[s.type];
      if (equal(value_type, s.variable)) {
        // Reads what build() has stored so far, so a variable must be listed before one whose
        // mapping refers to it.
        set_item(map_kwargs, keyword, fields[value_spec[s.value]]);
      } else {
        set_item(map_kwargs, keyword, lookup_type(s, value_type)(value_spec[s.value]));
      }
    }
    py::object cls = self.attr(s.globals)[spec[s.cls]];
    for (auto item : kwargs) {
      // A keyword set by both the specification and the caller raises instead of one value
      // silently winning.
      if (contains(map_kwargs, item.first))
        raise(PyExc_TypeError,
              "create_variable() got multiple values for keyword argument '" + text_of(item.first) + "'");
      set_item(map_kwargs, item.first, item.second);
    }
    return wrap(name, create_variable(s, cls, map_kwargs));
  }
  // The type is itself a callable's name: "int" with value "ff" and kwargs {"base": 16} calls
  // int("ff", base=16), giving 255.
  return wrap(name, call(lookup_type(s, type), py::make_tuple(spec[s.value]), kwargs));
}

}  // namespace corvane::slotsmith
