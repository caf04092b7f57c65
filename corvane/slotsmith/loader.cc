// load_config / reload_config: a consuming module's settings from the host's
// "configurables" section, and one configurable runnable per configured item.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

// One runnable for one config_item. Keys are read in a fixed order so that
// the first missing one is the one reported.
py::object build_one(const State& s, py::handle item) {
  py::object type = item[s.type];
  bool single = is_text(type, "single-option");
  bool multiple = !single && is_text(type, "multiple-option");
  bool value = !single && !multiple && is_text(type, "value");
  if (!single && !multiple && !value) {
    // Skipping it would leave its id unset and fail much later, far from the
    // configuration that caused it.
    application_error(s, "wrong type: ", type);
  }
  py::object name = item[s.name];
  py::object id = item[s.id];
  py::object default_value = item[s.default_];
  if (value) {
    py::object description = get(item, s.description);
    py::object cast = lookup_type(s, item[s.cast_fn]);
    return s.create_config_runnable(name, id, default_value, description, cast);
  }
  py::object options = item[s.options];
  py::object description = item[s.description];
  py::object cast = lookup_type(s, item[s.cast_fn]);
  const py::object& factory = single ? s.create_single_config_runnable : s.create_multi_config_runnable;
  return factory(name, id, default_value, options, description, cast);
}

py::object or_empty_list(py::handle settings, py::handle key) {
  py::object value = get(settings, key);
  if (truthy(value)) return value;
  return py::list();
}

}  // namespace

py::dict build_config_runnables(const State& s, py::handle configurables) {
  py::dict runnables;
  for (py::handle item : configurables) {
    if (!truthy(item)) continue;
    py::object runnable = build_one(s, item);
    set_item(runnables, item[s.id], runnable);
  }
  return runnables;
}

void define_loader(py::module_& m, const Ref<State>& state) {
  // Read per call, as the configuration is: a host (or a test) that replaces
  // the module's get_configs is heard.
  Global get_configs(m, "get_configs");
  publish(m, "load_config",
          Def(m, "load_config").params({arg("module")}).plain([state, get_configs](Args& a) -> py::object {
            auto [module] = a.take<1>();
            const State& s = *state;
            py::object settings = get(get_configs()("configurables"), module);
            if (settings.is_none()) return py::make_tuple(py::list(), py::list(), py::list(), py::dict());
            py::object variables = or_empty_list(settings, s.variables);
            py::object configurables = or_empty_list(settings, s.configurables);
            py::object mappings = or_empty_list(settings, s.mappings);
            py::dict runnables = build_config_runnables(s, configurables);
            return py::make_tuple(variables, configurables, mappings, runnables);
          }));
  publish(m, "reload_config",
          Def(m, "reload_config").params({arg("configurables")}).plain([state](Args& a) -> py::object {
            auto [configurables] = a.take<1>();
            return build_config_runnables(*state, configurables);
          }));
}

}  // namespace corvane::slotsmith
