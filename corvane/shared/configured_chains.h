// Chains built from a configuration of named variants, each with a list of
// configuration items (`config_item`): the loaders of corvane.ingestors and
// the splitters of corvane.splitters.
//
// Per variant, every true item becomes an assign stage that adds the item's
// value, chosen per call through the run configuration's `configurable`
// entry under the item's name; the stages run in list order ahead of the
// variant's final step. A configurable alternative names the variant of a
// call ("auto" lets the module's route decide) and a router runs it.
//
// The module calls bind_chain_kit beside its own import table before it
// makes a ChainKit.
#pragma once

#include <functional>

#include "common/imports.h"
#include "common/py.h"

namespace corvane {

// Binds the names read here (the host's configuration reader, the runnable
// classes, the three factories of corvane.values) as module globals, and
// publishes the module's `cast_fn_table`.
void bind_chain_kit(py::module_& m);

struct ChainKit {
  explicit ChainKit(const py::module_& m);

  py::module_ module;  // owner of the functions made here
  py::object passthrough, lambda, sequence, parallel, router, branch, configurable_field;
  py::object value_factory, single_factory, multi_factory;
  py::dict cast_fns;  // the module's cast_fn_table
};

// The `section` entry ("loaders") of the "configurables" configuration
// section; KeyError naming it when it is missing or None. Fetched afresh on
// each call, as the host may replace the configuration between reads.
py::object configured_section(const py::module_& m, const char* section);
// The host's Parameters over the entry `key` of a section fetched once with
// configured_section (a module reading several keys fetches it once).
py::object entry_setting(const py::module_& m, py::handle entry, const char* key);

// A configurable alternative over the variant names of `settings` (the
// host's Parameters: keys() in configuration order): each sets `key` to its
// name; the default, "auto", sets `key` to "auto".
py::object name_alternatives(const ChainKit& kit, py::handle settings, const char* key, const char* description);

// One chain per variant name of `settings`, in keys() order: the variant's
// item stages, then `final_step(name)`. A variant without item stages is the
// final step alone, declared with `bare_types` (input_type, output_type).
py::dict build_chains(const ChainKit& kit, py::handle settings,
                      const std::function<py::object(py::handle name)>& final_step, py::handle bare_types);

// {"key": route, "input": a passthrough}: the route key beside the mapping.
py::object route_stage(const ChainKit& kit, py::handle route);

// Whether the run configuration sends a call to the external service: its
// setting `type_key` (the loader or splitter type) is the text "external".
bool external_type(py::handle config, py::handle configurable_key, py::handle type_key);

}  // namespace corvane
