// Route-table copies of shared templates.
//
// The template a request names is shared through the variable memo, and
// the route renders a shallow copy of it whose declared variables are
// emptied (rendering must not check them, and the shared object must keep
// them for the free-mode test of later requests). A copy made anew on every
// call also loses what the runnable library caches on a template (its
// serialised form, which every traced run of it reads, costs more than the
// rendering itself). So one copy is kept per shared template and handed out
// again while the template still holds the same field values (by identity)
// it was copied from: exactly what a fresh shallow copy would hold.
#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {

// The values of the template's instance dict, in order (a snapshot).
py::object dict_values(py::handle object) {
  PyObject** dict = _PyObject_GetDictPtr(object.ptr());
  if (!dict || !*dict) return py::object();
  PyObject* values = PyDict_Values(*dict);
  if (!values) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(values);
}

// Whether `object` holds, by identity, the values of `snapshot`.
bool unchanged(py::handle object, py::handle snapshot) {
  PyObject** dict = _PyObject_GetDictPtr(object.ptr());
  if (!dict || !*dict || PyDict_GET_SIZE(*dict) != PyList_GET_SIZE(snapshot.ptr())) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(*dict, &pos, &key, &value))
    if (value != PyList_GET_ITEM(snapshot.ptr(), i++)) return false;
  return true;
}

}  // namespace

py::object UncheckedCopies::get(const State& s, py::handle original) {
  // Runs with the GIL held; between the lookup and the return no Python code
  // runs, so no other thread changes the table meanwhile.
  auto found = entries_.find(original.ptr());
  if (found != entries_.end() && unchanged(original, found->second.snapshot)) return found->second.copy;

  py::object snapshot = dict_values(original);
  py::object copy = s.copy(original);
  py::setattr(copy, s.input_variables, py::list());
  if (!snapshot || !unchanged(original, snapshot)) return copy;  // changed while copying: serve it, keep nothing

  Entry entry{py::reinterpret_borrow<py::object>(original), std::move(snapshot), copy};
  std::unordered_map<PyObject*, Entry> dropped;  // released after the table is consistent again
  if (entries_.size() >= kMaxEntries) dropped.swap(entries_);
  auto [at, inserted] = entries_.try_emplace(original.ptr());
  std::swap(at->second, entry);  // a replaced entry leaves with `entry`
  return copy;
}

}  // namespace corvane::prompts
