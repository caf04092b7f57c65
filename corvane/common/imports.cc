#include "common/imports.h"

namespace corvane {

py::module_ import(const char* module) { return py::module_::import(module); }

py::object import_attr(const char* module, const char* attr) { return import(module).attr(attr); }

py::module_ import_relative(const py::module_& self, const char* name) {
  std::string own = py::str(self.attr("__name__"));
  auto dot = own.rfind('.');
  std::string package = dot == std::string::npos ? own : own.substr(0, dot);
  return py::module_::import((package + "." + name).c_str());
}

py::object publish(py::module_& m, const char* name, py::object value) {
  m.attr(name) = value;
  return value;
}

}  // namespace corvane
