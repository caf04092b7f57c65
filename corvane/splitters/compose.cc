// The published runnables: one chain per configured splitter behind a
// router, the external placeholder beside it.
#include "splitters/splitters.h"

namespace corvane::splitters {

namespace {

// The final step of the chain registered under `splitter`. The splitting
// function is read at each call, as a module global.
py::object split_step(py::module_& m, const Ref<State>& s, const ChainKit& kit, py::handle splitter) {
  // Takes a reference of its own, since the lambda below outlives this call and a bare handle
  // would not keep the name alive.
  py::object name = py::reinterpret_borrow<py::object>(splitter);
  return kit.lambda(Def(m, "split").params({arg("x")}).plain([s, name](Args& a) {
    auto [x] = a.take<1>();
    return s->splitter_class_def()(x, name);
  }));
}

}  // namespace

// Works from attributes of `m`, so define() has to publish the settings and define the splitting
// and metadata functions before calling this.
void compose(py::module_& m, const Ref<State>& s) {
  ChainKit kit(m);
  py::object settings = m.attr("default_splitter_config");
  py::object documents = m.attr("List")[m.attr("Document")];
  needs_configuration(m, "configurables.splitters", [&] {
    publish(m, "splitter_name_configurables",
            name_alternatives(kit, settings, "splitter_name", "document splitter name"));
    publish(m, "splitter_chains",
            build_chains(
                kit, settings, [&](py::handle name) { return split_step(m, s, kit, name); },
                py::make_tuple(documents, documents)));
  });
  py::dict chunks;
  chunks["docs"] = kit.router(m.attr("splitter_chains"));
  // Stages run left to right: the configurable splitter name, the routing stage, then the chosen
  // chain, whose result is put under "docs".
  py::object router_chain = publish(
      m, "splitter_router_chain",
      py::object(m.attr("splitter_name_configurables")) | route_stage(kit, m.attr("route")) | kit.parallel(chunks));
  py::object input_type = m.attr("SplitterInputModel"), output_type = m.attr("SplitterOutputModel");
  py::dict external;
  // Uses the same "docs" key as the router chain, so callers get one output shape whichever branch
  // runs.
  external["docs"] = publish(m, "external_splitter_processes", kit.lambda(m.attr("call_api")));
  py::object external_chain = publish(m, "external_splitter_chain",
                                      with_types(kit.parallel(external), input_type, output_type));
  // The external chain runs when check_splitter_type returns true for the input; the router chain
  // is the default for everything else.
  py::object check = publish(m, "splitter_type_check",
                             kit.branch(py::make_tuple(m.attr("check_splitter_type"), external_chain), router_chain));
  // Published on its own and not a stage of `splitter` below, so a caller who wants the chunk
  // metadata updated runs it on the chunks afterwards.
  publish(m, "post_processes", kit.lambda(m.attr("update_metadata")));
  publish(m, "splitter", with_types(check, input_type, output_type));
}

}  // namespace corvane::splitters
