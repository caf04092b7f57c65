// Making value runnables without validation.
//
// Their fields must take whatever a configuration hands over (a number for
// `value`, a merged mapping for `dict_values`), so instances are made by
// pydantic's model_construct: the given values as they are, the defaults for
// the rest. model_construct makes a new instance, and `__init__` fills the
// one being made, so the constructed instance's state (its field values and
// the three pydantic model attributes) is moved over.
#include "values/values.h"

namespace corvane::values {

namespace {

void set_slot(py::handle self, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void construct_through_pydantic(const State& s, py::handle self, py::dict data) {
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  py::object built = cls.attr("model_construct")(**data);
  for (const py::str* slot : {&s.dict, &s.fields_set, &s.extra, &s.private_})
    set_slot(self, *slot, py::getattr(built, *slot, py::none()));
}

}  // namespace

py::object unvalidated_init(py::module_& m, const Ref<State>& state, const std::string& owner) {
  return Def(m, "__init__")
      .qualname(owner + ".__init__")
      .params({arg("self"), varkw("data")})
      .plain([state](Args& a) -> py::object {
        auto [self, kwargs] = a.take<2>();
        construct_through_pydantic(*state, self, kwargs.cast<py::dict>());
        return py::none();
      });
}

}  // namespace corvane::values
