// load_config / reload_config: a consuming module's settings from the host's
// "configurables" section, and one configurable runnable per configured item.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

bool is_text(py::handle value, const char* text) {
  if (!PyUnicode_Check(value.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0 && !PyErr_Occurred();
}

// One runnable for one config_item. Keys are read in a fixed order so that
// the first missing one is the one reported.
py::object build_one(py::handle item) {
  Bindings& b = bindings();
  py::object type = item[py::str("type")];
  bool single = is_text(type, "single-option");
  bool multiple = !single && is_text(type, "multiple-option");
  bool value = !single && !multiple && is_text(type, "value");
  if (!single && !multiple && !value) {
    // Skipping it would leave its id unset and fail much later, far from the
    // configuration that caused it.
    application_error("wrong type: ", type);
  }
  py::object name = item[py::str("name")];
  py::object id = item[py::str("id")];
  py::object default_value = item[py::str("default")];
  if (value) {
    py::object description = item.attr("get")("description", py::none());
    py::object cast = lookup_type(item[py::str("cast_fn")]);
    return b.create_config_runnable(name, id, default_value, description, cast);
  }
  py::object options = item[py::str("options")];
  py::object description = item[py::str("description")];
  py::object cast = lookup_type(item[py::str("cast_fn")]);
  py::object factory = single ? b.create_single_config_runnable : b.create_multi_config_runnable;
  return factory(name, id, default_value, options, description, cast);
}

py::object or_empty_list(py::handle settings, const char* key) {
  py::object value = settings.attr("get")(key);
  if (truthy(value)) return value;
  return py::list();
}

}  // namespace

py::dict build_config_runnables(py::handle configurables) {
  py::dict runnables;
  for (py::handle item : configurables) {
    if (!truthy(item)) continue;
    py::object runnable = build_one(item);
    runnables[item[py::str("id")]] = runnable;
  }
  return runnables;
}

void define_loader(py::module_& m) {
  py::object get_configs = m.attr("get_configs");
  publish(m, "load_config",
          Def(m, "load_config").params({arg("module")}).plain([get_configs](Args& a) -> py::object {
            py::object settings = get_configs("configurables").attr("get")(a[0]);
            if (settings.is_none()) return py::make_tuple(py::list(), py::list(), py::list(), py::dict());
            py::object variables = or_empty_list(settings, "variables");
            py::object configurables = or_empty_list(settings, "configurables");
            py::object mappings = or_empty_list(settings, "mappings");
            py::dict runnables = build_config_runnables(configurables);
            return py::make_tuple(variables, configurables, mappings, runnables);
          }));
  publish(m, "reload_config",
          Def(m, "reload_config").params({arg("configurables")}).plain([](Args& a) -> py::object {
            return build_config_runnables(a[0]);
          }));
}

}  // namespace corvane::slotsmith
