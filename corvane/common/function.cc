/*
 * Makes Python callables from C++ bodies that introspection takes for Python functions. A Def
 * collects the settings, and make() turns them into a Function for calling and a dict for
 * introspection, both owned by one FunctionObject. A call enters at call_function, where bind()
 * sorts the arguments into one value per parameter; then either the plain body runs, or a start
 * closure wraps the body's frame in a coroutine, generator or async-generator object. describe()
 * also fills the Function fields that bind() reads, so it has to run before the object can be
 * called.
 */
#include "common/function.h"

#include <pybind11/gil_safe_call_once.h>
#include <structmember.h>

#include <memory>

#include "common/errors.h"
#include "common/imports.h"
#include "common/text.h"

namespace corvane {

// The null default marks the parameter as required: bind() reports it by name when a call leaves
// it out. A default of None is a real object and makes the parameter optional.
Param arg(std::string name, std::string annotation) {
  return Param{std::move(name), std::move(annotation), py::object(), ParamKind::PositionalOrKeyword};
}
Param arg(std::string name, std::string annotation, py::object default_value) {
  return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::PositionalOrKeyword};
}
// A null default_value makes a required keyword-only parameter, which bind() reports apart from
// the positional ones.
Param kwonly(std::string name, std::string annotation, py::object default_value) {
  return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::KeywordOnly};
}
// Null defaults do not make these two required, since bind() fills their values on each call, with
// an empty tuple or dict if nothing is left over.
Param varargs(std::string name) { return Param{std::move(name), {}, py::object(), ParamKind::VarPositional}; }
Param varkw(std::string name) { return Param{std::move(name), {}, py::object(), ParamKind::VarKeyword}; }

namespace {

// Code flags of CPython's code objects, as inspect reads them.
constexpr int kOptimized = 0x1, kNewLocals = 0x2, kVarArgs = 0x4, kVarKeywords = 0x8;
constexpr int kGenerator = 0x20, kCoroutine = 0x80, kAsyncGenerator = 0x200;

// What a call needs; everything introspection reads lives in the instance dict.
struct Function {
  std::string name, qualname;
  py::object py_name, py_qualname;
  std::vector<Param> params;
  std::vector<py::object> keys;  // the parameter names, interned: keywords mostly match by identity
  Body plain;
  // The Def methods set either plain or start and leave the other empty; call_function tests start
  // to choose between them.
  Def::Start start;  // the coroutine kinds
  // Also the index of the first parameter of another kind, as describe() refuses a positional one
  // that comes later. This is what lets bind() copy args[i] straight to values[i].
  size_t positional = 0;  // leading positional-or-keyword parameters
  // Indexes into params, or -1 where the function takes no such parameter.
  int var_positional = -1, var_keyword = -1;

  [[noreturn]] void missing(const std::vector<std::string>& names, const char* what) const {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
      // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with the comma before the last
      // "and" that the interpreter also writes.
      if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
      list += "'" + names[i] + "'";
    }
    raise(PyExc_TypeError, qualname + "() missing " + std::to_string(names.size()) + " required " + what +
                               (names.size() == 1 ? " argument: " : " arguments: ") + list);
  }

