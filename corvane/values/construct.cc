// Making value runnables without validation.
//
// Their fields must take whatever a configuration hands over (a number for
// `value`, a merged mapping for `dict_values`), so instances are made the way
// pydantic's model_construct makes them: the given values as they are, the
// defaults for the rest. model_construct is Python code that handles aliases,
// factories and extras these classes do not have; for them the same instance
// is put together here, and a host's subclass, which may have any of those,
// still goes through model_construct.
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

void construct_directly(const State& s, const Layout& layout, py::handle self, py::dict data) {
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
  set_slot(self, s.dict, values);
  set_slot(self, s.fields_set, given);
  set_slot(self, s.extra, py::none());
  set_slot(self, s.private_, py::none());
}

void construct_through_pydantic(const State& s, py::handle self, py::dict data) {
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  py::object built = cls.attr("model_construct")(**data);
  for (const py::str* slot : {&s.dict, &s.fields_set, &s.extra, &s.private_})
    set_slot(self, *slot, py::getattr(built, *slot, py::none()));
}

}  // namespace

py::object unvalidated_init(py::module_& m, const Ref<State>& state, Layout State::*layout, const std::string& owner) {
  return Def(m, "__init__")
      .qualname(owner + ".__init__")
      .params({arg("self"), varkw("data")})
      .plain([state, layout](Args& a) -> py::object {
        auto [self, kwargs] = a.take<2>();
        const State& s = *state;
        const Layout& l = s.*layout;
        py::dict data = kwargs.cast<py::dict>();
        if (l.direct && Py_TYPE(self.ptr()) == l.cls)
          construct_directly(s, l, self, data);
        else
          construct_through_pydantic(s, self, data);
        return py::none();
      });
}

void describe_layout(Layout& layout, py::handle cls) {
  layout.cls = reinterpret_cast<PyTypeObject*>(cls.ptr());
  layout.direct = !truthy(cls.attr("__pydantic_post_init__")) && !truthy(cls.attr("__pydantic_root_model__")) &&
                  !is_text(get(cls.attr("model_config"), "extra"), "allow");
  py::dict fields = cls.attr("__pydantic_fields__");
  for (auto [name, info] : fields) {
    py::object default_value = info.attr("default");
    bool fresh_list = PyList_CheckExact(default_value.ptr()) && PyList_GET_SIZE(default_value.ptr()) == 0;
    if (!info.attr("alias").is_none() || !info.attr("validation_alias").is_none() ||
        !info.attr("default_factory").is_none() || !(fresh_list || immutable(default_value)))
      layout.direct = false;
    layout.fields.push_back({py::str(name), default_value, fresh_list});
  }
}

}  // namespace corvane::values
