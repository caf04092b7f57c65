// Loading an application's synonym groups: the ids, the records of both
// levels, their merge, the variant list and its automaton.
#include <algorithm>
#include <string>
#include <vector>

#include "synonyms/synonyms.h"

namespace corvane::synonyms {

namespace {

// The integer -1 (not the text "-1", not a bool) stands for every record.
bool is_every_record(py::handle id) {
  if (!PyLong_CheckExact(id.ptr())) return false;
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(id.ptr(), &overflow);
  return !overflow && value == -1;
}

bool starts_with_kb(py::handle id) { return text_of(py::str(id)).rfind("kb", 0) == 0; }

void extend(py::list& to, py::handle records) {
  for (py::handle record : records) to.append(record);
}

// The application level wins: a tenant record loses every variant that an
// application record also lists, and goes when none is left.
py::list merge(const State& s, const py::list& tenant, const py::list& app) {
  py::set taken;
  for (py::handle record : app) {
    py::object variants = get(record, s.synonyms);
    if (variants.is_none()) continue;
    for (py::handle variant : variants) taken.add(variant);
  }
  py::list groups;
  for (py::handle record : tenant) {
    py::object variants = get(record, s.synonyms);
    if (variants.is_none()) continue;
    py::list kept;
    for (py::handle variant : variants)
      if (!contains(taken, variant)) kept.append(variant);
    if (py::len(taken) > 0) variants[py::slice(py::none(), py::none(), py::none())] = kept;
    if (py::len(kept) > 0) groups.append(record);
  }
  extend(groups, app);
  return groups;
}

// The group records named by `ids`, each read off the loop in turn.
Task read_groups(Ref<State> s, Kept<> ids) {
  bool every_record = false;
  for (py::handle id : ids) every_record = every_record || is_every_record(id);
  if (every_record) {
    Task read = off_loop(s->off_loop, s->getall_redis_data(), {s->synonyms_hash});
    py::object every = co_await std::move(read);
    py::list groups;
    for (py::handle stored : every.attr("values")()) extend(groups, s->json_loads(stored));
    co_return groups;
  }
  Kept<py::list> tenant, app;
  Kept<> read = s->get_redis_data();
  for (py::handle id : each(ids)) {
    Kept<py::str> field(id);
    Task call = off_loop(s->off_loop, read, {s->synonyms_hash, field});
    py::object records = co_await std::move(call);
    if (!truthy(records)) continue;
    extend(starts_with_kb(field) ? app : tenant, records);
  }
  co_return merge(*s, tenant, app);
}

py::dict context(const State& s, py::handle input) {
  py::dict out;
  out[s.question] = get_or(input, s.question, s.empty);
  py::object history = find(input, s.history);
  out[s.history] = history ? history : py::list();
  return out;
}

// The open span of a traced call; ends it once, whichever way the call goes.
struct Span {
  const State& s;
  Kept<> trace, open;
  void start(const py::str& name) {
    if (!truthy(trace)) return;
    py::dict kwargs;
    kwargs[s.name] = name;
    open = call(trace.attr(s.span), py::tuple(), kwargs);
  }
  void finish() {
    if (!open) return;
    py::object span = std::move(open);
    span.attr(s.end)();
  }
};

// The key text: variants by code point, joined. UTF-8 byte order is code
// point order, so the bytes sort as the interpreter's texts would.
std::string key_text(const py::list& variants) {
  std::vector<std::string> texts;
  texts.reserve(py::len(variants));
  for (py::handle variant : variants) texts.push_back(utf8(variant));
  std::sort(texts.begin(), texts.end());
  std::string key;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) key += kSeparator;
    key += texts[i];
  }
  return key;
}

// The synonym context of a request (see init_actree).
Task load_context(Ref<State> s, Kept<> input, Kept<> config) {
  Span span{*s, s->get_langfuse_trace()(config), py::object()};
  span.start(s->redis_span);
  Kept<py::dict> out = context(*s, input);
  Kept<> app_key = get(input, s->app_key);
  if (!truthy(app_key)) {
    span.finish();
    co_return out;
  }
  Kept<> ids = find(input, s->synonym_ids);
  if (!ids || ids.is_none()) {
    Task read = off_loop(s->off_loop, s->get_redis_data(), {app_key, s->synonym_ids});
    ids = co_await std::move(read);
    if (!truthy(ids)) ids = py::list();
  }
  py::list groups = co_await read_groups(s, ids);
  auto [variants, words] = flatten_groups(*s, groups);
  if (py::len(variants) == 0) {
    span.finish();
    co_return out;
  }
  span.finish();
  span.start(s->build_span);
  py::object automaton = build_actree(*s, key_text(variants));
  span.finish();
  out[s->actree] = automaton;
  out[s->word_new] = words;
  co_return out;
}

}  // namespace

std::pair<py::list, py::dict> flatten_groups(const State& s, py::handle records) {
  py::list variants;
  py::dict words;
  if (!PyList_Check(records.ptr())) return {variants, words};
  for (py::handle record : records) {
    py::object word = get_or(record, s.word, s.empty);
    py::object synonyms = get_or(record, s.synonyms, py::list());
    if (!truthy(word) || !truthy(synonyms)) continue;
    for (py::handle variant : synonyms) {
      variants.append(variant);
      set_item(words, variant, word);
    }
  }
  return {variants, words};
}

// The coroutine itself stays in the file's own namespace: its frame holds a
// Span, a type of that namespace, which a function with outside linkage
// may not.
Task init_actree(Ref<State> s, Kept<> input, Kept<> config) { return load_context(std::move(s), input, config); }

}  // namespace corvane::synonyms
