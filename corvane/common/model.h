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
  std::vector<std::pair<std::string, py::object>> methods;  // made with Def; qualified by the class here
  // false: the constructor stores the given values as they are, without
  // validation (pydantic's model_construct), for fields that must accept
  // whatever a configuration hands over.
  bool validate_init = true;
};

py::object make_model_class(py::module_& m, ClassSpec spec);

}  // namespace corvane
