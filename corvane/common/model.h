// Genuine LangChain/pydantic classes with methods written in C++.
//
// The class is made the way a class statement makes it: a namespace with
// __module__, __qualname__, __annotations__ (the annotation texts), the field
// defaults and the methods, handed to the base's metaclass (pydantic's
// ModelMetaclass). pydantic resolves the annotation texts against the owning
// module's globals, so a module publishes the names its texts use (Optional,
// Dict, RunnableConfig, ...) before it makes its classes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/py.h"

namespace corvane {

struct Field {
  std::string name;
  std::string annotation;
  py::object default_value;
};

struct ClassSpec {
  std::string name;
  py::object base;
  std::vector<Field> fields;
  // Made with Def; qualified by the class here. An `__init__` among them
  // replaces pydantic's validating constructor.
  std::vector<std::pair<std::string, py::object>> methods;
};

py::object make_model_class(py::module_& m, ClassSpec spec);

// A plain class made as a class statement makes it: `members` (its methods,
// made with Def) with __module__ the module's name, __qualname__ `name` and
// __doc__ `doc`, handed to type() over `base` (object when none is given).
// type() defers to the base's own metaclass, as a class statement would.
py::object plain_class(const py::module_& m, py::str name, py::handle doc, py::dict members,
                       py::handle base = py::handle());

}  // namespace corvane
