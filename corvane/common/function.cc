#include "common/function.h"

#include <cstdio>

#include "common/errors.h"

namespace corvane {

Param arg(std::string name, std::string annotation) {
  return Param{std::move(name), std::move(annotation), py::object(), ParamKind::PositionalOrKeyword};
}
Param arg(std::string name, std::string annotation, py::object default_value) {
  return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::PositionalOrKeyword};
}
Param kwonly(std::string name, std::string annotation, py::object default_value) {
  return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::KeywordOnly};
}
Param varargs(std::string name) { return Param{std::move(name), {}, py::object(), ParamKind::VarPositional}; }
Param varkw(std::string name) { return Param{std::move(name), {}, py::object(), ParamKind::VarKeyword}; }

namespace {

// Code flags of CPython's code objects, as inspect reads them.
constexpr int kOptimized = 0x1, kNewLocals = 0x2, kVarArgs = 0x4, kVarKeywords = 0x8;
constexpr int kGenerator = 0x20, kCoroutine = 0x80, kAsyncGenerator = 0x200;

// What a call needs; everything introspection reads lives in the instance dict.
struct Function {
  std::string name, qualname;
  std::vector<Param> params;
  Body body;
  size_t positional = 0;  // leading positional-or-keyword parameters
  int var_positional = -1, var_keyword = -1;
  py::object function_type, method_type;

  std::string plural(size_t n, const char* word) const {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  }

  [[noreturn]] void missing(const std::vector<std::string>& names, const char* what) const {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
      list += "'" + names[i] + "'";
    }
    raise(PyExc_TypeError, qualname + "() missing " + std::to_string(names.size()) + " required " + what +
                               (names.size() == 1 ? " argument: " : " arguments: ") + list);
  }

