// retriever_route: per request, the merged search filter and settings, and a
// router over every route the request can take (external retriever, one
// retriever per vector store, one recommender per vector store).
//
// The route only builds; all searching happens in the sub-chains the router
// runs. Nothing shared is changed: the configured filter and settings are
// deep-copied and the request's own filter is never written to.
#include <vector>

#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

// A coroutine step (no executor hop under ainvoke) made into a runnable.
template <class Body>
py::object step(const py::module_& m, const State& s, const char* name, Body body) {
  // The body is called with the step's arguments and returns a Task, and the runnable lambda wraps
  // that coroutine function.
  return s.runnable_lambda(Def(m, name).params({arg("x")}).coroutine(std::move(body)));
}

// These helpers take their values as parameters and not through captures: a coroutine frame keeps
// its own copies of by-value parameters, but not the captures of the lambda that started it.
Task value_of(py::object value) { co_return value; }
Task lookup(py::object x, py::object key) { co_return get(x, key); }

// A runnable that answers `value` whatever its input.
py::object constant(const py::module_& m, const State& s, py::object value) {
  // The captured object is handed back itself on each run, not a copy, so a consumer that changed
  // it would change later answers too.
  return step(m, s, "constant", [value](Args) { return value_of(value); });
}

// A runnable that answers x.get(key).
py::object pick(const py::module_& m, const State& s, py::object key) {
  return step(m, s, "pick", [key](Args a) {
    auto [x] = a.take<1>();
    return lookup(x, key);
  });
}

// The part of a request the route reads, with the route's defaults.
py::list nested(py::object inner) {
  // Makes a list with one entry: nested of -1 is [-1], and nested twice is [[-1]], the shape of a
  // list of tag groups.
  py::list out;
  out.append(inner);
  return out;
}

// None and an empty value alike become a new empty list, so make_user_filter can iterate allow and
// deny without a None check.
py::object or_empty_list(py::object value) { return truthy(value) ? value : py::object(py::list()); }

py::list truthy_entries(py::handle values) {
  // Blank entries do not count: ["", None, "a"] gives ["a"], so build_route reads a setting made
  // only of blanks as not set.
  py::list out;
  for (py::handle v : values)
    if (truthy(v)) out.append(v);
  return out;
}

py::list listed(py::handle value) {
  // A value that already is a list comes back as the same Python list and not as a copy, so an
  // append to the result is an append to the original.
  return value.is_none() ? py::list() : py::list(py::reinterpret_borrow<py::object>(value));
}

// The base filter: the request's own, else a copy of the configured one.
py::object base_filter(const State& s, py::handle request, py::handle smith) {
  // An empty filter in the request counts as none given and falls through to the configured one.
  // The deep copy at the end is needed because merge writes into whatever this function returns.
  py::object given = get(request, s.filter);
  if (truthy(given)) return call(s.filter_class, py::tuple(), py::dict(given));
  py::object configured = smith.attr("get")(s.filter);
  if (configured.is_none())
    raise(PyExc_ValueError,
          "no base filter: the request's \"filter\" is empty and the configuration has no variable \"filter\"");
  return s.deepcopy(configured);
}

// The user filter only narrows: the base's conditions stay as they are and
// the user's are added beside them. A non-empty base `should` keeps its
// meaning; the user's alternatives then go into `must` as one nested filter.
void merge(const State& s, py::handle base, py::handle user) {
  // base is changed in place, so it must be an object made for this request, as base_filter
  // returns. The three lists are set back at the end because a part that was None has only now got
  // a list.
  py::list must = listed(base.attr(s.must));
  py::list should = listed(base.attr(s.should));
  py::list must_not = listed(base.attr(s.must_not));
  for (py::handle c : listed(user.attr(s.must))) must.append(c);
  py::list user_should = listed(user.attr(s.should));
  if (should.empty()) {
    should = user_should;
  } else {
    // Example: base should [A] and user should [B, C] put {should: [B, C]} into must, so a chunk
    // needs A and also B or C. One joined list [A, B, C] would let A alone through and drop the
    // user's restriction.
    py::dict alternatives;
    alternatives[s.should] = user_should;
    must.append(alternatives);
  }
  for (py::handle c : listed(user.attr(s.must_not))) must_not.append(c);
  base.attr(s.must) = must;
  base.attr(s.should) = should;
  base.attr(s.must_not) = must_not;
}

