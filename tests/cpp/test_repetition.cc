// The repetition check on its own: when a window counts, the strict
// comparison with the threshold, and grams told by their text wherever the
// outputs split it (checked against a plain reading of the rule).
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "replyforge/repetition.h"

using corvane::replyforge::check_repeat;
using corvane::replyforge::first_gram;
using corvane::replyforge::gram;
using corvane::replyforge::Repeat;
using corvane::replyforge::RepeatWindow;

namespace {

using Texts = std::vector<std::string>;

RepeatWindow window_of(const Texts& texts) {
  RepeatWindow w;
  for (const std::string& t : texts) w.push(t);
  return w;
}

Texts letters(const std::string& text) {
  Texts out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

Texts repeated(const std::string& text, size_t n) { return Texts(n, text); }

}  // namespace

TEST_CASE("window sizes and thresholds") {
  struct Case {
    const char* name;
    Texts texts;
    size_t size;
    std::optional<double> threshold;
    bool counted, hit;
    const char* first;
  };
  const double inf = HUGE_VAL;
  const Case cases[] = {
      {"empty", {}, 40, 0.1, false, false, ""},
      {"shorter than the size", letters("ababab"), 7, 0.1, false, false, "aba"},
      // aba, bab, aba, bab, ab: the first gram twice, 2 > 6 * 0.3.
      {"a hit", letters("ababab"), 6, 0.3, true, true, "aba"},
      {"below the threshold", letters("ababab"), 6, 0.4, true, false, "aba"},
      {"no threshold counts and never hits", letters("ababab"), 6, std::nullopt, true, false, "aba"},
      // aaa, aaa, aa: 2 > 4 * 0.5 is false, the comparison is strict.
      {"at the threshold", letters("aaaa"), 4, 0.5, true, false, "aaa"},
      {"just past it", letters("aaaa"), 4, 0.49, true, true, "aaa"},
      // yyy recurs three times, but only the first gram is weighed.
      {"only the first gram", Texts{"x", "y", "y", "y", "y", "y"}, 6, 0.2, true, false, "xyy"},
      // One entry makes no gram: nothing to weigh.
      {"one entry", Texts{"x"}, 1, 0.0, false, false, "x"},
      {"39 of 40", repeated("a", 39), 40, 0.0, false, false, "aaa"},
      {"40 of 40", repeated("a", 40), 40, 0.5, true, true, "aaa"},
      {"a size past any window", repeated("a", 40), SIZE_MAX, 0.0, false, false, "aaa"},
      {"an infinite share", letters("ababab"), 6, inf, true, false, "aba"},
      {"a negative infinite share", letters("ababab"), 6, -inf, true, true, "aba"},
      // "ab"+"c"+"d" and "a"+"bc"+"d" spell one gram: 2 > 6 * 0.2.
      {"one gram split two ways", Texts{"ab", "c", "d", "a", "bc", "d"}, 6, 0.2, true, true, "abcd"},
      // "abce" has the first gram's size but not its text.
      {"same size, other text", Texts{"ab", "c", "d", "ab", "c", "e"}, 6, 0.2, true, false, "abcd"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    RepeatWindow w = window_of(c.texts);
    Repeat r = check_repeat(w, c.size, c.threshold);
    CHECK(r.counted == c.counted);
    CHECK(r.hit == c.hit);
    CHECK(first_gram(w) == c.first);
  }
}

TEST_CASE("the last gram has two entries") {
  RepeatWindow w = window_of(Texts{"x", "y", "词"});
  CHECK(gram(w, 0) == "xy词");
  CHECK(gram(w, 1) == "y词");
}

TEST_CASE("a window trimmed to its size still weighs its grams right") {
  // The dropped entries' texts must not linger in the kept ones' grams.
  RepeatWindow w = window_of(Texts{"x", "y", "a", "b", "a", "b", "a", "b"});
  w.trim(6);
  CHECK(w.size() == 6);
  CHECK(first_gram(w) == "aba");
  CHECK(check_repeat(w, 6, 0.3).hit);
  w.trim(40);
  CHECK(w.size() == 6);
}

TEST_CASE("counts agree with a plain reading of the rule, wherever outputs split") {
  const Texts pieces = {"a", "b", "ab", "ba", "", "aa", "bab", "词", "\xed\xa0\x80"};
  const double thresholds[] = {0.0, 0.1, 0.2, 0.3};
  std::mt19937 pick(7);
  for (int round = 0; round < 3000; ++round) {
    Texts texts(2 + pick() % 11);
    for (std::string& t : texts) t = pieces[pick() % pieces.size()];
    double threshold = thresholds[pick() % 4];
    Texts grams;
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
      std::string g;
      for (size_t k = i; k < i + 3 && k < texts.size(); ++k) g += texts[k];
      grams.push_back(g);
    }
    size_t count = 0;
    for (const std::string& g : grams) count += g == grams[0];
    RepeatWindow w = window_of(texts);
    Repeat r = check_repeat(w, texts.size(), threshold);
    CAPTURE(round);
    REQUIRE(r.counted);
    REQUIRE(r.hit == (static_cast<double>(count) > static_cast<double>(texts.size()) * threshold));
    REQUIRE(first_gram(w) == grams[0]);
  }
}
