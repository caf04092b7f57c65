// Route-table copies of the chosen templates.
//
// The template a request names may be shared through the variable memo, so
// the route renders a shallow copy of it whose declared variables are
// emptied (rendering must not check them, and a shared object must keep them
// for the free-mode test of later requests). A copy made anew on every call
// also loses what the runnable library caches on a template: its serialised
// form, which every traced run of it reads and which costs more than the
// rendering itself. So the last copy is kept per template name and handed
// out again while it renders exactly what a fresh copy would: the template
// it was copied from still holds the same field values (by identity), and
// the template chosen now is that one, or an equal one (a template with a
// list argument is built anew on every call, equal to the last).
#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {

// The values of the template's instance dict, in order (a snapshot). The
// dict is where pydantic keeps a model's fields (the test suite checks that
// it still does).
py::object dict_values(py::handle object) {
  py::object dict = instance_dict(object);
  if (!dict) return py::object();
  PyObject* values = PyDict_Values(dict.ptr());
  if (!values) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(values);
}

// Whether `object` holds, by identity, the values of `snapshot`.
bool unchanged(py::handle object, py::handle snapshot) {
  py::object dict = instance_dict(object);
  if (!dict || PyDict_GET_SIZE(dict.ptr()) != PyList_GET_SIZE(snapshot.ptr())) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value))
    if (value != PyList_GET_ITEM(snapshot.ptr(), i++)) return false;
  return true;
}

// Whether `chosen` renders as `original` does: the same object, or an
// object of the same class that compares equal (a comparison that fails
// counts as different).
bool same_template(py::handle original, py::handle chosen) {
  if (original.is(chosen)) return true;
  if (Py_TYPE(original.ptr()) != Py_TYPE(chosen.ptr())) return false;
  bool same = false;
  go_on([&] { same = equal(original, chosen); }, [](py::error_already_set&) {});
  return same;
}

}  // namespace

py::object unchecked_copy(const State& s, py::handle name, py::handle chosen) {
  // Entries are (original, snapshot, copy) tuples, replaced whole, so a
  // concurrent call sees an old entry or a new one, never half of one.
  if (py::object entry = find(s.unchecked_copies, name)) {
    py::handle original = PyTuple_GET_ITEM(entry.ptr(), 0), snapshot = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (unchanged(original, snapshot) && same_template(original, chosen) && unchanged(original, snapshot))
      return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 2));
  }
  py::object snapshot = dict_values(chosen);
  py::object copy = s.copy(chosen);
  py::setattr(copy, s.input_variables, py::list());
  // Kept only when the template did not change while it was copied.
  if (snapshot && unchanged(chosen, snapshot))
    set_item(s.unchecked_copies, name, py::make_tuple(chosen, snapshot, copy));
  return copy;
}

}  // namespace corvane::prompts