  // Called only for functions without a var-positional parameter. With three positional
  // parameters, one of them with a default, the text says "from 2 to 3"; with no defaults it says
  // just "3". Keywords are not counted in `given`.
  [[noreturn]] void too_many(size_t given) const {
    size_t required = 0;
    for (size_t i = 0; i < positional; ++i)
      if (!params[i].default_value) ++required;
    std::string takes = required == positional
                            ? std::to_string(positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(positional);
    raise(PyExc_TypeError, qualname + "() takes " + takes + " positional argument" + (positional == 1 ? "" : "s") +
                               " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }

  // The parameter a keyword names, or -1.
  int keyword_slot(PyObject* key) const {
    // First a pass by pointer, which needs no text comparison and succeeds for interned names;
    // only a miss pays for the second pass. A keyword spelled like the var-positional or
    // var-keyword parameter itself yields -1, so f(args=1) goes to the extra keywords or is
    // refused, as in Python.
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].ptr() == key) return named(i) ? static_cast<int>(i) : -1;
    for (size_t i = 0; i < keys.size(); ++i) {
      int cmp = PyUnicode_Compare(keys[i].ptr(), key);
      // -1 means both "sorts before" and "failed", so only the error indicator tells them apart.
      if (cmp == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (cmp == 0) return named(i) ? static_cast<int>(i) : -1;
    }
    return -1;
  }
  bool named(size_t i) const {
    return params[i].kind == ParamKind::PositionalOrKeyword || params[i].kind == ParamKind::KeywordOnly;
  }

  // Bind a vectorcall's arguments to the parameters, as the interpreter
  // binds a Python function's.
  Args bind(PyObject* const* args, size_t given, PyObject* kwnames) const {
    // One value per parameter, in the order of params. A null entry means "not given yet", which
    // both the duplicate check and the filling in of defaults depend on.
    std::vector<py::object> values(params.size());
    if (given > positional && var_positional < 0) too_many(given);
    // With two positional parameters, a var-positional one and five arguments, direct is 2:
    // args[0] and args[1] go to their parameters, and args[2] to args[4] become items 0 to 2 of
    // the rest tuple.
    size_t direct = std::min(given, positional);
    for (size_t i = 0; i < direct; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (var_positional >= 0) {
      py::tuple rest(given - direct);
      // PyTuple_SET_ITEM takes over the reference it is given, while the caller's arguments are
      // only borrowed, hence the new one for each item.
      for (size_t i = direct; i < given; ++i) PyTuple_SET_ITEM(rest.ptr(), i - direct, Py_NewRef(args[i]));
      values[var_positional] = std::move(rest);
    }
    py::dict extra;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // In a vectorcall the keyword values follow the positional arguments in the same array, and
      // kwnames holds just the names: with two positional arguments, the first keyword's value is
      // args[2].
      PyObject* value = args[given + k];
      int i = keyword_slot(key);
      if (i < 0) {
        if (var_keyword < 0)
          raise(PyExc_TypeError, qualname + "() got an unexpected keyword argument '" + utf8(key) + "'");
        if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw py::error_already_set();
        continue;
      }
      // The value is already set if a positional argument filled it, as in f(1, a=2) for a first
      // parameter a.
      if (values[i]) raise(PyExc_TypeError, qualname + "() got multiple values for argument '" + params[i].name + "'");
      values[i] = py::reinterpret_borrow<py::object>(value);
    }
    // Both variable parameters are set before the loop below looks for absent values, so neither
    // is ever reported as missing.
    if (var_keyword >= 0) values[var_keyword] = std::move(extra);
    std::vector<std::string> absent_positional, absent_keyword;
    for (size_t i = 0; i < params.size(); ++i) {
      if (values[i]) continue;
      // The default object itself is handed over, not a copy, so a mutable default is shared
      // between calls as in Python.
      if (params[i].default_value)
        values[i] = params[i].default_value;
      else
        (params[i].kind == ParamKind::KeywordOnly ? absent_keyword : absent_positional).push_back(params[i].name);
    }
    // Both lists are complete before anything is raised, so one error names all the absent
    // parameters of its kind; positional ones are reported first.
    if (!absent_positional.empty()) missing(absent_positional, "positional");
    if (!absent_keyword.empty()) missing(absent_keyword, "keyword-only");
    return Args(std::move(values));
  }
};

// The Python object: a vectorcall entry, an instance dict for what
// introspection reads, weak references (LangChain keeps some), the C++ part.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  // Owned by this object and deleted in dealloc_function; a raw pointer, because the memory comes
  // from the collector's allocator and no constructor runs on it.
  Function* function;
};

// Casts without a check: the caller must already know that self is a function object, as
// set_qualname() makes sure through is_function().
Function& function_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->function; }

PyObject* call_function(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    Function& f = function_of(self);
    // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf; used raw, the count
    // would be far too large.
    Args bound = f.bind(args, PyVectorcall_NARGS(nargsf), kwnames);
    // The start closures move the values out of `bound`, so it must not be read after this. They
    // also get self, which becomes the origin of the object they return.
    py::object result = f.start ? f.start(self, bound) : f.plain(bound);
    return result.release().ptr();
  });
}

