// Response variables of a request and one source record per recalled
// document.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct SourceKeys {
  // Some members are named more briefly than the text they hold: `analysis_llm` is
  // "sql_or_api_analysis_llm" and `external_service_info` is "external_service_response_info", so
  // search for the text when tracing a key.
  Key relevance{"relevance"}, high_quality{"high_quality_answer"}, similar{"similar_answer"}, unknown{"UNKNOWN"},
      recall_nodes{"recall_nodes"}, score{"score"}, page_number{"page_number"}, metric_id{"metric_id"}, type{"type"},
      definition{"definition"}, show_content{"show_content"}, doc_content{"doc_content"}, source{"source"},
      question{"question"}, title{"title"}, used{"used"}, data_type{"data_type"}, qa_id{"qa_id"},
      doc_file_id{"doc_file_id"}, chunk_id{"chunk_id"}, segmentation_query{"segmentation_query"}, url{"url"},
      page_content{"page_content"}, output_llm{"output_llm"}, chat_assistant_llm{"chat_assistant_llm"},
      analysis_llm{"sql_or_api_analysis_llm"}, external_service{"external_service"},
      external_service_info{"external_service_response_info"}, data_source_query{"data_source_query"},
      data_source_query_info{"data_source_query_info"}, confidence{"confidence"};
};

Ref<const SourceKeys> make_source_keys() { return std::make_shared<const SourceKeys>(); }