py::object user_filter(const State& s, py::handle request) {
  // The arguments go by position, in the order make_user_filter unpacks them. The fallbacks are
  // the public marker, as [[-1]] for both kinds of tags and [-1] for org. The file ids may stay
  // None, which make_user_filter reads as no condition.
  py::list public_tags = nested(nested(py::int_(-1)));
  py::list args;
  args.append(get_or(request, s.tags, public_tags));
  args.append(get_or(request, s.org, nested(py::int_(-1))));
  args.append(get_or(request, s.custom_tags, nested(nested(py::int_(-1)))));
  args.append(get_or(request, s.retriever_doc_kvs, py::dict()));
  args.append(or_empty_list(get(request, s.allow)));
  args.append(or_empty_list(get(request, s.deny)));
  args.append(get(request, s.doc_file_ids));
  return call(s.make_user_filter, py::tuple(args), py::dict());
}

py::object weight_of(const State& s, py::handle kb_settings) {
  // A number given as text is accepted, so "0.5" becomes 0.5; the fallback weight is 1.0.
  py::object weight = get_or(kb_settings, s.weight, py::float_(1.0));
  PyObject* number = PyNumber_Float(weight.ptr());
  if (number) return py::reinterpret_steal<py::object>(number);
  // Only the two errors a bad value causes are turned into the message below; others, such as an
  // overflow, pass on unchanged. The pending error is cleared before repr, which runs Python code
  // again.
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
    throw py::error_already_set();
  PyErr_Clear();
  raise(PyExc_ValueError, "weight is not a number: " + text_of(py::repr(weight)));
}

// The configured post-processing settings go only to the internal model.
py::object post_process(const State& s, py::handle retriever, py::handle kb_settings) {
  py::object configured = entry(retriever, s.post_process_kwargs);
  py::object model = get_or(kb_settings, s.embedding_model, py::dict());
  py::object id = get(model, s.embedding_id);
  py::object name = get(model, s.embedding_name);
  // The model is internal when its name matches and its id is missing, empty or
  // "internal_embedding". With an id such as "other" it is not, and the settings then hold nothing
  // but the weight.
  bool internal = !(truthy(id) && !is_text(id, "internal_embedding")) && is_text(name, "Tessaly_Text_Embedding_Model");
  // The configured settings are copied because the next step writes this request's weight into
  // them.
  py::object settings = internal ? s.deepcopy(configured) : py::object(py::dict());
  set_item(settings, s.weight, weight_of(s, kb_settings));
  return settings;
}

// x is the map that retriever_chain's entries produced, so it carries the store. The result is a
// runnable, the retriever followed by check_paragraphed, and not documents; LangChain's chain
// decorator runs a returned runnable on the same x.
Task make_retriever(Ref<State> s, py::object search_kwargs, py::object post_process_kwargs, py::object x) {
  py::object store = x[s->vs];
  py::dict kwargs;
  kwargs[s->name] = py::str("QORRetriever");
  kwargs[s->vectorstore] = store;
  kwargs[s->search_type] = entry(entry(s->mappings(), s->retriever), s->search_type);
  kwargs[s->search_kwargs] = search_kwargs;
  kwargs[s->post_process_kwargs] = post_process_kwargs;
  py::object retriever = call(s->qor_retriever, py::tuple(), kwargs);
  py::object steps = retriever | s->check_paragraphed;
  co_return steps;
}

// The search goes ahead only if kb_id, as text, equals the last segment of an allowed path: 42
// passes with allow ["/7/42"] and fails with ["/42/7"]. An empty allow list therefore admits
// nothing.
Task make_external_retriever(Ref<State> s, py::object inputs) {
  const State& st = *s;
  py::object request = inputs[st.input];
  py::object kb_id = request[st.kb_id];
  py::object allow = get_or(request, st.allow, py::list());
  std::string kb_text = text_of(kb_id);
  bool allowed = false;
  for (py::handle path : allow) allowed = allowed || path_id(utf8(path)) == kb_text;
  if (!allowed) {
    log_line(st.logger, "info",
             "ExternalRetriever: kb_id " + kb_text + " not in allow list " + text_of(py::repr(allow)) +
                 ", returning empty results");
    // empty_result is itself a runnable that answers [], so both outcomes return something
    // runnable and the wrapper behind this step gets a list either way.
    co_return st.empty_result;
  }
  // The settings are looked up under kb_id as given, not under its text. The fallbacks 5 and 0.03
  // stand here, whereas the vector stores take theirs from the configured mappings.
  py::object settings = get_or(get_or(request, st.retriever_settings, py::dict()), kb_id, py::dict());
  py::dict search_kwargs;
  search_kwargs[st.kb_id] = kb_id;
  search_kwargs[st.k] = get_or(settings, st.recall_topk, py::int_(5));
  search_kwargs[st.score_threshold] = get_or(settings, st.recall_threshold_score, py::float_(0.03));
  py::dict kwargs;
  kwargs[st.name] = py::str("ExternalRetriever");
  kwargs[st.search_kwargs] = search_kwargs;
  co_return call(st.external_retriever, py::tuple(), kwargs);
}

