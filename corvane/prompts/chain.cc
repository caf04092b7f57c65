// The steps around the router and the composition of `chain`.
#include "prompts/prompts.h"

namespace corvane::prompts {

void define_steps(py::module_& m, const Ref<State>& state) {
  publish(m, "check_time_info", Def(m, "check_time_info").params({arg("x")}).plain([state](Args& a) -> py::object {
    auto [x] = a.take<1>();
    const State& s = *state;
    if (!truthy(get(x, s.current_time_info)))
      set_item(x, s.current_time_info, s.now().attr("strftime")("%Y-%m-%d, %H:%M:%S, %A"));
    return x;
  }));

  for (const char* kind : {"HumanMessage", "AIMessage", "SystemMessage"})
    set_item(state->message_classes, py::str(kind), m.attr((std::string(kind) + "PromptTemplate").c_str()));
  publish(m, "promptMessage",
          Def(m, "promptMessage").params({arg("prompt"), arg("_msg_class")}).plain([state](Args& a) -> py::object {
            auto [prompt, msg_class] = a.take<2>();
            // Compared with each kind in turn by equality, as the kind may be
            // any object a configuration gives.
            for (auto [kind, cls] : state->message_classes)
              if (equal(msg_class, kind)) return py::reinterpret_borrow<py::object>(cls)(py::arg("prompt") = prompt);
            return py::none();
          }));

  // The runnable lambda gets the same body as a coroutine too: under
  // ainvoke it then runs on the event loop's thread instead of being handed
  // to a worker thread and back.
  auto params = {arg("inputs"), arg("config")};
  py::object route = Def(m, "prompt_route").params(params).plain([state](Args& a) -> py::object {
    auto [inputs, config] = a.take<2>();
    return prompt_route(*state, inputs, config);
  });
  py::object aroute = Def(m, "prompt_route").params(params).coroutine([state](Args a) -> Task {
    auto [inputs, config] = a.take<2>();
    co_return prompt_route(*state, inputs, config);
  });
  publish(m, "prompt_route", m.attr("RunnableLambda")(route, aroute, py::arg("name") = "prompt_route"));
}

void compose_chain(py::module_& m, const Ref<State>& state) {
  py::object passthrough = m.attr("RunnablePassthrough");
  py::object lambda = m.attr("RunnableLambda");
  py::object parallel = m.attr("RunnableParallel");

  py::dict steps;
  // Plain and coroutine forms of one body, as for prompt_route.
  py::object template_name = Def(m, "template_name").params({arg("x")}).plain([state](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return x[state->template_name];
  });
  py::object atemplate_name = Def(m, "template_name").params({arg("x")}).coroutine([state](Args a) -> Task {
    auto [x] = a.take<1>();
    py::object name = x[state->template_name];
    co_return name;
  });
  steps["key"] = lambda(template_name, atemplate_name, py::arg("name") = "template_name");
  // A passthrough given check_time_info: the function completes the request
  // in place and the passthrough hands the request itself on, in one step.
  steps["input"] = passthrough(m.attr("check_time_info"));
  // A configurable named "key" or "input" takes that entry's place.
  steps.attr("update")(m.attr("config_map"));

  py::object debug = Def(m, "log_prompt").params({arg("x")}).plain([state](Args& a) -> py::object {
    auto [x] = a.take<1>();
    const State& s = *state;
    // The prompt's text is only made when the host's logger would keep it.
    py::object enabled_for = py::getattr(s.logger, "isEnabledFor", py::none());
    constexpr int kDebug = 10;  // logging.DEBUG
    if (!enabled_for.is_none() && !truthy(enabled_for(kDebug))) return py::none();
    log_line(s.logger, "debug", prefixed("prompt to llm:\n", x));
    return py::none();
  });

  py::object chain = parallel(steps) | m.attr("prompt_route") | passthrough(debug);
  chain.attr("name") = "configurable_prompt";
  publish(m, "chain", chain);
}

}  // namespace corvane::prompts
