/*
 * Turns configuration sections into LangChain runnables. Each variant of a section becomes a chain
 * that adds its configured items to the input one after another and ends in a final step supplied
 * by the caller. bind_chain_kit must run on a module first, because ChainKit only collects the
 * names it put there. build_chains then makes the chains by variant name, name_alternatives makes
 * the stage that writes the chosen variant name into the input, and route_stage brings a route and
 * the input into the shape a router takes.
 */
#include "shared/configured_chains.h"

#include "common/errors.h"
#include "common/function.h"
#include "common/helpers.h"
#include "common/text.h"

namespace corvane {

namespace {

// ChainKit, configured_section and entry_setting read these names from the module, so an entry
// removed here makes them fail with an attribute error.
const Import kChainImports[] = {
    {"get_configs", "configs", "get_configs", AtImport},
    {"Parameters", "configs", "Parameters", AtImport},
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"RunnableSequence", "langchain_core.runnables", "RunnableSequence", AtImport},
    {"RunnableParallel", "langchain_core.runnables", "RunnableParallel", AtImport},
    {"RouterRunnable", "langchain_core.runnables", "RouterRunnable", AtImport},
    {"RunnableBranch", "langchain_core.runnables", "RunnableBranch", AtImport},
    {"ConfigurableField", "langchain_core.runnables", "ConfigurableField", AtImport},
    {"create_config_runnable", ".values", "create_config_runnable", AtImport},
    {"create_single_config_runnable", ".values", "create_single_config_runnable", AtImport},
    {"create_multi_config_runnable", ".values", "create_multi_config_runnable", AtImport},
};

// The conversions a configuration may name as an item's `cast_fn`. Names
// only: configuration text is never evaluated.
py::dict make_cast_fn_table() {
  // The table holds the Python callables themselves, so an item with cast_fn "int" gets the
  // builtin int.
  py::module_ builtins = py::module_::import("builtins");
  py::dict table;
  for (const char* name : {"str", "int", "float", "dict"}) table[name] = builtins.attr(name);
  // Option values given as JSON texts, for multiple-option items whose
  // values must become mappings.
  table["json"] = py::module_::import("json").attr("loads");
  return table;
}

}  // namespace

void bind_chain_kit(py::module_& m) {
  bind_imports(m, kChainImports);
  publish(m, "cast_fn_table", make_cast_fn_table());
}

// The attributes are read once, at construction; replacing one on the module later does not reach
// a kit that already exists.
ChainKit::ChainKit(const py::module_& m)
    : module(m),
      passthrough(m.attr("RunnablePassthrough")),
      lambda(m.attr("RunnableLambda")),
      sequence(m.attr("RunnableSequence")),
      parallel(m.attr("RunnableParallel")),
      router(m.attr("RouterRunnable")),
      branch(m.attr("RunnableBranch")),
      configurable_field(m.attr("ConfigurableField")),
      value_factory(m.attr("create_config_runnable")),
      single_factory(m.attr("create_single_config_runnable")),
      multi_factory(m.attr("create_multi_config_runnable")),
      cast_fns(m.attr("cast_fn_table")) {}

py::object configured_section(const py::module_& m, const char* section) {
  // A section that is present but null is treated like a missing one and raises the same key
  // error.
  py::object entry = get(m.attr("get_configs")("configurables"), section);
  if (entry.is_none()) raise_key_error(py::str(section));
  return entry;
}

py::object entry_setting(const py::module_& m, py::handle entry, const char* key) {
  return m.attr("Parameters")(entry.attr("get")(key));
}

