// A model message's reasoning text, read (and set to "" when missing) as
// pydantic's own attribute hooks would, without paying for them per chunk.
//
// Messages are pydantic models whose `__getattr__` / `__setattr__` are
// Python functions: for an attribute kept in the model's extra store a
// missing-attribute test raises and formats two AttributeErrors, and a set
// walks the whole assignment decision, at every chunk. The lookup below
// answers from the instance and its extra store directly whenever the
// type's hooks are pydantic's own and nothing on the class could change
// their answer; anything else takes the ordinary (hooked) route, errors
// included.
//
// The set is never re-derived from pydantic's rules (they differ between
// releases): the first message of a type in a stream is set through the
// real hook, and what that did (the value in the extra store, the name
// added to the fields set or not) is then repeated for later messages of
// the same, unmodified type.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct MessageKeys {
  Key reasoning_content{"reasoning_content"}, empty{""}, getattribute_hook{"__getattribute__"},
      getattr_hook{"__getattr__"}, private_attributes{"__private_attributes__"}, pydantic_extra{"__pydantic_extra__"},
      fields_set{"__pydantic_fields_set__"};
};

Ref<const MessageKeys> make_message_keys() { return std::make_shared<const MessageKeys>(); }

namespace {

enum class Found { Value, Missing, Unsure };

// The attribute as the type's own lookup finds it, without a `__getattr__`
// hook: the class (descriptors included) and the instance dict. Null when
// absent.
py::object plain_attr(py::handle obj, py::handle name) {
  PyObject* v = _PyObject_GenericGetAttrWithDict(obj.ptr(), name.ptr(), nullptr, 1);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool has_key(PyObject* dict, PyObject* key) {
  int r = PyDict_Contains(dict, key);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Whether `type` reads attributes through object's `__getattribute__` and
// pydantic's model `__getattr__`, and the class itself through the model
// metaclass: the hooks mirrored here.
bool pydantic_hooks(const State& s, PyTypeObject* type) {
  const MessageKeys& k = *s.message_keys;
  if (!s.model_getattr) return false;
  if (_PyType_Lookup(type, k.getattribute_hook.ptr()) != s.object_getattribute.ptr() ||
      _PyType_Lookup(type, k.getattr_hook.ptr()) != s.model_getattr.ptr())
    return false;
  PyTypeObject* meta = Py_TYPE(type);
  return _PyType_Lookup(meta, k.getattribute_hook.ptr()) == s.type_getattribute.ptr() &&
         _PyType_Lookup(meta, k.getattr_hook.ptr()) == s.meta_getattr.ptr();
}

// getattr(message, name) as pydantic's hooks answer it: the value, a sure
// absence, or Unsure where the hooks would run code of their own (private
// attributes, class attributes, an extra store that is not a dict). The
// class-side checks are type lookups, which the interpreter already answers
// from its own per-version-tag cache.
Found lookup(const State& s, py::handle obj, py::handle name, py::object& value) {
  const MessageKeys& k = *s.message_keys;
  auto* type = Py_TYPE(obj.ptr());
  if (!pydantic_hooks(s, type)) return Found::Unsure;
  value = plain_attr(obj, name);
  if (value) return Found::Value;
  py::object privates = plain_attr(obj, k.private_attributes);
  if (!privates || !PyDict_Check(privates.ptr()) || has_key(privates.ptr(), name.ptr())) return Found::Unsure;
  py::object extra = plain_attr(obj, k.pydantic_extra);
  if (extra && !extra.is_none()) {
    if (!PyDict_CheckExact(extra.ptr())) return Found::Unsure;
    PyObject* v = PyDict_GetItemWithError(extra.ptr(), name.ptr());
    if (v) {
      value = py::reinterpret_borrow<py::object>(v);
      return Found::Value;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // The hook's last question, hasattr(type(message), name): the class, its
  // metaclass, and the private attributes the metaclass hook hands out.
  if (_PyType_Lookup(type, name.ptr()) || _PyType_Lookup(Py_TYPE(type), name.ptr())) return Found::Unsure;
  PyObject* own = PyDict_GetItemWithError(type->tp_dict, k.private_attributes.ptr());
  if (!own && PyErr_Occurred()) throw py::error_already_set();
  if (own && (!PyDict_Check(own) || has_key(own, name.ptr()))) return Found::Unsure;
  return Found::Missing;
}

bool same_type(const ExtraRoute& route, PyTypeObject* type) {
  return route.type == type && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
         type->tp_version_tag == route.version;
}

// Sets a missing attribute by the route learnt for this type (true), or
// through the real hook, learning what it did (false).
bool set_missing(const State& s, ExtraRoute& route, py::handle obj, py::handle name, py::handle value) {
  const MessageKeys& k = *s.message_keys;
  auto* type = Py_TYPE(obj.ptr());
  py::object fields = plain_attr(obj, k.fields_set);
  bool fields_ok = fields && PySet_CheckExact(fields.ptr());
  if (same_type(route, type)) {
    py::object extra = plain_attr(obj, k.pydantic_extra);
    if (extra && PyDict_CheckExact(extra.ptr()) && (!route.marks || fields_ok)) {
      if (PyDict_SetItem(extra.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
      if (route.marks && PySet_Add(fields.ptr(), name.ptr()) < 0) throw py::error_already_set();
      return true;
    }
  }
  int had = fields_ok ? PySet_Contains(fields.ptr(), name.ptr()) : 1;
  if (had < 0) throw py::error_already_set();
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  route = ExtraRoute{};
  // Learn only a plain store into the extra dict, seen unambiguously.
  if (had || plain_attr(obj, name)) return false;
  py::object extra = plain_attr(obj, k.pydantic_extra);
  if (!extra || !PyDict_CheckExact(extra.ptr())) return false;
  PyObject* stored = PyDict_GetItemWithError(extra.ptr(), name.ptr());
  if (stored != value.ptr() || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
  int marks = PySet_Contains(fields.ptr(), name.ptr());
  if (marks < 0) throw py::error_already_set();
  route = ExtraRoute{type, type->tp_version_tag, marks == 1};
  return false;
}

}  // namespace

py::object reasoning_of(const State& s, ExtraRoute& route, py::handle message) {
  const MessageKeys& k = *s.message_keys;
  py::object value;
  switch (lookup(s, message, k.reasoning_content, value)) {
    case Found::Value:
      return value;
    case Found::Missing:
      if (set_missing(s, route, message, k.reasoning_content, k.empty)) return k.empty;
      return message.attr(k.reasoning_content);
    case Found::Unsure:
      break;
  }
  if (!py::hasattr(message, k.reasoning_content)) py::setattr(message, k.reasoning_content, k.empty);
  return message.attr(k.reasoning_content);
}

}  // namespace corvane::replyforge
