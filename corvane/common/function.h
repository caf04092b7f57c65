// C++ functions that look like Python functions.
//
// LangChain and `inspect` decide how to call a callable by looking at it:
// RunnableLambda wants a coroutine function for ainvoke, RunnableGenerator an
// (async) generator function, accepts_config a parameter named `config`.
// A Function therefore carries a name, a qualified name, a module, an
// `inspect.Signature` with the parameter names, defaults and annotation texts
// we give it, and code flags that say which of the four kinds it is. It
// reports `types.FunctionType` as its `__class__`, which is what
// `inspect.isfunction` (and so iscoroutinefunction, isasyncgenfunction,
// isgeneratorfunction) and pydantic's class namespace inspection test.
// Its `__get__` binds it like a function, so it serves as a method too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/coro.h"
#include "common/py.h"

namespace corvane {

enum class ParamKind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

struct Param {
  std::string name;
  std::string annotation;      // annotation text; empty for none
  py::object default_value;    // null handle: required
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

// Parameter spellings: arg("x"), arg("x", "Dict"), arg("x", "Dict", py::none()),
// kwonly(...), varargs("args"), varkw("kwargs").
Param arg(std::string name, std::string annotation = {});
Param arg(std::string name, std::string annotation, py::object default_value);
Param kwonly(std::string name, std::string annotation, py::object default_value);
Param varargs(std::string name);
Param varkw(std::string name);

// Bound arguments, one slot per parameter in declaration order (a tuple for
// *args, a dict for **kwargs).
class Args {
 public:
  explicit Args(std::vector<py::object> values) : values_(std::move(values)) {}
  py::object& operator[](size_t i) { return values_[i]; }
  const py::object& operator[](size_t i) const { return values_[i]; }
  size_t size() const { return values_.size(); }

 private:
  std::vector<py::object> values_;
};

enum class FunctionKind { Plain, Coroutine, AsyncGenerator, Generator };

using Body = std::function<py::object(Args&)>;

// Describe and create one function. Bodies of the coroutine kinds must not
// capture references: they outlive the call that started them.
class Def {
 public:
  Def(const py::module_& owner, std::string name);
  Def& qualname(std::string qualname);  // "Class.method" for methods
  Def& doc(std::string doc);
  Def& params(std::vector<Param> params);
  Def& returns(std::string annotation);

  py::object plain(Body body);
  py::object coroutine(std::function<Task(Args)> body);
  py::object async_generator(std::function<AsyncGen(Args)> body);
  py::object generator(std::function<Gen(Args)> body);

 private:
  py::object make(FunctionKind kind, Body body);

  py::module_ owner_;
  std::string name_, qualname_, doc_, returns_;
  bool has_doc_ = false;
  std::vector<Param> params_;
};

// Register the function type in `m` (module-local).
void register_function_type(py::module_& m);

}  // namespace corvane