namespace {

// A function that ignores its input and returns `value`.
py::object constant(const ChainKit& kit, const char* name, py::object value) {
  // Each call returns the same object, whatever the argument.
  return Def(kit.module, name).params({arg("x")}).plain([value](Args&) { return value; });
}

// The names are copied into a list, so the loops over them do not depend on a live view of the
// settings.
py::object variant_names(py::handle settings) { return py::list(settings.attr("keys")()); }

py::object cast_fn(const ChainKit& kit, py::handle name) {
  // The text check comes first because an unhashable name, such as a list, would otherwise fail in
  // the lookup with a less helpful error. Text outside the table and non-text end in the same
  // ValueError.
  if (PyUnicode_Check(name.ptr())) {
    py::object found = find(kit.cast_fns, name);
    if (found) return found;
  }
  raise(PyExc_ValueError, "unknown cast_fn: " + text_of(py::repr(name)));
}

// The value runnable of one item, made by the factory its exact `type`
// names. Keys are read in a fixed order, so the first missing one is the one
// reported; the item's name is both its runnable's name and its
// configurable id, and its description is empty.
py::object item_runnable(const ChainKit& kit, py::handle item) {
  if (!PyDict_Check(item.ptr())) raise(PyExc_TypeError, "config item is not a mapping: " + text_of(py::repr(item)));
  py::object type = item["type"];
  bool single = is_text(type, "single-option");
  bool multiple = !single && is_text(type, "multiple-option");
  if (!single && !multiple && !is_text(type, "value")) raise(PyExc_ValueError, "wrong type: " + text_of(type));
  py::object name = item["name"];
  if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, "config item name is not text: " + text_of(py::repr(name)));
  py::object default_value = item["default"];
  py::str description("");
  // A plain value has no options, so that key is not read for it. For the two option types,
  // options is read before cast_fn: an item lacking both is reported for options.
  if (!single && !multiple)
    return kit.value_factory(name, name, default_value, description, cast_fn(kit, item["cast_fn"]));
  py::object options = item["options"];
  py::object cast = cast_fn(kit, item["cast_fn"]);
  return (single ? kit.single_factory : kit.multi_factory)(name, name, default_value, options, description, cast);
}

}  // namespace

py::object name_alternatives(const ChainKit& kit, py::handle settings, const char* key, const char* description) {
  py::str key_text(key);
  // This is the runnable used when nothing is chosen: it passes the input on with key set to
  // "auto".
  py::object by_default = assign_key(kit.passthrough, key_text, constant(kit, key, py::str("auto")));
  py::dict alternatives;
  // With variants "a" and "b", configuring the id key as "b" selects the runnable that sets key to
  // "b" in the input.
  for (py::handle name : variant_names(settings)) {
    py::object chosen = constant(kit, key, py::reinterpret_borrow<py::object>(name));
    set_item(alternatives, name, assign_key(kit.passthrough, key_text, chosen));
  }
  // default_key is a keyword of configurable_alternatives and shares this dict with the variant
  // names, so no variant may be called that.
  alternatives["default_key"] = py::str("auto");
  py::object which = kit.configurable_field(py::arg("id") = key_text, py::arg("description") = description);
  return call(by_default.attr("configurable_alternatives"), py::make_tuple(which), alternatives);
}

// final_step is called once per variant, after the variant's items have been read, and must return
// a runnable.
py::dict build_chains(const ChainKit& kit, py::handle settings,
                      const std::function<py::object(py::handle name)>& final_step, py::handle bare_types) {
  py::dict chains;
  for (py::handle name : variant_names(settings)) {
    py::object configs = settings.attr("get")(name)["configs"];
    if (!PyList_Check(configs.ptr()))
      raise(PyExc_TypeError, "configs of " + text_of(name) + " is not a list: " + text_of(py::repr(configs)));
    py::list stages;
    for (py::handle item : configs) {
      // Empty entries, such as a null or {} in the list, are skipped before the mapping check in
      // item_runnable would refuse them.
      if (!truthy(item)) continue;
      py::object value = item_runnable(kit, item);
      // assign keeps the input and adds the value under the item's name, so a later item can see
      // the values of earlier ones. An item that repeats a name replaces the earlier value.
      stages.append(assign_key(kit.passthrough, item["name"], value));
    }
    py::object last = final_step(name);
    py::object chain;
    // LangChain's RunnableSequence refuses fewer than two steps, hence the separate case for one
    // stage. With none, the final step stands alone and gets its input and output types from
    // entries 0 and 1 of bare_types, which are not read otherwise.
    if (stages.empty())
      chain = with_types(last, bare_types[py::int_(0)], bare_types[py::int_(1)]);
    else if (stages.size() == 1)
      chain = py::object(stages[0]) | last;
    else
      chain = call(kit.sequence, py::tuple(stages), py::dict()) | last;
    set_item(chains, name, chain);
  }
  return chains;
}

py::object route_stage(const ChainKit& kit, py::handle route) {
  py::dict entries;
  // Both entries run on the same input: key becomes the route's answer and input the unchanged
  // input, the two fields a LangChain router expects.
  entries["key"] = route;
  entries["input"] = kit.passthrough();
  return kit.parallel(entries);
}

bool external_type(py::handle config, py::handle configurable_key, py::handle type_key) {
  return is_text(configurable_setting(config, configurable_key, type_key), "external");
}

}  // namespace corvane
