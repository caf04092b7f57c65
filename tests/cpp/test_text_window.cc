// The answer text window on its own: what each step releases, holds or
// swallows, with numbering off and on (the renumbering a plain C++
// function here).
#include <doctest/doctest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "replyforge/text_window.h"

using corvane::replyforge::Release;
using corvane::replyforge::release_tail;
using corvane::replyforge::step_numbered;
using corvane::replyforge::step_plain;
using corvane::replyforge::Window;

namespace {

// A mark's number moved by one, as a stand-in for the host's renumbering.
std::string bump(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= '1' && c <= '8') ++c;
  return out;
}

// The fragments one stream of outputs yields, the tail release included.
std::vector<std::string> fragments(const std::vector<std::string>& outputs, bool numbered, Window& w) {
  std::vector<std::string> out;
  auto take = [&](const Release& r) {
    if (r.text) out.push_back(*r.text);
  };
  for (const std::string& delta : outputs) {
    w.pending += delta;
    take(numbered ? step_numbered(w, bump) : step_plain(w));
  }
  take(release_tail(w));
  return out;
}

std::vector<std::string> fragments(const std::vector<std::string>& outputs, bool numbered) {
  Window w;
  return fragments(outputs, numbered, w);
}

using Texts = std::vector<std::string>;

}  // namespace

TEST_CASE("fragments of a stream") {
  struct Case {
    Texts outputs;
    bool numbered;
    Texts expected;
  };
  const Case cases[] = {
      {{"Hel", "lo"}, false, {"Hel", "lo"}},
      // The first fragment loses its leading line breaks, however many
      // outputs they take.
      {{"\n\nword"}, false, {"word"}},
      {{"\n", "\r\nnext", "\nkept"}, false, {"next", "\nkept"}},
      // Numbering off: a mark that comes tag by tag is swallowed, then text
      // flows again.
      {{"<", "sup", ">", "1", "</", "sup", ">", "after"}, false, {"after"}},
      // A mark inside a longer window is no tag window: released as it is.
      {{"x<sup>1</sup>"}, false, {"x<sup>1</sup>"}},
      {{"<sup>", "1</sup>。后文"}, false, {"。后文"}},
      // An opening tag never closed swallows the rest of the stream.
      {{"<sup>", "x", "y"}, false, {}},
      {{"<", "thi", "nk>", "x"}, false, {"<think>", "x"}},
      {{"<", "thi", "nk>", "x"}, true, {"<think>", "x"}},
      {{"a", "<", "b"}, false, {"a", "<b"}},
      // The tail release gives out a held tag beginning.
      {{"a", "</th"}, false, {"a", "</th"}},
      {{"a", "</th"}, true, {"a", "</th"}},
      // Numbering on: a mark is held until it closes and released whole,
      // renumbered.
      {{"<", "sup", ">", "3", "</", "sup", ">"}, true, {"<sup>4</sup>"}},
      {{"见<su", "p>3</sup>"}, true, {"见", "<sup>4</sup>"}},
      {{"见<sup>3</sup>和<sup>5</sup>"}, true, {"见<sup>4</sup>和<sup>6</sup>"}},
      // A trailing beginning of "<sup>" waits; one that turns out to be
      // something else goes with what follows.
      {{"a<s", "pan>"}, true, {"a", "<span>"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.numbered);
    CAPTURE(c.outputs.size());
    CHECK(fragments(c.outputs, c.numbered) == c.expected);
  }
}

TEST_CASE("the counter counts release steps, swallowed and tail ones too") {
  Window w;
  // "<", "sup" held; ">" swallowed; "1" swallowed; "</sup>" swallowed;
  // "x" released; the tail release of the held "<" counted too.
  CHECK(fragments({"<", "sup", ">", "1", "</sup>", "x", "<"}, false, w) == Texts{"x", "<"});
  CHECK(w.counter == 5);
  CHECK(w.status == Window::Status::Releasing);

  // An empty output into an empty window is no step.
  Window empty;
  empty.pending += "";
  CHECK_FALSE(step_plain(empty).counted);
  CHECK_FALSE(release_tail(empty).counted);
  CHECK(empty.counter == 0);
}

TEST_CASE("a line break alone is dropped and the first fragment is still to come") {
  Window w;
  w.pending = "\n";
  Release r = step_plain(w);
  CHECK(r.counted);
  CHECK_FALSE(r.text);
  CHECK_FALSE(w.first_sent);
  CHECK(w.pending.empty());
  // The tail release trims too, and leaves the flag as it was.
  w.pending = "\r\n";
  CHECK_FALSE(release_tail(w).text);
  w.pending = "\nend";
  CHECK(*release_tail(w).text == "end");
  CHECK_FALSE(w.first_sent);
}

TEST_CASE("an open mark is held for fewer than 64 characters, counted as Python counts them") {
  // A lone surrogate, as texts cross from the interpreter: three bytes, one
  // character.
  const std::string surrogate = "\xed\xa0\x80";
  std::string mark = "<sup>";
  for (int i = 0; i < 58; ++i) mark += surrogate;  // 63 characters, 179 bytes
  Window w;
  std::vector<std::string> seen;
  auto record = [&](std::string_view held) {
    seen.emplace_back(held);
    return std::string(held);
  };
  w.pending = "x" + mark;
  Release r = step_numbered(w, record);
  CHECK(*r.text == "x");
  CHECK(w.pending == mark);
  // Held: the renumbering is not even asked.
  seen.clear();
  CHECK_FALSE(step_numbered(w, record).counted);
  CHECK(seen.empty());
  // The 64th character: no mark after all, released whole and unchanged.
  w.pending += surrogate;
  r = step_numbered(w, record);
  CHECK(*r.text == mark + surrogate);
  CHECK(seen == std::vector<std::string>{mark + surrogate});
  CHECK(w.pending.empty());
}

TEST_CASE("a renumbering that throws leaves the window as it was") {
  Window w;
  w.pending = "见<sup>3</sup>";
  auto failing = [](std::string_view) -> std::string { throw std::runtime_error("host failed"); };
  CHECK_THROWS_AS(step_numbered(w, failing), std::runtime_error);
  CHECK(w.pending == "见<sup>3</sup>");
  CHECK(w.counter == 0);
  CHECK_FALSE(w.first_sent);
}

TEST_CASE("numbering off: a closing tag alone is swallowed once, then text flows") {
  Window w;
  w.pending = "</sup>";
  Release r = step_plain(w);
  CHECK(r.counted);
  CHECK_FALSE(r.text);
  CHECK(w.status == Window::Status::Releasing);
  w.pending = "y";
  CHECK(*step_plain(w).text == "y");
}
