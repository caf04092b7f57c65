// The synonym rewrite on its own: matches applied one after another to the
// running text, checked against a plain reading of the rule (every match
// rewriting the whole running text) on a table of cases and on random
// small ones whose variants overlap, nest and rewrite one another; long
// texts of the shapes that used to take a pass per match; the work budget.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/replace_all.h"
#include "synonyms/apply.h"

using corvane::replace_all;
using corvane::synonyms::apply_matches;
using corvane::synonyms::RewriteTooCostly;
using corvane::synonyms::Rewritten;
using corvane::synonyms::Variant;
using corvane::synonyms::work_budget;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the automaton hands out: every occurrence of every variant, by end,
// and at one end the longer variant first. Only variants found are kept.
struct Found {
  std::vector<Variant> variants;
  std::vector<uint32_t> order;
};

Found find_all(const std::string& text, const Pairs& mapping) {
  std::unordered_map<std::string_view, size_t> index;
  std::set<size_t, std::greater<>> lengths;
  for (size_t i = 0; i < mapping.size(); ++i) {
    index.emplace(mapping[i].first, i);
    lengths.insert(mapping[i].first.size());
  }
  Found out;
  std::vector<int64_t> id(mapping.size(), -1);
  std::string_view all(text);
  for (size_t end = 1; end <= text.size(); ++end) {
    for (size_t length : lengths) {
      if (length > end) continue;
      auto at = index.find(all.substr(end - length, length));
      if (at == index.end()) continue;
      size_t i = at->second;
      if (id[i] < 0) {
        id[i] = static_cast<int64_t>(out.variants.size());
        out.variants.push_back(Variant{mapping[i].first, mapping[i].second});
      }
      out.order.push_back(static_cast<uint32_t>(id[i]));
    }
  }
  return out;
}

// The rule read plainly; std::nullopt once the running texts it rewrote add
// up to more than `limit` bytes.
std::optional<Rewritten> plain(const std::string& text, const Found& found, size_t limit = SIZE_MAX) {
  Rewritten out{text, false};
  size_t work = 0;
  for (uint32_t id : found.order) {
    const Variant& v = found.variants[id];
    if (v.canonical.find(v.text) != std::string::npos && out.text.find(v.canonical) != std::string::npos) continue;
    out.text = replace_all(out.text, v.text, v.canonical);
    out.applied = true;
    work += out.text.size();
    if (work > limit) return std::nullopt;
  }
  return out;
}

Rewritten rewrite(const std::string& text, const Pairs& mapping) {
  Found found = find_all(text, mapping);
  return apply_matches(text, found.variants, found.order);
}

std::string repeat(const std::vector<std::string>& pieces, size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) out += pieces[rng() % pieces.size()];
  return out;
}

// A text of the pieces, short enough for the plain rule to check it.
void agrees_with_plain(const Pairs& mapping, const std::vector<std::string>& pieces, size_t bytes, uint32_t seed) {
  std::string text = repeat(pieces, bytes, seed);
  Found found = find_all(text, mapping);
  CHECK(apply_matches(text, found.variants, found.order).text == plain(text, found)->text);
}

}  // namespace

TEST_CASE("the rule's cases") {
  struct Case {
    const char* name;
    Pairs mapping;
    std::string text, expected;
    bool applied;
  };
  const Case cases[] = {
      {"each match rewrites every occurrence", {{"x1", "X"}, {"y1", "Y"}}, "x1 y1 x1", "X Y X", true},
      {"a canonical word that holds its variant and stands in the text",
       {{"AI", "AI assistant"}},
       "AI assistant and AI",
       "AI assistant and AI",
       false},
      {"the longer variant first at one end", {{"AB", "P"}, {"B", "Q"}}, "AB", "P", true},
      {"a later match rewrites a written word", {{"AB", "PB"}, {"B", "Q"}}, "AB", "PQ", true},
      {"nothing found", {{"x1", "X"}}, "nothing here", "nothing here", false},
      {"a pair rewritten back and forth", {{"汽车", "轿车"}, {"轿车", "汽车"}}, "汽车和轿车", "汽车和汽车", true},
      {"the pair again, one more match", {{"汽车", "轿车"}, {"轿车", "汽车"}}, "汽车轿车汽车", "轿车轿车轿车", true},
      {"a cycle of three", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, "abc", "aaa", true},
      {"a variant equal to its canonical word", {{"ab", "ab"}, {"cd", "ab"}}, "cd ab", "ab ab", true},
      {"only itself, present", {{"ab", "ab"}}, "ab", "ab", false},
      {"removing a variant joins its neighbours", {{"ab", ""}, {"xy", "Z"}}, "xaby xy", "Z Z", true},
      {"a self-overlapping variant", {{"aa", "a"}}, "aaaa aa", "a a", true},
      {"left to right within a run", {{"aba", "X"}}, "ababa aba", "Xba X", true},
      {"the first variant seen wins an overlap", {{"bc", "X"}, {"ab", "Y"}}, "bc abc", "X aX", true},
      {"a replacement completes a later variant", {{"b", "a"}, {"xa", "Z"}}, "xb xa", "Z Z", true},
      {"a skipped match depends on the running text", {{"a", "ab"}, {"b ", "Q"}}, "a b a", "aQQab", true},
      {"a nested variant rewrites inside the others",
       {{"数据", "数据库"}, {"库", "仓"}},
       "数据和库",
       "数据仓和仓",
       true},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    Rewritten got = rewrite(c.text, c.mapping);
    CHECK(got.text == c.expected);
    CHECK(got.applied == c.applied);
    auto reference = plain(c.text, find_all(c.text, c.mapping));
    CHECK(reference->text == c.expected);
  }
}

