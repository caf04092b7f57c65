// prompt_route: builds the call's route table of prompt templates and returns
// a router over it; the chain's runnable lambda then renders the template
// that the request names.
#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {

// The router's text operations take texts only: a value that is there but is
// not text is named in the error, instead of surfacing as a missing str
// method deep inside the step.
void require_text(py::handle value, const std::string& field) {
  if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, field + " must be text, not " + type_name(value));
}

// The run configuration's "input" entry. The runnable library moves every
// top-level key that is not its own into `configurable` before a step runs,
// so the entry is looked for there when the top level does not hold it.
py::object run_input(const State& s, py::handle config) {
  if (py::object found = find(config, s.input)) return found;
  py::object configurable = get(config, s.configurable);
  if (PyDict_Check(configurable.ptr()))
    if (py::object found = find(configurable, s.input)) return found;
  return py::dict();
}

// Texts shorter than this are prepared with the GIL held: the work takes
// less time than handing the GIL to another thread and waiting to get it
// back (up to the interpreter's switch interval when threads are busy).
constexpr size_t kLongText = 64 * 1024;

// The configured answer text with custom values filled in and
// every brace made literal.
void prepare_answer(const State& s, py::handle inputs, py::handle config) {
  py::object text = inputs[s.answer_prompt_template];
  py::object custom = run_input(s, config).attr("get")(s.custom_items, py::dict());
  py::object items = custom.attr("items")();
  require_text(text, "answer_prompt_template");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (py::handle item : items) {
    py::handle key = item[py::int_(0)], value = item[py::int_(1)];
    require_text(key, "a key of custom_items");
    require_text(value, "custom_items[" + text_of(py::repr(key)) + "]");
    pairs.emplace_back(utf8(key), utf8(value));
  }
  std::string source = utf8(text);
  std::string prepared;
  if (source.size() < kLongText) {
    prepared = prepare_answer_text(std::move(source), pairs);
  } else {
    py::gil_scoped_release release;
    prepared = prepare_answer_text(std::move(source), pairs);
  }
  set_item(inputs, s.answer_prompt_template, to_str(prepared));
}

// The answer template completed, on the shared template object itself;
// written only when the text changes, so a completed template is left alone.
void complete_answer(const State& s, py::handle factory) {
  py::object answer = factory.attr(s.get)(s.chinese_answer_template);
  py::object text = answer.attr(s.template_);
  require_text(text, "Chinese_answer_template.template");
  std::string current = utf8(text);
  std::string completed = complete_answer_template(current);
  if (completed != current) py::setattr(answer, s.template_, to_str(completed));
}

py::object history_from(py::handle history) { return to_str(history_text(utf8(history))); }

bool is_one_of(py::handle value, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (is_text(value, t)) return true;
  return false;
}

// Free mode: the question with the history in front of it.
void merge_history_into_question(const State& s, py::handle request) {
  bool original = contains(request, s.origin_question);
  py::object question = original ? request[s.origin_question] : request[s.question];
  py::object history = get(request, s.history_context);
  if (!truthy(history)) return;
  require_text(history, "history_context");
  require_text(question, original ? "origin_question" : "question");
  set_item(request, s.question, concat(concat(history_from(history), py::str("\n\n")), question));
}

// Outside free mode: the history merged into the context for the templates
// that read it there, and a context for every template; by the template name
// the route takes.
void merge_history_into_context(const State& s, py::handle request, py::handle template_name) {
  py::object history = get(request, s.history_context);
  if (truthy(history)) {
    if (is_one_of(template_name, {"knowledge_base_prompt", "chat_assistant_attachment_chat_prompt"})) {
      require_text(history, "history_context");
      py::object context = find(request, s.context);
      if (!context) context = s.empty;
      require_text(context, "context");
      set_item(request, s.context,
               concat(concat(concat(context, py::str("\n\n历史对话记录如下：\n")), history), py::str("\n")));
    } else if (is_text(template_name, "free_prompt")) {
      require_text(history, "history_context");
      set_item(request, s.context, history_from(history));
    }
  }
  if (!contains(request, s.context)) set_item(request, s.context, s.empty);
}

// A RouterRunnable over `route`. Its constructor coerces and validates every
// entry; entries that are runnables already pass both unchanged, so such a
// table is handed over as it is. Anything else takes the constructor, which
// coerces it or refuses it as it always does.
py::object make_router(const State& s, py::handle router, py::dict route) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(route.ptr(), &pos, &key, &value)) {
    int runnable = PyObject_IsInstance(value, s.runnable.ptr());
    if (runnable < 0) throw py::error_already_set();
    if (!runnable) return router(route);
  }
  return router.attr(s.model_construct)(py::arg("runnables") = route);
}

}  // namespace

py::object prompt_route(const State& s, py::handle inputs, py::handle config) {
  prepare_answer(s, inputs, config);

  const py::dict& ns = s.ns;
  py::object slotsmith = ns[s.slotsmith];
  py::object factory = slotsmith(ns[s.variables], ns[s.configurables], ns[s.mappings], inputs, ns);
  factory.attr(s.build)();
  complete_answer(s, factory);

  py::object fields = factory.attr(s.fields);
  py::object plugin_variables = ns[s.variables_plugins];
  if (truthy(plugin_variables)) {
    py::object plugins = slotsmith(plugin_variables, ns[s.configurables_plugins], ns[s.mappings_plugins], inputs, ns);
    plugins.attr(s.build)();
    fields.attr(s.update)(plugins.attr(s.fields));
  }

  py::object free_object = factory.attr(s.map)(s.free_mode, get(inputs, s.free_mode))[s.free_mode];

  // The template name is read once: the route key and the history merge
  // below work on this one value, even when a configured value replaced
  // the request's own name under "key".
  py::object key = inputs[s.key];
  py::object chosen = factory.attr(s.get)(key);
  if (!truthy(chosen)) {
    raise_with(PyExc_ValueError, prefixed("template not found:", key));
  }

  py::object request = inputs[s.input];
  py::object router = ns[s.router];
  bool free_mode = contains(chosen.attr(s.input_variables), s.context) &&
                   (!contains(request, s.recall_nodes) || py::len(request[s.recall_nodes]) == 0) && truthy(free_object);
  if (free_mode) {
    merge_history_into_question(s, request);
    py::object free_prompt = get(fields, s.free_prompt);
    py::dict route;
    for (py::handle name : fields) set_item(route, name, free_prompt);
    return make_router(s, router, route);
  }

  merge_history_into_context(s, request, key);

  // The chosen template is shared through the variable memo: rendering this
  // call's request without the check of declared variables must not take
  // them from later requests, whose free-mode test reads them. The route
  // table gets a copy without declared variables instead.
  py::dict route(fields);
  set_item(route, key, unchecked_copy(s, key, chosen));
  return make_router(s, router, route);
}

}  // namespace corvane::prompts
