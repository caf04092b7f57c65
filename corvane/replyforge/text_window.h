// The answer text window: the pending text between the model's outputs and
// the client, released whole so that a tag spelled over several outputs
// arrives in one piece. Plain C++ on the text's UTF-8 bytes (lone
// surrogates passed through); the host's citation functions come in as a
// callback, so the window itself needs no interpreter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::replyforge {

struct Window {
  // What the next release step does with the pending text (numbering off):
  //  * Releasing: gives it out;
  //  * InMark: swallows it, as part of a citation mark ("<sup>" came and
  //    its "</sup>" not yet);
  //  * MarkClosed: swallows this step's text, the closing "</sup>" itself,
  //    and is Releasing again after it.
  enum class Status { Releasing, InMark, MarkClosed };
  std::string pending;
  Status status = Status::Releasing;
  bool first_sent = false;
  long counter = 0;
};

// What a release step gives out: whether a step was counted, and the text
// to yield (none when swallowed or emptied by the leading line breaks).
struct Release {
  bool counted = false;
  std::optional<std::string> text;
};

// Numbering off: one step over the whole pending text.
Release step_plain(Window& w);
// Numbering on: how much of the pending text may go now (0: hold); a mark
// still open, or a trailing beginning of "<sup>", waits for its end.
size_t releasable(const Window& w);
// Numbering on: release `text` (the renumbered first `consumed` bytes).
Release release_prefix(Window& w, std::string text, size_t consumed);
// After the last output: whatever is still pending.
Release release_tail(Window& w);

// Numbering on: one step. `renumber(held)` is given the text that may go
// now and returns it with its marks renumbered; it is not called while the
// window holds, and whatever it throws leaves the window as it was.
template <class Renumber>
Release step_numbered(Window& w, Renumber&& renumber) {
  size_t n = releasable(w);
  if (n == 0) return {};
  std::string text = std::forward<Renumber>(renumber)(std::string_view(w.pending).substr(0, n));
  return release_prefix(w, std::move(text), n);
}

}  // namespace corvane::replyforge