Task wrap_as_dict(py::object key, py::object docs) {
  py::dict out;
  out[key] = docs;
  co_return out;
}

py::object wrapper(const py::module_& m, const State& s, py::object key) {
  return step(m, s, "_wrap_as_dict", [key](Args a) {
    auto [x] = a.take<1>();
    return wrap_as_dict(key, x);
  });
}

// "Retriever": the five-entry input of one store, then its retriever step.
py::object retriever_chain(const py::module_& m, const State& s, py::handle store, py::handle make_retriever_step,
                           bool dense_only, bool sparse_only) {
  // vector_name is the key under which the input holds this store's embedding; build_route also
  // files the finished chain under it.
  py::object vector_name = store.attr(s.vector_name);
  py::dict entries;
  entries[s.query] = s.pick_query;
  // A side that is switched off is filled with None and not left out, so the map keeps its five
  // entries.
  entries[s.embedding] = sparse_only ? s.nothing : pick(m, s, vector_name);
  entries[s.bm25] = dense_only ? s.nothing : s.pick_bm25;
  entries[s.vs] = constant(m, s, py::reinterpret_borrow<py::object>(store));
  entries[s.user_dict] = s.pick_user_dict;
  // LangChain turns the plain dict into a map that runs each entry on the same input and passes
  // the result to make_retriever_step. Entries must be runnable, which is why the store goes in
  // through constant.
  py::object chain = s.runnable_sequence(entries, make_retriever_step);
  chain.attr("name") = py::str("Retriever");
  return chain;
}

// The negative embeddings must be in the input, else x[key] raises; a vector_name missing among
// them only gives None.
Task negative_of(py::object x, py::object key, py::object vector_name) { co_return get(x[key], vector_name); }

py::object recommender_chain(const py::module_& m, const State& s, py::handle store, py::handle search_kwargs) {
  py::object vector_name = store.attr(s.vector_name);
  py::object key = s.negative_embedding;
  py::dict entries;
  entries[s.query] = s.pick_query;
  entries[s.negative_query] = s.pick_negative_query;
  entries[s.embedding] = pick(m, s, vector_name);
  entries[s.negative_embedding] = step(m, s, "negative_embedding", [key, vector_name](Args a) {
    auto [x] = a.take<1>();
    return negative_of(x, key, vector_name);
  });
  entries[s.vs] = constant(m, s, py::reinterpret_borrow<py::object>(store));
  // The recommender object is made here, while the route is being built, whereas a retriever is
  // made when its chain runs. It gets no post-processing settings.
  py::dict kwargs;
  kwargs[s.vectorstore] = store;
  kwargs[s.search_kwargs] = search_kwargs;
  py::object chain = s.runnable_sequence(entries, call(s.qor_recommender, py::tuple(), kwargs));
  chain.attr("name") = py::str("Retriever");
  return chain;
}

