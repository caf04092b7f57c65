// Making and writing value runnables without validation.
//
// Their fields must take whatever a configuration hands over (a number for
// `value`, a merged mapping for `dict_values`), so instances are made as
// pydantic's model_construct makes them (the given values as they are, the
// defaults for the rest), and RunnableValue writes its results as pydantic's
// assignment of a field does (into the instance dict, and the field's name
// into the set of fields given). Both are Python code that also handles
// aliases, default factories, extras, private attributes, and validated or
// frozen assignment; these classes have none of them, so for them the same
// instance state is put together here through the interpreter's generic
// attribute and instance-dict functions, at a fraction of the cost. A host's
// subclass, which may have any of those, goes through pydantic.
// tests/test_library_ties.py checks that pydantic still builds and assigns
// what is mirrored here.
#include "values/values.h"

namespace corvane::values {

namespace {

void set_slot(py::handle self, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Whether a default may be shared by every instance as it is (what
// pydantic's copy of a default leaves alone).
bool immutable(py::handle value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

// model_construct's instance put together here; false (nothing set) when
// `data` holds a name that is no field, which model_construct reads
// (its `_fields_set`) or drops.
bool construct_directly(const State& s, const Layout& layout, py::handle self, py::dict data) {
  py::dict values;
  py::set given;
  for (const Layout::Slot& field : layout.fields) {
    if (py::object value = find(data, field.name)) {
      set_item(values, field.name, value);
      if (PySet_Add(given.ptr(), field.name.ptr()) < 0) throw py::error_already_set();
    } else {
      set_item(values, field.name, field.fresh_list ? py::list() : field.default_value);
    }
  }
  if (PySet_GET_SIZE(given.ptr()) != PyDict_GET_SIZE(data.ptr())) return false;
  set_slot(self, s.dict, values);
  set_slot(self, s.fields_set, given);
  set_slot(self, s.extra, py::none());
  set_slot(self, s.private_, py::none());
  return true;
}

void construct_through_pydantic(const State& s, py::handle self, py::dict data) {
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  py::object built = cls.attr("model_construct")(**data);
  for (const py::str* slot : {&s.dict, &s.fields_set, &s.extra, &s.private_})
    set_slot(self, *slot, py::getattr(built, *slot, py::none()));
}

}  // namespace

py::object unvalidated_init(py::module_& m, const Ref<State>& state, Layout State::* layout, const std::string& owner) {
  return Def(m, "__init__")
      .qualname(owner + ".__init__")
      .params({arg("self"), varkw("data")})
      .plain([state, layout](Args& a) -> py::object {
        auto [self, kwargs] = a.take<2>();
        const State& s = *state;
        const Layout& l = s.*layout;
        py::dict data = kwargs.cast<py::dict>();
        if (!(l.direct_init && Py_TYPE(self.ptr()) == l.cls && construct_directly(s, l, self, data)))
          construct_through_pydantic(s, self, data);
        return py::none();
      });
}

void describe_layout(const py::module_& m, Layout& layout, py::handle cls) {
  layout.cls = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object settings = cls.attr("model_config");
  layout.direct_init = !truthy(cls.attr("__pydantic_post_init__")) && !truthy(cls.attr("__pydantic_root_model__")) &&
                       !is_text(get(settings, "extra"), "allow");
  layout.direct_writes = !truthy(get(settings, "validate_assignment")) && !truthy(get(settings, "frozen")) &&
                         cls.attr("__setattr__").is(m.attr("BaseModel").attr("__setattr__"));
  py::dict fields = cls.attr("__pydantic_fields__");
  for (auto [name, info] : fields) {
    py::object default_value = info.attr("default");
    bool fresh_list = PyList_CheckExact(default_value.ptr()) && PyList_GET_SIZE(default_value.ptr()) == 0;
    if (!info.attr("alias").is_none() || !info.attr("validation_alias").is_none() ||
        !info.attr("default_factory").is_none() || !(fresh_list || immutable(default_value)))
      layout.direct_init = false;
    if (truthy(info.attr("frozen"))) layout.direct_writes = false;
    layout.fields.push_back({py::str(name), default_value, fresh_list});
  }
}

void assign(const State& s, const Layout& layout, py::handle self, py::handle key, py::handle value) {
  if (layout.direct_writes && Py_TYPE(self.ptr()) == layout.cls) {
    // What pydantic's store of a plain field does: self.__dict__[key] =
    // value, then self.__pydantic_fields_set__.add(key); anything unusual
    // (no such set, or one of another type) is left to pydantic.
    py::object fields_set = find_attr(self, s.fields_set);
    py::object dict = fields_set && PySet_CheckExact(fields_set.ptr()) ? instance_dict(self) : py::object();
    if (dict) {
      set_item(dict, key, value);
      if (PySet_Add(fields_set.ptr(), key.ptr()) < 0) throw py::error_already_set();
      return;
    }
  }
  py::setattr(self, key, value);
}

}  // namespace corvane::values
