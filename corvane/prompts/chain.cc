// The steps around the router and the composition of `chain`.
#include "common/text.h"
#include "prompts/prompts.h"

namespace corvane::prompts {

void define_steps(py::module_& m) {
  prepare_router();
  py::object now = m.attr("datetime").attr("now");
  publish(m, "check_time_info",
          Def(m, "check_time_info").params({arg("x")}).plain([now, key = py::str("current_time_info")](Args& a) -> py::object {
            py::object current = a[0].attr("get")(key);
            if (!truthy(current)) a[0][key] = now().attr("strftime")("%Y-%m-%d, %H:%M:%S, %A");
            return a[0];
          }));

  py::object human = m.attr("HumanMessagePromptTemplate");
  py::object ai = m.attr("AIMessagePromptTemplate");
  py::object system = m.attr("SystemMessagePromptTemplate");
  publish(m, "promptMessage",
          Def(m, "promptMessage").params({arg("prompt"), arg("_msg_class")}).plain([=](Args& a) -> py::object {
            const std::pair<const char*, py::object> kinds[] = {
                {"HumanMessage", human}, {"AIMessage", ai}, {"SystemMessage", system}};
            for (const auto& [kind, cls] : kinds) {
              int equal = PyObject_RichCompareBool(a[1].ptr(), py::str(kind).ptr(), Py_EQ);
              if (equal < 0) throw py::error_already_set();
              if (equal) return cls(py::arg("prompt") = a[0]);
            }
            return py::none();
          }));

  py::dict ns = m.attr("__dict__");
  // Looked up here, not on the first call: that call may run on several
  // worker threads at once, and a lazy lookup there would hold a C++ static
  // guard while the interpreter could hand the GIL to a thread waiting on it.
  py::object copy = import_attr("copy", "copy");
  py::object route = Def(m, "prompt_route")
                         .params({arg("inputs"), arg("config")})
                         .plain([ns, copy](Args& a) -> py::object { return prompt_route(ns, copy, a[0], a[1]); });
  publish(m, "prompt_route", m.attr("chain_decorator")(route));
}

void compose_chain(py::module_& m) {
  py::object passthrough = m.attr("RunnablePassthrough");
  py::object lambda = import_attr("langchain_core.runnables", "RunnableLambda");
  py::object parallel = import_attr("langchain_core.runnables", "RunnableParallel");
  py::object sequence = import_attr("langchain_core.runnables", "RunnableSequence");

  py::dict steps;
  steps["key"] = lambda(Def(m, "template_name").params({arg("x")}).plain([](Args& a) -> py::object {
    return a[0][py::str("template_name")];
  }));
  steps["input"] = sequence(lambda(m.attr("check_time_info")), passthrough());
  // A configurable named "key" or "input" takes that entry's place.
  steps.attr("update")(m.attr("config_map"));

  py::object logger = m.attr("logger");
  py::object enabled_for = py::getattr(logger, "isEnabledFor", py::none());
  py::object debug_level = import_attr("logging", "DEBUG");
  py::object debug = Def(m, "log_prompt").params({arg("x")}).plain([logger, enabled_for, debug_level](Args& a) -> py::object {
    // The prompt's text is only made when the host's logger would keep it.
    if (!enabled_for.is_none() && !truthy(enabled_for(debug_level))) return py::none();
    logger.attr("debug")(concat(py::str("prompt to llm:\n"), py::str(a[0])));
    return py::none();
  });

  py::object chain = sequence(parallel(steps), m.attr("prompt_route"), passthrough(debug));
  chain.attr("name") = "configurable_prompt";
  publish(m, "chain", chain);
}

}  // namespace corvane::prompts