py::object build_route(const py::module_& m, const Ref<State>& ref, py::object inputs) {
  const State& s = *ref;
  py::object request = inputs[s.input];
  py::object key = inputs[s.key];  // both are required
  (void)key;

  // base_filter asks smith for the variable "filter", so build has to come first.
  py::object smith = s.slotsmith(s.variables(), s.configurables(), s.mappings(), inputs, s.known_names);
  smith.attr("build")();

  py::object filter = base_filter(s, request, smith);
  merge(s, filter, user_filter(s, request));

  py::object kb_settings = get_or(get_or(request, s.retriever_settings, py::dict()), request[s.kb_id], py::dict());
  py::object retriever = entry(s.mappings(), s.retriever);
  // A recall_topk of 0 falls back to the configured value just as None does. The threshold falls
  // back only on None, so a threshold of 0 stays 0.
  py::object top_k = get(kb_settings, s.recall_topk);
  if (!truthy(top_k)) top_k = entry(entry(retriever, s.search_kwargs), s.k);
  py::object threshold = get(kb_settings, s.recall_threshold_score);
  if (threshold.is_none()) threshold = entry(entry(retriever, s.search_kwargs), s.score_threshold);
  py::dict search_kwargs;
  search_kwargs[s.k] = top_k;
  search_kwargs[s.score_threshold] = threshold;
  search_kwargs[s.filter] = filter;
  py::object post_process_kwargs = post_process(s, retriever, kb_settings);

  // The step runs after build_route has returned, so it captures the settings by value, and ref
  // keeps the State alive.
  py::object make_retriever_step = s.chain_decorator(
      Def(m, "make_retriever").params({arg("x")}).coroutine([ref, search_kwargs, post_process_kwargs](Args a) {
        auto [x] = a.take<1>();
        return make_retriever(ref, search_kwargs, post_process_kwargs, x);
      }));
  py::object make_external_step = s.chain_decorator(
      Def(m, "make_external_retriever").params({arg("x")}).coroutine([ref, inputs](Args) {
        return make_external_retriever(ref, inputs);
      }));

  py::object sparse_setting = get(kb_settings, s.sparse_vector);
  py::object dense_setting = get(kb_settings, s.dense_vector);
  // Sparse ["a"] with dense [] makes the stores sparse-only, and the reverse dense-only. If both
  // are filled or both are empty, the two flags passed on are false and each chain gets embedding
  // and bm25.
  bool has_sparse = py::len(truthy_entries(sparse_setting.is_none() ? py::list() : sparse_setting)) > 0;
  bool has_dense = py::len(truthy_entries(dense_setting.is_none() ? py::list() : dense_setting)) > 0;
  log_line(s.logger, "debug", "Retriever sparse_vector: " + text_of(sparse_setting) + " ");
  log_line(s.logger, "debug", "Retriever dense_vector: " + text_of(dense_setting) + " ");

  // The external route is always in the table; vs_retriever needs stores, and vs_recommender needs
  // a negative_query as well. LangChain's router raises an error for a key outside its table, so a
  // caller must not pick a route that was left out.
  py::dict table;
  table[py::str("external_retriever")] = make_external_step | wrapper(m, s, py::str("external_retriever"));
  py::object stores = get(inputs, s.vs);
  if (truthy(stores)) {
    // The inner dict becomes a map, so the stores run on the same input and answer under their
    // vector_name. Of two stores with the same name only the later one stays. stores can be gone
    // through twice, so a one-pass iterator will not do.
    py::dict retrievers;
    for (py::handle store : stores)
      set_item(retrievers, store.attr(s.vector_name),
               retriever_chain(m, s, store, make_retriever_step, has_dense && !has_sparse, has_sparse && !has_dense));
    table[py::str("vs_retriever")] = retrievers;
    if (truthy(get(request, s.negative_query))) {
      py::dict recommenders;
      for (py::handle store : stores)
        set_item(recommenders, store.attr(s.vector_name), recommender_chain(m, s, store, search_kwargs));
      table[py::str("vs_recommender")] = recommenders;
    }
  }
  py::dict kwargs;
  kwargs[s.runnables] = table;
  return call(s.router_runnable, py::tuple(), kwargs);
}

// The module is held as a py::object, which the frame reports to the collector.
Task retriever_route(py::object m, Ref<State> s, py::object inputs) {
  co_return build_route(py::reinterpret_borrow<py::module_>(m), s, inputs);
}

Task user_dict_of(py::object x, py::object key) { co_return get_or(x, key, py::str("")); }
// A new list per call keeps one consumer's changes out of the next answer.
Task empty_list() { co_return py::list(); }

}  // namespace

void define_route(py::module_& m, const Ref<State>& s) {
  // These runnables hold no request data, so they are made once and shared by the chains of all
  // requests. They must be set before the first route is built.
  s->pick_query = s->runnable_pick(s->query);
  s->pick_negative_query = s->runnable_pick(s->negative_query);
  s->pick_bm25 = s->runnable_pick(s->bm25);
  py::object user_dict = s->user_dict;
  s->pick_user_dict = step(m, *s, "user_dict", [user_dict](Args a) {
    auto [x] = a.take<1>();
    return user_dict_of(x, user_dict);
  });
  s->nothing = constant(m, *s, py::none());
  s->empty_result = step(m, *s, "empty_result", [](Args) { return empty_list(); });
  // Read once, at definition time, so define_user_filter must have published the name on this
  // module before define_route runs.
  s->make_user_filter = m.attr("make_user_filter");

  py::module_ owner = m;
  publish(m, "_wrap_as_dict", Def(m, "_wrap_as_dict").params({arg("key")}).plain([owner, s](Args& a) {
    auto [key] = a.take<1>();
    return wrapper(owner, *s, key);
  }));
  py::object route = Def(m, "retriever_route").params({arg("inputs")}).coroutine([owner, s](Args a) {
    auto [inputs] = a.take<1>();
    return retriever_route(owner, s, inputs);
  });
  publish(m, "retriever_route", s->chain_decorator(route));
}

}  // namespace corvane::retrievers
