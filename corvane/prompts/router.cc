// prompt_route: builds the call's route table of prompt templates and returns
// a router over it; the chain's runnable lambda then renders the template
// that the request names.
#include "common/text.h"
#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {

// Requests and run configurations come from JSON, which can carry lone
// surrogates; "surrogatepass" takes them through the byte form and back
// unchanged (their bytes are never ASCII, so brace matching is unaffected).
std::string utf8(py::handle text) {
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!encoded) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str to_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object get(py::handle mapping, const char* key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemString(mapping.ptr(), key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
  }
  return mapping.attr("get")(key);
}

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The run configuration's "input" entry. The runnable library moves every
// top-level key that is not its own into `configurable` before a step runs,
// so the entry is looked for there when the top level does not hold it.
py::object run_input(py::handle config) {
  if (contains(config, py::str("input"))) return config[py::str("input")];
  py::object configurable = get(config, "configurable");
  if (PyDict_Check(configurable.ptr()) && contains(configurable, py::str("input")))
    return configurable[py::str("input")];
  return py::dict();
}

// Steps 1-4: the configured answer text with custom values filled in and
// every brace made literal.
void prepare_answer(py::handle inputs, py::handle config) {
  py::str entry("answer_prompt_template");
  py::object text = inputs[entry];
  py::object custom = run_input(config).attr("get")("custom_items", py::dict());
  py::object items = custom.attr("items")();
  if (!PyUnicode_Check(text.ptr()))
    raise(PyExc_AttributeError, "'" + type_name(text) + "' object has no attribute 'replace'");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (py::handle item : items) {
    py::handle key = item[py::int_(0)], value = item[py::int_(1)];
    if (!PyUnicode_Check(key.ptr()))
      raise(PyExc_TypeError, "can only concatenate str (not \"" + type_name(key) + "\") to str");
    if (!PyUnicode_Check(value.ptr()))
      raise(PyExc_TypeError, "replace() argument 2 must be str, not " + type_name(value));
    pairs.emplace_back(utf8(key), utf8(value));
  }
  std::string source = utf8(text);
  std::string prepared;
  {
    py::gil_scoped_release release;
    prepared = prepare_answer_text(std::move(source), pairs);
  }
  inputs[entry] = to_str(prepared);
}

// Steps 6-8, on the shared template object itself; written only when the
// text changes, so a completed template is left alone.
void complete_answer(py::handle factory) {
  py::object answer = factory.attr("get")("Chinese_answer_template");
  py::object text = answer.attr("template");
  if (!PyUnicode_Check(text.ptr()))
    raise(PyExc_AttributeError, "'" + type_name(text) + "' object has no attribute 'replace'");
  std::string current = utf8(text);
  std::string completed = complete_answer_template(current);
  if (completed != current) py::setattr(answer, "template", to_str(completed));
}

struct Names {
  py::str free_mode{"free_mode"}, context{"context"}, question{"question"}, origin_question{"origin_question"},
      recall_nodes{"recall_nodes"}, input_variables{"input_variables"}, empty{""};
};

const Names& names() {
  static Names* n = new Names();
  return *n;
}

}  // namespace

void prepare_router() { names(); }

namespace {

py::object history_from(py::handle history) {
  std::string text = history_text(utf8(py::str(history)));
  return to_str(text);
}

bool is_one_of(py::handle value, std::initializer_list<const char*> texts) {
  if (!PyUnicode_Check(value.ptr())) return false;
  for (const char* t : texts)
    if (PyUnicode_CompareWithASCIIString(value.ptr(), t) == 0) return true;
  return false;
}

}  // namespace

py::object prompt_route(py::dict ns, py::handle copy, py::handle inputs, py::handle config) {
  const Names& n = names();
  prepare_answer(inputs, config);

  py::object slotsmith = ns["Slotsmith"];
  py::object factory = slotsmith(ns["variables"], ns["configurables"], ns["mappings"], inputs, ns);
  factory.attr("build")();
  complete_answer(factory);

  py::object fields = factory.attr("fields");
  py::object plugin_variables = ns["variables_plugins"];
  if (truthy(plugin_variables)) {
    py::object plugins = slotsmith(plugin_variables, ns["configurables_plugins"], ns["mappings_plugins"], inputs, ns);
    plugins.attr("build")();
    fields.attr("update")(plugins.attr("fields"));
  }

  py::object free_object = factory.attr("map")(n.free_mode, get(inputs, "free_mode"))[n.free_mode];

  py::object key = inputs[py::str("key")];
  py::object chosen = factory.attr("get")(key);
  if (!truthy(chosen)) {
    py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    raise_object(value_error(concat(py::str("template not found:"), py::str(key))));
  }

  py::object request = inputs[py::str("input")];
  py::object router = ns["RouterRunnable"];
  bool free_mode = contains(chosen.attr(n.input_variables), n.context) &&
                   (!contains(request, n.recall_nodes) || py::len(request[n.recall_nodes]) == 0) &&
                   truthy(free_object);
  if (free_mode) {
    py::object question = contains(request, n.origin_question) ? request[n.origin_question] : request[n.question];
    py::object history = get(request, "history_context");
    if (truthy(history)) request[n.question] = add(add(history_from(history), py::str("\n\n")), question);
    py::object free_prompt = get(fields, "free_prompt");
    py::dict route;
    for (py::handle name : fields) route[name] = free_prompt;
    return router(route);
  }

  py::object template_name = get(request, "template_name");
  py::object history = get(request, "history_context");
  if (is_one_of(template_name, {"knowledge_base_prompt", "chat_assistant_attachment_chat_prompt"}) && truthy(history)) {
    py::object context = contains(request, n.context) ? py::object(request[n.context]) : py::object(n.empty);
    py::object joined = add(add(add(context, py::str("\n\n历史对话记录如下：\n")), history), py::str("\n"));
    request[n.context] = joined;
  } else if (is_one_of(template_name, {"free_prompt"}) && truthy(history)) {
    request[n.context] = history_from(history);
  }
  if (!contains(request, n.context)) request[n.context] = n.empty;

  // The chosen template is shared through the variable memo: rendering this
  // call's request without the check of declared variables must not take
  // them from later requests, whose free-mode test reads them. The route
  // table gets a copy without declared variables instead.
  py::object unchecked = copy(chosen);
  py::setattr(unchecked, n.input_variables, py::list());
  py::dict route(fields);
  route[key] = unchecked;
  return router(route);
}

}  // namespace corvane::prompts