TEST_CASE("random small cases agree with the plain rule") {
  // Small alphabets make variants overlap, nest and meet across
  // replacements; canonical words come from the same pool as the variants,
  // so pairs, chains and cycles are common.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b"},
      {"a", "b", "c"},
      {"a", "é", "\xed\xa0\x80", "😀"},
      {"a", "b", "c", "d", "e", "f", "g"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"}};
  std::mt19937 rng(20261218);
  size_t stopped = 0, checked = 0;
  for (int round = 0; round < 10000; ++round) {
    const auto& letters = alphabets[rng() % alphabets.size()];
    auto word = [&](size_t most) {
      std::string w;
      for (size_t n = 1 + rng() % most; n > 0; --n) w += letters[rng() % letters.size()];
      return w;
    };
    std::vector<std::string> pool;
    for (size_t n = 1 + rng() % 5; n > 0; --n) pool.push_back(word(3));
    Pairs mapping;
    // A quarter of the cases have enough variants to be checked through
    // automata rather than pair by pair.
    for (size_t n = rng() % 4 ? 1 + rng() % 5 : 8 + rng() % 10; n > 0; --n) {
      std::string v = rng() % 2 ? pool[rng() % pool.size()] : word(3);
      if (std::any_of(mapping.begin(), mapping.end(), [&](const auto& p) { return p.first == v; })) continue;
      std::string c = rng() % 8 == 0 ? "" : rng() % 2 ? pool[rng() % pool.size()] : word(4);
      mapping.emplace_back(v, c);
    }
    std::string text;
    for (size_t n = rng() % 30; n > 0; --n)
      text += rng() % 2 ? mapping[rng() % mapping.size()].first : letters[rng() % letters.size()];
    CAPTURE(text);
    Found found = find_all(text, mapping);
    auto reference = plain(text, found, 50000);
    // The text alone (a few matches in a short text are applied as the rule
    // reads), and followed by filler that no variant meets, which takes the
    // ways that avoid a pass per match.
    for (const std::string& filler : {std::string(), std::string(16 * 1024, '.')}) {
      try {
        Rewritten got = apply_matches(text + filler, found.variants, found.order);
        Rewritten expected = reference ? *reference : *plain(text, found);
        CHECK(got.text == expected.text + filler);
        CHECK(got.applied == expected.applied);
        ++checked;
      } catch (const RewriteTooCostly& e) {
        // Only a rewrite far past modest work may stop.
        CHECK_FALSE(reference.has_value());
        CHECK(e.bytes == text.size() + filler.size());
        ++stopped;
      }
    }
  }
  CHECK(checked > 19000);
  MESSAGE("stopped by the budget: " << stopped);
}

TEST_CASE("random words that only rewrite one another agree with the plain rule") {
  // Bracketed words never overlap or hold one another; as canonical words of
  // one another they form pairs, chains and cycles, now and then beside a
  // canonical word that does meet them.
  std::mt19937 rng(18122026);
  auto bracketed = [&] {
    std::string w = "<";
    for (size_t n = 1 + rng() % 3; n > 0; --n) w += "ab"[rng() % 2];
    return w + ">";
  };
  for (int round = 0; round < 3000; ++round) {
    Pairs mapping;
    for (size_t n = 1 + rng() % 14; n > 0; --n) {
      std::string v = bracketed();
      if (std::any_of(mapping.begin(), mapping.end(), [&](const auto& p) { return p.first == v; })) continue;
      mapping.emplace_back(v, rng() % 20 ? bracketed() : "b><a");
    }
    std::string text;
    for (size_t n = rng() % 40; n > 0; --n) text += rng() % 3 ? mapping[rng() % mapping.size()].first : "a";
    CAPTURE(text);
    Found found = find_all(text, mapping);
    Rewritten expected = *plain(text, found);
    std::string filler(16 * 1024, '.');
    Rewritten got = apply_matches(text + filler, found.variants, found.order);
    CHECK(got.text == expected.text + filler);
    CHECK(got.applied == expected.applied);
  }
}

TEST_CASE("long texts of the shapes that took a pass per match") {
  const size_t size = 1 << 20;
  SUBCASE("a pair rewritten back and forth ends as the last match leaves it") {
    std::string text = repeat({"汽车", "轿车", "，请问"}, size, 1);
    Found found = find_all(text, {{"汽车", "轿车"}, {"轿车", "汽车"}});
    Rewritten got = apply_matches(text, found.variants, found.order);
    const std::string& last = found.variants[found.order.back()].canonical;
    CHECK(got.text == replace_all(replace_all(text, "汽车", last), "轿车", last));
  }
  SUBCASE("many variants that rewrite one another in a cycle") {
    Pairs mapping;
    std::vector<std::string> pieces = {"，"};
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
      mapping.emplace_back("〔" + std::to_string(i) + "〕", "〔" + std::to_string((i + 1) % n) + "〕");
      pieces.push_back(mapping.back().first);
    }
    agrees_with_plain(mapping, pieces, size / 16, 5);
  }
  SUBCASE("one overlapping group among many independent ones") {
    Pairs mapping;
    std::vector<std::string> pieces = {"数据库", "据库表", "数据库表", "，"};
    mapping.emplace_back("数据库", "DB");
    mapping.emplace_back("据库表", "表格");
    for (int i = 0; i < 20000; ++i) {
      mapping.emplace_back("〔" + std::to_string(i) + "〕", "【" + std::to_string(i) + "】");
      pieces.push_back(mapping.back().first);
    }
    // Every bracketed variant becomes its own word; the group's first match
    // decides which of its two variants goes first where they overlap.
    std::mt19937 rng(2);
    std::string text, expected;
    while (text.size() < size) {
      size_t i = rng() % pieces.size();
      text += pieces[i];
      expected += i < 4 ? pieces[i] : mapping[i - 2].second;
    }
    Found found = find_all(text, mapping);
    Rewritten got = apply_matches(text, found.variants, found.order);
    uint32_t lead = *std::find_if(found.order.begin(), found.order.end(), [&](uint32_t id) {
      return found.variants[id].text == "数据库" || found.variants[id].text == "据库表";
    });
    bool db_first = found.variants[lead].text == "数据库";
    expected = replace_all(expected, mapping[db_first ? 0 : 1].first, mapping[db_first ? 0 : 1].second);
    expected = replace_all(expected, mapping[db_first ? 1 : 0].first, mapping[db_first ? 1 : 0].second);
    CHECK(got.text == expected);
  }
  SUBCASE("one variant nested inside all others") {
    Pairs mapping = {{"车", "车辆"}};
    std::vector<std::string> pieces = {"，"};
    for (int i = 0; i < 1000; ++i) {
      mapping.emplace_back(std::to_string(i) + "号车", "第" + std::to_string(i) + "号");
      pieces.push_back(mapping.back().first);
    }
    agrees_with_plain(mapping, pieces, size / 32, 3);
  }
}

TEST_CASE("the work budget") {
  // The same shape, short: past what tracking occurrences affords, within
  // what the rule as it reads does, so it is rewritten, not stopped.
  agrees_with_plain({{"汽车", "轿车"}, {"轿车", "汽车"}, {"车辆", "车"}}, {"汽车", "轿车", "车辆", "，"}, 9000, 4);
  // A pair rewritten back and forth beside a variant that overlaps both:
  // every match rewrites most of the text.
  std::string text = repeat({"汽车", "轿车", "车辆", "，"}, 1 << 20, 4);
  Found found = find_all(text, {{"汽车", "轿车"}, {"轿车", "汽车"}, {"车辆", "车"}});
  try {
    apply_matches(text, found.variants, found.order);
    FAIL("the rewrite was not stopped");
  } catch (const RewriteTooCostly& e) {
    CHECK(e.bytes == text.size());
    CHECK(e.budget == work_budget(text.size()));
  }
}