// What `types.FunctionType` reports, so `inspect.isfunction` and pydantic
// take it for one. Overriding `__class__` has to happen in the type itself:
// it is a data descriptor of object.
PyObject* function_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }

// Bound like a function: a method for an instance, itself for the class.
PyObject* bind_function(PyObject* self, PyObject* obj, PyObject*) {
  // A null obj means the lookup went through the class, as in Cls.method, and gives the function
  // unbound.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  // Reads the name on the C++ side, so assigning __qualname__ from Python does not show here;
  // set_qualname() changes both.
  return PyUnicode_FromFormat("<function %U at %p>", function_of(self).py_qualname.ptr(), self);
}

// Copies of a function are the function, as for Python's; pickling names it.
PyObject* copy_function(PyObject* self, PyObject*) { return Py_NewRef(self); }
// pickle takes a string from __reduce__ as a global name in the object's module, so the function
// has to be reachable there under its qualified name.
PyObject* reduce_function(PyObject* self, PyObject*) { return Py_NewRef(function_of(self).py_qualname.ptr()); }

int traverse_function(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, which the collector has to be told
  // about.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

int clear_function(PyObject* self) {
  // Only the dict goes. The C++ part stays until deallocation, so a call made while a cycle is
  // being broken still finds its Function.
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

void dealloc_function(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by the releases below cannot traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete std::exchange(f->function, nullptr);
  // The type is read before the memory is freed and released after it: tp_free is reached through
  // the type, and this may be the last reference to it.
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* new_function_type() {
  // These tables are static because the finished type goes on pointing into them.
  static PyGetSetDef getset[] = {
      {"__class__", function_class, nullptr, nullptr, nullptr},
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // A type made from a spec learns from these specially named members where its instances keep
  // their dict, weak references and vectorcall pointer.
  static PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  static PyMethodDef methods[] = {
      {"__copy__", copy_function, METH_NOARGS, nullptr},
      {"__deepcopy__", copy_function, METH_O, nullptr},
      {"__reduce__", reduce_function, METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(bind_function)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse_function)},
      {Py_tp_clear, reinterpret_cast<void*>(clear_function)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_function)},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // Py_TPFLAGS_METHOD_DESCRIPTOR: `obj.method(...)` may call it with obj
  // first instead of making a bound method, as for Python functions.
  static PyType_Spec spec = {
      "corvane._function", sizeof(FunctionObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

// One function type per extension, made on first use and kept for the
// process: a module imported again after a failed import reuses it.
PyTypeObject* function_type() {
  // A plain function-local static could deadlock, with one thread holding the GIL while waiting
  // for the initialiser and the other running it while waiting for the GIL. This helper avoids
  // that and never destroys the stored object.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return reinterpret_cast<PyTypeObject*>(
      storage
          .call_once_and_store_result(
              [] { return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(new_function_type())); })
          .get_stored()
          .ptr());
}

// Takes the names as they are at the time of the call: set_qualname() puts a new string in the
// Function, so objects made earlier keep their old name.
Origin origin_of(py::handle self) {
  Function& f = function_of(self.ptr());
  return Origin{py::reinterpret_borrow<py::object>(self), f.py_name, f.py_qualname};
}

py::object parameter_kind(py::handle parameter_class, ParamKind kind) {
  switch (kind) {
    case ParamKind::PositionalOrKeyword:
      return parameter_class.attr("POSITIONAL_OR_KEYWORD");
    case ParamKind::KeywordOnly:
      return parameter_class.attr("KEYWORD_ONLY");
    case ParamKind::VarPositional:
      return parameter_class.attr("VAR_POSITIONAL");
    case ParamKind::VarKeyword:
      break;
  }
  return parameter_class.attr("VAR_KEYWORD");
}

// Everything that introspection reads, made once with the function: the
// attributes of its instance dict, where callers may also replace them.
py::dict describe(Function& f, FunctionKind kind, py::handle module, const py::object& doc,
                  const std::string& returns) {
  py::module_ inspect = py::module_::import("inspect");
  py::module_ types = py::module_::import("types");
  py::object parameter_class = inspect.attr("Parameter");
  py::object empty = inspect.attr("Parameter").attr("empty");
  py::list parameters;
  py::list positional_defaults;
  py::dict keyword_defaults;
  py::dict annotations;
  py::list varnames;
  int flags = kOptimized | kNewLocals;
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    // Empty annotation text and a null default both turn into inspect's own `empty` marker; None
    // would read as a real annotation or default.
    py::object annotation = p.annotation.empty() ? empty : py::str(p.annotation);
    py::object default_value = p.default_value ? p.default_value : empty;
    parameters.append(parameter_class(p.name, parameter_kind(parameter_class, p.kind),
                                      py::arg("default") = default_value, py::arg("annotation") = annotation));
    if (!p.annotation.empty()) annotations[py::str(p.name)] = py::str(p.annotation);
    py::str key(p.name);
    // Names written in Python calls are interned as well, which is why the pointer pass in
    // keyword_slot() usually hits. keys must stay parallel to params, so an entry is added for
    // every kind of parameter.
    PyUnicode_InternInPlace(&key.ptr());
    f.keys.push_back(key);
    varnames.append(key);
    switch (p.kind) {
      case ParamKind::PositionalOrKeyword:
        // f.positional counts the positional parameters so far and must equal the index of the
        // next one. For a keyword-only parameter at index 1 followed by a positional one at 2, the
        // count is still 1, and the definition is refused.
        if (f.positional != i) raise(PyExc_SystemError, f.qualname + ": positional parameters must come first");
        ++f.positional;
        if (p.default_value) positional_defaults.append(p.default_value);
        break;
      case ParamKind::KeywordOnly:
        if (p.default_value) keyword_defaults[py::str(p.name)] = p.default_value;
        break;
      case ParamKind::VarPositional:
        f.var_positional = static_cast<int>(i);
        flags |= kVarArgs;
        break;
      case ParamKind::VarKeyword:
        f.var_keyword = static_cast<int>(i);
        flags |= kVarKeywords;
        break;
    }
  }
  py::object return_annotation = empty;
  if (!returns.empty()) {
    return_annotation = py::str(returns);
    annotations["return"] = return_annotation;
  }
  // Signature checks the list itself and raises for duplicate names, kinds out of order or a
  // required positional parameter after one with a default, so such a definition fails here and
  // not at a call.
  py::object signature = inspect.attr("Signature")(parameters, py::arg("return_annotation") = return_annotation);
  switch (kind) {
    case FunctionKind::Coroutine:
      flags |= kCoroutine;
      break;
    case FunctionKind::AsyncGenerator:
      flags |= kAsyncGenerator;
      break;
    case FunctionKind::Generator:
      flags |= kGenerator;
      break;
    case FunctionKind::Plain:
      break;
  }
  // For (a, b=1, *args, c), co_argcount is 2, co_kwonlyargcount is 1 and co_nlocals is 4: the
  // variable parameters count only among the locals and show in co_flags.
  size_t kwonly_count = 0;
  for (auto& p : f.params) kwonly_count += p.kind == ParamKind::KeywordOnly;
  py::object module_name = module.attr("__name__");
  py::object code = types.attr("SimpleNamespace")(
      py::arg("co_flags") = flags, py::arg("co_name") = f.name, py::arg("co_qualname") = f.qualname,
      py::arg("co_argcount") = f.positional, py::arg("co_posonlyargcount") = 0,
      py::arg("co_kwonlyargcount") = kwonly_count, py::arg("co_varnames") = py::tuple(varnames),
      py::arg("co_nlocals") = f.params.size(), py::arg("co_filename") = "<" + std::string(py::str(module_name)) + ">",
      py::arg("co_firstlineno") = 0);

  py::dict attributes;
  attributes["__name__"] = f.py_name;
  attributes["__qualname__"] = f.py_qualname;
  attributes["__module__"] = module_name;
  attributes["__doc__"] = doc;
  // The module's live dict, not a copy. Annotations are kept as strings, and typing.get_type_hints
  // looks their names up here.
  attributes["__globals__"] = module.attr("__dict__");
  attributes["__signature__"] = signature;
  attributes["__code__"] = code;
  // As in Python, the tuple holds just the defaults, matched to the last positional parameters:
  // (a, b=1, c=2) gives (1, 2). Without any, the attribute is None, not an empty tuple.
  attributes["__defaults__"] = positional_defaults.empty() ? py::object(py::none())
                                                           : py::object(py::tuple(positional_defaults));
  attributes["__kwdefaults__"] = keyword_defaults.empty() ? py::object(py::none()) : py::object(keyword_defaults);
  attributes["__annotations__"] = annotations;
  return attributes;
}

}  // namespace

// The qualified name starts out equal to the name. `name` is copied first and moved from second,
// which relies on name_ being declared before qualname_ in the class.
Def::Def(const py::module_& owner, std::string name) : owner_(owner), name_(name), qualname_(std::move(name)) {}
Def& Def::qualname(std::string qualname) {
  qualname_ = std::move(qualname);
  return *this;
}
Def& Def::doc(std::string doc) {
  doc_ = std::move(doc);
  // Keeps an empty docstring apart from none at all, which make() turns into None.
  has_doc_ = true;
  return *this;
}
Def& Def::params(std::vector<Param> params) {
  params_ = std::move(params);
  return *this;
}
Def& Def::returns(std::string annotation) {
  returns_ = std::move(annotation);
  return *this;
}
// Copies the Def's settings and leaves them in place. All that can fail in Python while describing
// the function happens before the object is allocated, when the unique_ptr still owns the C++
// part.
py::object Def::make(FunctionKind kind, Body plain, Start start) {
  auto f = std::make_unique<Function>();
  f->name = name_;
  f->qualname = qualname_;
  f->py_name = py::str(name_);
  f->py_qualname = py::str(qualname_);
  f->params = params_;
  f->plain = std::move(plain);
  f->start = std::move(start);
  py::dict attributes = describe(*f, kind, owner_, has_doc_ ? py::object(py::str(doc_)) : py::object(py::none()),
                                 returns_);
  auto* object = PyObject_GC_New(FunctionObject, function_type());
  if (!object) throw py::error_already_set();
  // PyObject_GC_New leaves everything after the object header uninitialised, so all four fields
  // are set before the collector may see the object.
  object->vectorcall = call_function;
  object->dict = attributes.release().ptr();
  object->weakrefs = nullptr;
  object->function = f.release();
  PyObject_GC_Track(object);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

py::object Def::plain(Body body) { return make(FunctionKind::Plain, std::move(body), nullptr); }

py::object Def::coroutine(std::function<Task(Args)> body) {
  // The closure lives as long as the function and runs once per call, so `body` is called in place
  // while that call's arguments are moved into it.
  return make(FunctionKind::Coroutine, nullptr, [body = std::move(body)](py::handle self, Args& a) {
    return make_coroutine(body(std::move(a)), origin_of(self));
  });
}

py::object Def::async_generator(std::function<AsyncGen(Args)> body) {
  return make(FunctionKind::AsyncGenerator, nullptr, [body = std::move(body)](py::handle self, Args& a) {
    return make_async_generator(body(std::move(a)), origin_of(self));
  });
}

py::object Def::generator(std::function<Gen(Args)> body) {
  return make(FunctionKind::Generator, nullptr, [body = std::move(body)](py::handle self, Args& a) {
    return make_generator(body(std::move(a)), origin_of(self));
  });
}

// An exact comparison is enough, because the type is made without Py_TPFLAGS_BASETYPE and cannot
// be subclassed.
bool is_function(py::handle object) { return Py_TYPE(object.ptr()) == function_type(); }

void set_qualname(py::handle function, const std::string& qualname) {
  if (!is_function(function)) raise(PyExc_TypeError, "set_qualname: not a corvane function");
  Function& f = function_of(function.ptr());
  // The name is kept in several places: the C++ string serves the argument errors, py_qualname
  // serves repr, pickling and new origins, and the dict and code object serve introspection.
  f.qualname = qualname;
  f.py_qualname = py::str(qualname);
  function.attr("__qualname__") = f.py_qualname;
  // __code__ sits in the instance dict, where callers can delete it or set it to None, so its
  // absence is accepted.
  py::object code = py::getattr(function, "__code__", py::none());
  if (!code.is_none()) code.attr("co_qualname") = f.py_qualname;
}

void register_function_type(py::module_& m) {
  publish(m, "_function", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(function_type())));
}

}  // namespace corvane
