#include "nodevault/nodevault.h"

namespace corvane::nodevault {

py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(py::str(key)); }

py::object get(py::handle mapping, const char* key, py::handle fallback) {
  return mapping.attr("get")(py::str(key), fallback);
}

bool has(py::handle mapping, const char* key) {
  int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
  }
  // A fresh marker that no mapping can hold (only other mappings than plain
  // dicts pay for it).
  py::object absent = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!absent) throw py::error_already_set();
  py::object value = mapping.attr("get")(key, absent);
  if (value.is(absent)) return py::object();
  return value;
}

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void set(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void log(const py::module_& self, const char* level, const std::string& text) {
  self.attr("logger").attr(level)(py::str(text));
}

py::object document_text(py::handle docs) {
  py::list parts;
  for (py::handle doc : docs) parts.append(doc.attr("page_content"));
  return py::str("").attr("join")(parts);
}

namespace {

bool plain_value(py::handle v) {
  return v.is_none() || PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

std::string shown(py::handle v) {
  if (plain_value(v)) return py::repr(v).cast<std::string>();
  return "<" + std::string(Py_TYPE(v.ptr())->tp_name) + ">";
}

}  // namespace

std::string describe_descriptors(py::handle entry) {
  if (!PyList_Check(entry.ptr()) && !PyTuple_Check(entry.ptr())) return shown(entry);
  std::string out = "[";
  bool first = true;
  for (py::handle descriptor : entry) {
    if (!first) out += ", ";
    first = false;
    if (!PyDict_Check(descriptor.ptr())) {
      out += shown(descriptor);
      continue;
    }
    out += "{";
    bool first_key = true;
    for (auto item : py::reinterpret_borrow<py::dict>(descriptor)) {
      if (!first_key) out += ", ";
      first_key = false;
      out += shown(item.first) + ": " + shown(item.second);
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace corvane::nodevault
