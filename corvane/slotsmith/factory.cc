// Slotsmith: the factory that turns a section's variable specifications into
// the objects of one call, kept in `fields` by variable name.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

// Interned spellings, compared with the interpreter's equality so that the
// configuration's texts match exactly as they would in Python.
struct Words {
  py::str type{"type"}, name{"name"}, cls{"class"}, kwargs{"kwargs"}, value{"value"}, key{"key"};
  py::str configurable{"configurable"}, mapping{"mapping"}, variable{"variable"}, list{"list"};
  py::str variables{"variables"}, configurables{"configurables"}, config{"config"}, globals{"globals"},
      fields{"fields"}, built{"__build__"};
};

const Words& words() {
  static Words* w = new Words();
  return *w;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object get_or_none(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return mapping.attr("get")(key);
}

// dict.update semantics: a mapping, or an iterable of pairs.
void merge(py::dict target, py::handle source) {
  if (PyDict_Check(source.ptr())) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
    return;
  }
  target.attr("update")(source);
}

// What one build() works with; read from the instance once per build.
struct Context {
  py::object self, configurables, config, globals;
  py::dict fields;
};

// Whether the section has any configurable item of type "value"; asked
// anew for every "configurable" argument.
bool section_has_value_item(const Context& c) {
  for (py::handle item : c.configurables)
    if (equals(item[words().type], words().value)) return true;
  return false;
}

// Resolve one argument_spec into `kwargs` (keyword context, a dict) or
// `items` (list context).
void make_arg(const Context& c, py::dict* kwargs, py::list* items, py::handle arg) {
  const Words& w = words();
  py::object type = arg[w.type];
  enum { Store, Merge } how = Store;
  py::object result;
  if (equals(type, w.configurable)) {
    if (section_has_value_item(c)) {
      result = c.config[arg[w.value]];
    } else {
      py::object name = get_or_none(arg, w.key);
      result = map(c.self, name, c.config[arg[w.value]], py::dict());
      how = Merge;
    }
  } else if (equals(type, w.mapping)) {
    py::object name = get_or_none(arg, w.key);
    result = map(c.self, name, arg[w.value], py::dict());
    how = Merge;
  } else if (equals(type, w.variable)) {
    result = c.fields[arg[w.value]];
  } else if (equals(type, w.list)) {
    py::list nested;
    for (py::handle entry : py::object(arg[w.value])) make_arg(c, nullptr, &nested, entry);
    result = nested;
  } else {
    py::object convert = lookup_type(type);
    result = convert(arg[w.value]);
  }
  if (items) {
    items->append(result);
  } else if (how == Merge) {
    merge(*kwargs, result);
  } else {
    (*kwargs)[get_or_none(arg, w.key)] = result;
  }
}

}  // namespace

void build(py::handle self) {
  const Words& w = words();
  Context c{py::reinterpret_borrow<py::object>(self), self.attr(w.configurables), self.attr(w.config),
            self.attr(w.globals), self.attr(w.fields)};
  for (py::handle spec : py::object(self.attr(w.variables))) {
    py::dict kwargs;
    for (py::handle arg : py::object(spec[w.kwargs])) make_arg(c, &kwargs, nullptr, arg);
    py::object type = spec[w.type];
    if (equals(type, w.cls)) {
      py::object cls = c.globals[spec[w.cls]];
      py::object made = create_variable(cls, kwargs);
      c.fields[spec[w.name]] = made;
    } else if (equals(type, w.configurable)) {
      py::object name = spec[w.name];
      py::object key = c.config[spec[w.cls]];
      merge(c.fields, map(self, name, key, kwargs));
    } else if (equals(type, w.mapping)) {
      py::object name = spec[w.name];
      merge(c.fields, map(self, name, spec[w.cls], kwargs));
    } else {
      application_error("wrong type: ", type);
    }
  }
  py::setattr(self, w.built, py::bool_(true));
}

py::object get(py::handle self, py::handle key) {
  if (!truthy(self.attr(words().built))) build(self);
  return get_or_none(self.attr(words().fields), key);
}

void define_factory_class(py::module_& m) {
  words();  // made here, at import, not by whichever worker thread builds first
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "Slotsmith";
  ns["__init__"] = Def(m, "__init__")
                       .qualname("Slotsmith.__init__")
                       .params({arg("self"), arg("variables"), arg("configurables"), arg("mappings"), arg("config"),
                                arg("globals")})
                       .plain([](Args& a) -> py::object {
                         const Words& w = words();
                         py::handle self = a[0];
                         py::setattr(self, w.variables, a[1]);
                         py::setattr(self, w.configurables, a[2]);
                         py::setattr(self, "mappings", a[3]);
                         py::setattr(self, w.config, a[4]);
                         py::setattr(self, w.built, py::bool_(false));
                         py::setattr(self, w.globals, a[5]);
                         py::setattr(self, w.fields, py::dict());
                         return py::none();
                       });
  ns["map"] = Def(m, "map")
                  .qualname("Slotsmith.map")
                  .params({arg("self"), arg("name"), arg("key"), varkw("kwargs")})
                  .plain([](Args& a) -> py::object { return map(a[0], a[1], a[2], a[3].cast<py::dict>()); });
  ns["build"] = Def(m, "build").qualname("Slotsmith.build").params({arg("self")}).plain([](Args& a) -> py::object {
    build(a[0]);
    return py::none();
  });
  ns["get"] = Def(m, "get").qualname("Slotsmith.get").params({arg("self"), arg("key")}).plain([](Args& a) -> py::object {
    return get(a[0], a[1]);
  });
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  publish(m, "Slotsmith", type("Slotsmith", py::tuple(), ns));
}

}  // namespace corvane::slotsmith
