// make_user_filter: the filter that keeps only the chunks the asking user may
// see (switched-off and excluded chunks dropped; tags, organisations,
// allowed and denied paths, custom tags, property values and files).
//
// Values go into the conditions exactly as the caller gave them: -1 is the
// public marker only as the integer, never as the text "-1".
#include <utility>
#include <vector>

#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

// The interpreter's white space (str.isspace), as UTF-8 sequences.
size_t space_at_start(std::string_view t) {
  // The result is the byte length of the white-space character at the start, or 0 if there is
  // none. substr stops at the end of a short text, so starts never reads past it; t[2] further
  // down needs its own size check.
  if (t.empty()) return 0;
  // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  unsigned char c = static_cast<unsigned char>(t[0]);
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
  auto starts = [&](std::string_view seq) { return t.substr(0, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (t.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(t[2]) >= 0x80 &&
      static_cast<unsigned char>(t[2]) <= 0x8A)
    return 3;  // U+2000 .. U+200A
  return 0;
}

size_t space_at_end(std::string_view t) {
  // Tries tails of one, two and three bytes and accepts only one that is exactly a white-space
  // character. For "a\xC2\xA0" the one-byte tail fails and the two-byte tail fits, so a multi-byte
  // character is removed whole.
  for (size_t n = 1; n <= 3 && n <= t.size(); ++n)
    if (space_at_start(t.substr(t.size() - n)) == n) return n;
  return 0;
}

// Builds {key: K, match: {kind: V}}, where kind is any, except, value or text in this file.
py::dict condition(const State& s, const py::str& key, const py::str& kind, py::object value) {
  py::dict match;
  match[kind] = std::move(value);
  py::dict out;
  out[s.key] = key;
  out[s.match] = match;
  return out;
}

py::dict any_of(const State& s, const py::str& key, py::object values) { return condition(s, key, s.any, values); }

py::list public_marker() {
  py::list l;
  l.append(py::int_(-1));
  return l;
}

py::dict count(const State& s, const py::str& key, const py::str& first, const py::str& second, int a, int b) {
  // The caller names the bounds, so a belongs to first and b to second. Equal numbers ask for an
  // exact count, such as 0 and 0 for a field without values.
  py::dict bounds;
  bounds[first] = py::int_(a);
  bounds[second] = py::int_(b);
  py::dict out;
  out[s.key] = key;
  out[s.values_count] = bounds;
  return out;
}

py::dict filter_of(const State& s, const py::str& part, py::list conditions) {
  py::dict out;
  out[part] = std::move(conditions);
  return out;
}

// A path text of `allow` or `deny`, checked to be text.
struct Path {
  std::string text;  // as given (the corner scan compares unstripped texts)
  py::str id;
};

std::vector<Path> paths_of(py::handle list, const char* what) {
  std::vector<Path> out;
  for (py::handle item : list) {
    // Checked before conversion so that the error can name the list and the entry. The text "
    // /7/42 " is kept unchanged, next to the id "42".
    if (!PyUnicode_Check(item.ptr()))
      raise(PyExc_TypeError,
            std::string(what) + " entry " + text_of(py::repr(item)) + " is not text (" + type_name(item) + ")");
    std::string text = utf8(item);
    out.push_back(Path{text, to_str(path_id(text))});
  }
  return out;
}

py::list ids_of(const std::vector<Path>& paths) {
  py::list out;
  for (const Path& p : paths) out.append(p.id);
  return out;
}

// Denied path text -> the allowed paths inside it, in first-hit order.
std::vector<std::pair<std::string, std::vector<size_t>>> corner_cases(const std::vector<Path>& deny,
                                                                      const std::vector<Path>& allow) {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  for (const Path& d : deny) {
    for (size_t a = 0; a < allow.size(); ++a) {
      if (allow[a].text.compare(0, d.text.size(), d.text) != 0) continue;
      // A denied text that occurs again finds its earlier slot, so it leads to one clause and not
      // two. Searching the vector in order also keeps the first-hit order.
      auto slot = out.begin();
      while (slot != out.end() && slot->first != d.text) ++slot;
      if (slot == out.end()) slot = out.insert(out.end(), {d.text, {}});
      slot->second.push_back(a);
    }
  }
  return out;
}

// The resource data types, reached through paths rather than organisations.
py::list resource_types(const State& s, py::handle mappings) {
  py::list out;
  for (const char* name : {"QA", "Q", "Q_E", "DOC", "WEBSITE"})
    out.append(entry(entry(mappings, py::str(name)), s.value));
  return out;
}

// access is a handle to the caller's Python list, so clauses appended here appear there. The
// clauses are alternatives; with neither allow nor deny, none is added for the resource types.
void add_access(const State& s, py::list access, py::handle org, py::handle allow_list, py::handle deny_list,
                const py::list& resources) {
  // Only the first entry decides: org [-1] adds no clause, while [5, 8] admits chunks of
  // non-resource types whose org is 5, 8 or the public -1.
  if (py::len(org) > 0 && !equal(org[py::int_(0)], py::int_(-1))) {
    py::dict clause;
    py::list not_resource;
    not_resource.append(any_of(s, s.path_data_type, resources));
    clause[s.must_not] = not_resource;
    py::list orgs;
    orgs.append(any_of(s, s.path_org, py::reinterpret_borrow<py::object>(org)));
    orgs.append(any_of(s, s.path_org, public_marker()));
    clause[s.should] = orgs;
    access.append(clause);
  }
  std::vector<Path> allow = paths_of(allow_list, "allow");
  std::vector<Path> deny = paths_of(deny_list, "deny");
  if (!allow.empty()) {
    py::list must;
    must.append(any_of(s, s.path_data_type, resources));
    must.append(any_of(s, s.path_ancestors_each, ids_of(allow)));
    access.append(filter_of(s, s.must, must));
  }
  if (deny.empty()) return;
  py::list denied_only;
  denied_only.append(any_of(s, s.path_ancestors_each, ids_of(deny)));
  if (!allow.empty()) {
    // The allow clause shuts out the denied paths too.
    py::list allow_must = access[py::len(access) - 1][s.must];
    // The last entry of access is the allow clause only because nothing has been appended since.
    // py::list around an existing list is that same list, so this append changes the clause in
    // place.
    allow_must.append(filter_of(s, s.must_not, denied_only));
  } else {
    // Without an allow list, chunks of the resource types pass unless a denied id is among their
    // ancestors.
    py::list must;
    must.append(any_of(s, s.path_data_type, resources));
    must.append(filter_of(s, s.must_not, denied_only));
    access.append(filter_of(s, s.must, must));
  }
  // An allowed path inside a denied one is admitted by a clause of its own.
  for (const auto& [denied, inside] : corner_cases(deny, allow)) {
    // Example: deny ["/1", "/3"] and allow ["/1/2"]. The allow clause refuses a chunk under /1/2
    // because "1" is among its ancestors. This clause asks for ancestor "2" and lists "3" under
    // except, but not "1".
    py::list others;
    for (const Path& d : deny)
      if (d.text != denied) others.append(d.id);
    py::list allowed;
    for (size_t a : inside) allowed.append(allow[a].id);
    py::list must;
    must.append(any_of(s, s.path_data_type, resources));
    must.append(condition(s, s.path_ancestors_each, s.except, others));
    must.append(any_of(s, s.path_ancestors_each, allowed));
    access.append(filter_of(s, s.must, must));
  }
}

// One clause per m = 1..n: exactly m tags, and some m of the user's groups
// (by position, lexicographic order) each share a tag with the chunk.
void add_tag_groups(const State& s, py::list should, const py::list& groups) {
  size_t n = groups.size();
  // Example: with groups [[a], [b, c]] a chunk tagged a and b passes at m = 2. With [[a]] alone, m
  // ends at 1, the count asks for exactly one tag, and no clause built here admits that chunk.
  for (size_t m = 1; m <= n; ++m) {
    py::list alternatives;
    // All m together give 2^n - 1 picks, 7 for three groups and 1023 for ten, so the limit in
    // make_user_filter has to be checked before this runs.
    std::vector<size_t> pick(m);
    for (size_t i = 0; i < m; ++i) pick[i] = i;
    for (;;) {
      py::list must;
      for (size_t i : pick) must.append(any_of(s, s.path_tags_each, groups[i]));
      alternatives.append(filter_of(s, s.must, must));
      // Finds the rightmost position that can still move up, raises it and resets those after it
      // to the next numbers. For n = 3 and m = 2 the picks are 0 1, 0 2 and 1 2; then both
      // positions are at their highest, i reaches 0 and the loop ends.
      size_t i = m;
      while (i > 0 && pick[i - 1] == n - m + i - 1) --i;
      if (i == 0) break;
      ++pick[i - 1];
      for (size_t j = i; j < m; ++j) pick[j] = pick[j - 1] + 1;
    }
    py::list clause;
    clause.append(count(s, s.path_tags, s.lte, s.gte, static_cast<int>(m), static_cast<int>(m)));
    clause.append(filter_of(s, s.should, alternatives));
    should.append(filter_of(s, s.must, clause));
  }
}

py::object make_user_filter(const State& s, Args& a) {
  auto [tag_groups, org, custom_tags, kvs, allow, deny, doc_file_ids] = a.take<7>();
  py::list groups(py::reinterpret_borrow<py::object>(tag_groups));
  py::object limit = s.max_tag_groups();
  // The comparison returns -1 when Python raises, for example on a limit that is no number. That
  // is not 1, so the pending error is caught by the check after this statement.
  if (PyObject_RichCompareBool(py::int_(groups.size()).ptr(), limit.ptr(), Py_GT) == 1)
    raise(PyExc_ValueError,
          std::to_string(groups.size()) + " tag groups exceed the limit max_tag_groups (" + text_of(limit) + ")");
  if (PyErr_Occurred()) throw py::error_already_set();

  // access goes into must while still empty. The dict holds the same Python list, so the clauses
  // add_access appends later are part of the filter.
  py::list access;
  py::list must;
  must.append(filter_of(s, s.should, access));
  py::list should;
  // Each entry of should is enough by itself: the public tag, a null or empty tag field, or the
  // public org. The user's own tag groups join them at the end; must and must_not apply in any
  // case.
  should.append(any_of(s, s.path_tags_each, public_marker()));
  py::dict untagged;
  py::dict field;
  field[s.key] = s.path_tags;
  untagged[s.is_null] = field;
  should.append(untagged);
  should.append(count(s, s.path_tags, s.gte, s.lte, 0, 0));
  should.append(any_of(s, s.path_org_each, public_marker()));
  py::list must_not;
  // This matches a stored false, so a chunk without the field is not dropped.
  must_not.append(condition(s, s.path_enabled, s.value, py::bool_(false)));

  py::object mappings = s.mappings();
  py::list resources = resource_types(s, mappings);
  py::object excluded = entry(entry(mappings, py::str("exclude")), s.value);
  if (truthy(excluded) && py::len(excluded) > 0) must_not.append(any_of(s, s.path_data_type, excluded));

  add_access(s, access, org, allow, deny, resources);

  py::list no_custom;
  // [[-1]] means no restriction. Otherwise each group becomes a condition of its own in must: [[1,
  // 2], [3]] asks for 1 or 2, and for 3 as well.
  no_custom.append(public_marker());
  if (!custom_tags.is_none() && !equal(custom_tags, no_custom))
    for (py::handle group : custom_tags)
      must.append(any_of(s, s.path_custom_tags_each, py::reinterpret_borrow<py::object>(group)));

  // Each value is a pair: {"lang": ["single", "en"]} becomes a text match of "en" on
  // metadata.properties.lang. With another first entry, the second goes into a one-entry any list.
  if (!kvs.is_none() && !equal(kvs, py::dict())) {
    for (py::handle k : kvs) {
      py::object e = kvs[k];
      py::str path = to_str("metadata.properties." + text_of(k));
      if (equal(e[py::int_(0)], py::str("single"))) {
        must.append(condition(s, path, s.text, e[py::int_(1)]));
      } else {
        py::list one;
        one.append(e[py::int_(1)]);
        must.append(any_of(s, path, one));
      }
    }
  }

  if (truthy(doc_file_ids) && py::len(doc_file_ids) > 0)
    must.append(any_of(s, s.path_doc_file_id, py::reinterpret_borrow<py::object>(doc_file_ids)));

  add_tag_groups(s, should, groups);

  py::dict kwargs;
  kwargs[s.must] = must;
  kwargs[s.should] = should;
  kwargs[s.must_not] = must_not;
  return call(s.filter_class, py::tuple(), kwargs);
}

}  // namespace

// After stripping, " /7/42 " gives "42", "42" stays "42" and "/7/" gives empty text. The allow
// check for the external retriever uses this too, so a change here affects both.
std::string path_id(std::string_view path) {
  size_t n;
  while ((n = space_at_start(path)) > 0) path.remove_prefix(n);
  while ((n = space_at_end(path)) > 0) path.remove_suffix(n);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The parameter order must match the unpacking in make_user_filter and the positional arguments
// that user_filter builds for the route.
void define_user_filter(py::module_& m, const Ref<State>& s) {
  publish(m, "make_user_filter",
          Def(m, "make_user_filter")
              .params({arg("tag_groups"), arg("org"), arg("custom_tags"), arg("retriever_doc_kvs"), arg("allow"),
                       arg("deny"), arg("doc_file_ids", "", py::none())})
              .plain([s](Args& a) { return make_user_filter(*s, a); }));
}

}  // namespace corvane::retrievers