  [[noreturn]] void too_many(size_t given) const {
    size_t required = 0;
    for (size_t i = 0; i < positional; ++i)
      if (!params[i].default_value) ++required;
    std::string takes = required == positional ? std::to_string(positional)
                                               : "from " + std::to_string(required) + " to " + std::to_string(positional);
    raise(PyExc_TypeError, qualname + "() takes " + takes + " positional argument" + (positional == 1 ? "" : "s") +
                               " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }

  py::object call(py::args args, py::kwargs kwargs) {
    std::vector<py::object> values(params.size());
    size_t given = args.size();
    if (given > positional && var_positional < 0) too_many(given);
    for (size_t i = 0; i < std::min(given, positional); ++i) values[i] = args[i];
    if (var_positional >= 0) {
      py::tuple rest(given > positional ? given - positional : 0);
      for (size_t i = positional; i < given; ++i) rest[i - positional] = args[i];
      values[var_positional] = std::move(rest);
    }
    py::dict extra;
    for (auto item : kwargs) {
      std::string key = py::str(item.first);
      size_t i = 0;
      for (; i < params.size(); ++i)
        if (params[i].name == key && (params[i].kind == ParamKind::PositionalOrKeyword ||
                                      params[i].kind == ParamKind::KeywordOnly))
          break;
      if (i == params.size()) {
        if (var_keyword < 0) raise(PyExc_TypeError, qualname + "() got an unexpected keyword argument '" + key + "'");
        extra[item.first] = item.second;
        continue;
      }
      if (values[i]) raise(PyExc_TypeError, qualname + "() got multiple values for argument '" + key + "'");
      values[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    if (var_keyword >= 0) values[var_keyword] = std::move(extra);
    std::vector<std::string> absent_positional, absent_keyword;
    for (size_t i = 0; i < params.size(); ++i) {
      if (values[i]) continue;
      if (params[i].default_value)
        values[i] = params[i].default_value;
      else
        (params[i].kind == ParamKind::KeywordOnly ? absent_keyword : absent_positional).push_back(params[i].name);
    }
    if (!absent_positional.empty()) missing(absent_positional, "positional");
    if (!absent_keyword.empty()) missing(absent_keyword, "keyword-only");
    Args bound(std::move(values));
    return body(bound);
  }
};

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
py::dict describe(Function& f, FunctionKind kind, py::handle module, const py::object& doc, const std::string& returns) {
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
    py::object annotation = p.annotation.empty() ? empty : py::str(p.annotation);
    py::object default_value = p.default_value ? p.default_value : empty;
    parameters.append(parameter_class(p.name, parameter_kind(parameter_class, p.kind),
                                      py::arg("default") = default_value, py::arg("annotation") = annotation));
    if (!p.annotation.empty()) annotations[py::str(p.name)] = py::str(p.annotation);
    varnames.append(py::str(p.name));
    switch (p.kind) {
      case ParamKind::PositionalOrKeyword:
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
  if (!returns.empty()) annotations["return"] = py::str(returns);
  py::object return_annotation = returns.empty() ? empty : py::str(returns);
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
  size_t kwonly_count = 0;
  for (auto& p : f.params) kwonly_count += p.kind == ParamKind::KeywordOnly;
  py::object module_name = module.attr("__name__");
  py::object code = types.attr("SimpleNamespace")(
      py::arg("co_flags") = flags, py::arg("co_name") = f.name, py::arg("co_qualname") = f.qualname,
      py::arg("co_argcount") = f.positional, py::arg("co_posonlyargcount") = 0,
      py::arg("co_kwonlyargcount") = kwonly_count, py::arg("co_varnames") = py::tuple(varnames),
      py::arg("co_nlocals") = f.params.size(), py::arg("co_filename") = "<" + std::string(py::str(module_name)) + ">",
      py::arg("co_firstlineno") = 0);
  f.function_type = types.attr("FunctionType");
  f.method_type = types.attr("MethodType");

  py::dict attributes;
  attributes["__name__"] = py::str(f.name);
  attributes["__qualname__"] = py::str(f.qualname);
  attributes["__module__"] = module_name;
  attributes["__doc__"] = doc;
  attributes["__globals__"] = module.attr("__dict__");
  attributes["__signature__"] = signature;
  attributes["__code__"] = code;
  attributes["__defaults__"] =
      positional_defaults.empty() ? py::object(py::none()) : py::object(py::tuple(positional_defaults));
  attributes["__kwdefaults__"] = keyword_defaults.empty() ? py::object(py::none()) : py::object(keyword_defaults);
  attributes["__annotations__"] = annotations;
  return attributes;
}

}  // namespace

Def::Def(const py::module_& owner, std::string name) : owner_(owner), name_(name), qualname_(std::move(name)) {}
Def& Def::qualname(std::string qualname) {
  qualname_ = std::move(qualname);
  return *this;
}
Def& Def::doc(std::string doc) {
  doc_ = std::move(doc);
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

py::object Def::make(FunctionKind kind, Body body) {
  Function f;
  f.name = name_;
  f.qualname = qualname_;
  f.params = params_;
  f.body = std::move(body);
  py::dict attributes = describe(f, kind, owner_, has_doc_ ? py::object(py::str(doc_)) : py::object(py::none()), returns_);
  py::object function = py::cast(std::move(f));
  function.attr("__dict__").attr("update")(attributes);
  return function;
}

py::object Def::plain(Body body) { return make(FunctionKind::Plain, std::move(body)); }

py::object Def::coroutine(std::function<Task(Args)> body) {
  std::string name = name_, qualname = qualname_;
  return make(FunctionKind::Coroutine,
              [body = std::move(body), name, qualname](Args& a) { return make_coroutine(body(std::move(a)), name, qualname); });
}

py::object Def::async_generator(std::function<AsyncGen(Args)> body) {
  std::string name = name_, qualname = qualname_;
  return make(FunctionKind::AsyncGenerator, [body = std::move(body), name, qualname](Args& a) {
    return make_async_generator(body(std::move(a)), name, qualname);
  });
}

py::object Def::generator(std::function<Gen(Args)> body) {
  std::string name = name_, qualname = qualname_;
  return make(FunctionKind::Generator,
              [body = std::move(body), name, qualname](Args& a) { return make_generator(body(std::move(a)), name, qualname); });
}

void register_function_type(py::module_& m) {
  py::class_<Function> cls(m, "_function", py::module_local(), py::dynamic_attr());
  // `__class__` is a data descriptor of object, so it has to be overridden in
  // the type's own dict; setattr on the type would try to change its class.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object property = py::module_::import("builtins").attr("property");
  py::cpp_function class_getter([](py::handle self) { return self.cast<Function&>().function_type; });
  if (PyDict_SetItemString(type->tp_dict, "__class__", property(class_getter).ptr()) < 0) throw py::error_already_set();
  PyType_Modified(type);
  cls
      .def("__call__", &Function::call)
      .def(
          "__get__",
          [](py::object self, py::object obj, py::object) -> py::object {
            if (obj.is_none()) return self;
            return self.cast<Function&>().method_type(self, obj);
          },
          py::arg("obj"), py::arg("type") = py::none())
      .def("__copy__", [](py::object self) { return self; })
      .def("__deepcopy__", [](py::object self, py::object) { return self; })
      .def("__reduce__", [](Function& f) { return f.qualname; })
      .def("__repr__", [](py::object self) -> std::string {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(self.ptr()));
        return "<function " + self.cast<Function&>().qualname + " at " + address + ">";
      });
}

}  // namespace corvane
