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
//
// A call goes through the interpreter's vectorcall protocol straight into
// the argument binding below (no tuple, no dict, no dispatcher in between),
// so calling one costs about what calling a Python function does.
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

enum class FunctionKind { Plain, Coroutine, AsyncGenerator, Generator };

using Body = std::function<py::object(Args&)>;

// Describe and create one function.
//
// Lifetimes: a coroutine, generator or async-generator object keeps the
// function object that made it alive until its frame is gone, so a body may
// read its lambda's captures (held by copy, as with any lambda here) for as
// long as it runs. What a body captures by reference must outlive the
// function object itself; values it is called with live in its frame.
class Def {
 public:
  // How a coroutine kind starts: the body's frame wrapped in its Python
  // object, given the function object that is being called.
  using Start = std::function<py::object(py::handle function, Args&)>;

  Def(const py::module_& owner, std::string name);
  Def& qualname(std::string qualname);  // "Class.method" for methods
  Def& doc(std::string doc);
  Def& params(std::vector<Param> params);
  // The result's annotation text, as signature and `__annotations__` show it.
  Def& returns(std::string annotation);

  py::object plain(Body body);
  py::object coroutine(std::function<Task(Args)> body);
  py::object async_generator(std::function<AsyncGen(Args)> body);
  py::object generator(std::function<Gen(Args)> body);

 private:
  py::object make(FunctionKind kind, Body plain, Start start);

  py::module_ owner_;
  std::string name_, qualname_, doc_, returns_;
  bool has_doc_ = false;
  std::vector<Param> params_;
};

// Whether `object` is a function made by Def.
bool is_function(py::handle object);

// Give a function made by Def a new qualified name (what its errors, repr
// and `__qualname__` say).
void set_qualname(py::handle function, const std::string& qualname);

// Make the function type available in `m` (made once per extension).
void register_function_type(py::module_& m);

}  // namespace corvane
