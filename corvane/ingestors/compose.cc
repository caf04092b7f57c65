// The published runnables: one chain per configured loader behind a router,
// the external parser beside it, and the metadata stage after both.
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// A projection of the request: KeyError when `key` is absent.
py::object projection(py::module_& m, const char* key) {
  py::str k(key);
  return Def(m, key).params({arg("x")}).plain([k](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return x[k];
  });
}

// The loading step of the chain registered under `display_name`. `loader`
// is read at each call, as a module global.
py::object loading_step(py::module_& m, const Ref<State>& s, const ChainKit& kit, py::handle display_name) {
  py::object name = py::reinterpret_borrow<py::object>(display_name);
  return kit.lambda(Def(m, "load").params({arg("x")}).plain([s, name](Args& a) {
    auto [x] = a.take<1>();
    return s->loader_fn()(x, name);
  }));
}

}  // namespace

void compose(py::module_& m, const Ref<State>& s) {
  ChainKit kit(m);
  py::object loader_config = m.attr("loader_config");
  needs_configuration(m, "configurables.loaders", [&] {
    publish(m, "loader_name_configurables",
            name_alternatives(kit, loader_config, "loader_name", "document loader name"));
    publish(m, "loader_chains",
            build_chains(
                kit, loader_config, [&](py::handle name) { return loading_step(m, s, kit, name); },
                py::make_tuple(m.attr("LoaderInputModel"), m.attr("Document"))));
  });
  py::object post_processes = publish(m, "post_processes", kit.lambda(m.attr("insert_metadata")));
  py::object external = publish(m, "external_loader_processes", kit.lambda(m.attr("call_api")));
  py::dict inputs;
  inputs["file_path"] = projection(m, "file_path");
  inputs["urls"] = projection(m, "urls");
  publish(m, "inputs", inputs);

  py::object router_chain = publish(m, "loader_router_chain",
                                    py::object(m.attr("loader_name_configurables")) |
                                        route_stage(kit, m.attr("route")) | kit.router(m.attr("loader_chains")));
  py::object input_type = m.attr("LoaderInputModel"), output_type = m.attr("LoaderOutputModel");
  py::object external_chain = publish(m, "external_loader_chain",
                                      with_types(kit.parallel(inputs) | external, input_type, output_type));
  py::object check = publish(m, "loader_type_check",
                             kit.branch(py::make_tuple(m.attr("check_loader_type"), external_chain), router_chain));
  publish(m, "document_loader", with_types(kit.parallel(inputs) | check | post_processes, input_type, output_type));
}

}  // namespace corvane::ingestors