namespace {

// Hands back `last` untested, so the result may itself be falsy. The candidates are all built
// before the call, so an error in reading a later one surfaces even when an earlier one would win.
py::object first_truthy(std::initializer_list<py::object> values, py::handle last) {
  for (const py::object& v : values)
    if (truthy(v)) return v;
  return py::reinterpret_borrow<py::object>(last);
}

// Three data types are renamed and five pass through unchanged; anything else, including a value
// that isn't text, counts as "qa".
py::str knowledge_type(py::handle data_type) {
  if (PyUnicode_Check(data_type.ptr())) {
    std::string t = utf8(data_type);
    if (t == "doc-chunk") return py::str("doc");
    if (t == "tool") return py::str("api");
    if (t == "external_src") return py::str("external_knowledge");
    for (const char* same : {"website", "metric", "multi_src", "web_search", "data_src"})
      if (t == same) return py::str(same);
  }
  return py::str("qa");
}

// A page number as an integer; 0 when a text holds no whole number.
py::object page_number(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    // Parses in base 10: "12" gives 12, while "3.5" or "iv" raises ValueError and ends as 0.
    PyObject* n = PyLong_FromUnicodeObject(value.ptr(), 10);
    if (!n) {
      // Only a failed parse turns into 0; any other error stays set and goes on to the caller.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      return py::int_(0);
    }
    return py::reinterpret_steal<py::object>(n);
  }
  // Numbers go through Python's int conversion, so 3.7 becomes 3. A value it can't convert, such
  // as None, raises rather than becoming 0.
  PyObject* n = PyNumber_Long(value.ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// One text becomes a list of one. A list is passed on as the same object, not a copy, and any
// other value gives an empty list.
py::object image_urls(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::list(py::make_tuple(value));
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::list();
}

}  // namespace

// "a/b/c.pdf" gives "c.pdf"; a path without a slash comes back whole, and one that ends in a slash
// gives "".
std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

py::object make_sources_documents(const State& s, py::handle recall_nodes) {
  const SourceKeys& k = *s.source_keys;
  // Starting from 0 means that no nodes, or only negative scores, leave the best score at 0.
  py::object best = py::int_(0);
  py::list sources;
  py::object none = py::none(), empty = py::str("");
  for (py::handle doc : recall_nodes) {
    py::object meta = doc.attr(s.metadata);
    py::object score = get_or(meta, k.score, py::int_(0));
    int greater = PyObject_RichCompareBool(score.ptr(), best.ptr(), Py_GT);
    // The comparison returns -1 on error, which would pass as true below, so it is checked first.
    if (greater < 0) throw py::error_already_set();
    if (greater) best = get_or(meta, k.score, py::int_(0));
    py::object page = page_number(get_or(meta, k.page_number, py::int_(0)));

    py::object type = get_or(meta, k.type, none);
    py::object metric = empty;
    // The key's presence is tested first, so a document without a type keeps "" instead of having
    // None looked up among the metric types.
    if (contains(meta, k.type) && contains(s.metric_type, type)) metric = s.metric_type[type];
    py::object source = get(meta, k.source);
    py::object title = truthy(source)
                           ? py::object(to_str(last_component(utf8(source))))
                           : first_truthy({get(meta, k.question), get(meta, k.title)}, doc.attr(k.page_content));
    // `page_content` is read as an argument whichever text wins, so each document must have that
    // attribute.
    py::object content = first_truthy({get(meta, k.definition), get(meta, k.show_content), get(meta, k.doc_content)},
                                      doc.attr(k.page_content));
    py::dict kw;
    kw["metric_id"] = get_or(meta, k.metric_id, empty);
    kw["metric_type"] = metric;
    kw["title"] = title;
    kw["content"] = content;
    kw["relevance"] = get_or(meta, k.score, py::int_(0));
    kw["used"] = get_or(meta, k.used, py::bool_(true));
    kw["knowledge_type"] = knowledge_type(get_or(meta, k.data_type, none));
    kw["qa_id"] = get(meta, k.qa_id);
    kw["doc_file_id"] = get(meta, k.doc_file_id);
    kw["doc_chunk_id"] = get(meta, k.chunk_id);
    kw["page_number"] = page;
    kw["segmentation_query"] = get(meta, k.segmentation_query);
    kw["image_url"] = image_urls(get(meta, s.image_url));
    kw["url"] = get(meta, k.url);
    sources.append(call(s.source_document, py::tuple(), kw));
  }
  return py::make_tuple(best, sources);
}

py::object charge(const State& s, py::handle x) {
  const SourceKeys& k = *s.source_keys;
  py::object nodes = get_or(x, k.recall_nodes, py::list());
  // Called through the module's global rather than directly, so a replacement set by the host
  // takes effect; it must return something whose items 0 and 1 are the best score and the sources.
  py::object pair = s.make_sources_documents()(nodes);
  py::object best = pair[py::int_(0)], sources = pair[py::int_(1)];
  auto conf = [&](py::handle key) { return configurable_setting(x, s.configurable, key); };
  // For each key the configured value goes before the request's own, and both `output_llm` values
  // go before either `chat_assistant_llm`.
  py::object main = first_truthy({conf(k.output_llm), get(x, k.output_llm), conf(k.chat_assistant_llm)},
                                 get(x, k.chat_assistant_llm));
  py::object analysis = get(x, k.analysis_llm);
  // The order is reversed here: the request's own value wins and the configured one only fills in.
  if (!truthy(analysis)) analysis = conf(k.analysis_llm);
  // Holds zero to two entries, the main model first; the same model in both roles is listed twice.
  py::list models;
  if (truthy(main)) models.append(main);
  if (truthy(analysis)) models.append(analysis);

  py::dict out;
  out[s.response_type] = get_or(x, s.response_type, py::list());
  out[k.confidence] = get_or(x, k.confidence, py::int_(0));
  out[k.relevance] = best;
  out[s.sources_documents] = sources;
  out[s.llm] = models;
  out[k.external_service] = get_or(x, k.external_service_info, py::dict());
  out[k.data_source_query] = get_or(x, k.data_source_query_info, py::dict());
  out[s.session_id] = get(x, s.session_id);
  return out;
}

py::object feedback(const State& s, py::handle x) {
  const SourceKeys& k = *s.source_keys;
  // Subscripted rather than read with a default, so a request without a response type raises here.
  py::object types = py::reinterpret_borrow<py::object>(x)[s.response_type];
  py::object base = s.answer_type_feedback_base();
  py::object sources = get(x, s.sources_documents);
  // Weighs the first source alone, not the best one, and strictly: a relevance of exactly 0.95
  // does not pass a bound of 0.95. Without sources the answer is false.
  auto first_above = [&](double bound) {
    if (!truthy(sources)) return false;
    py::object relevance = sources[py::int_(0)].attr(k.relevance);
    int r = PyObject_RichCompareBool(relevance.ptr(), py::float_(bound).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  auto any_of = [&](std::initializer_list<const char*> names) {
    for (py::handle t : types)
      for (const char* n : names)
        if (is_text(t, n)) return true;
    return false;
  };
  py::list chosen;
  // At most one entry is chosen, and the order matters: an "UNKNOWN" type wins over any relevance.
  // Otherwise 0.97 gives the high quality entry, as does a "Metric" type at 0.3; 0.7 without a
  // named type gives the similar one, and 0.3 leaves the list empty.
  if (contains(types, k.unknown))
    chosen.append(base[s.recall_missing]);
  else if (first_above(0.95) || any_of({"DbQuery", "QaDbQuery", "QaApi", "Metric"}))
    chosen.append(base[k.high_quality]);
  else if (first_above(0.5))
    chosen.append(base[k.similar]);
  // The list is stored even when empty, and `x` itself is changed and returned, so the caller's
  // object carries the feedback too.
  set_item(x, s.feedback, chosen);
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace corvane::replyforge
