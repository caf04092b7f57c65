// The answer text window: pending text released to the client whole, so a
// tag spelled over several outputs arrives in one piece.
#include "replyforge/text_window.h"

#include "common/code_points.h"

namespace corvane::replyforge {

namespace {

constexpr std::string_view kTags[] = {"<think>", "</think>", "<sup>", "</sup>"};
constexpr std::string_view kOpen = "<sup>", kClose = "</sup>";
// A citation mark longer than this is no mark: pending text stays short.
constexpr size_t kMarkLimit = 64;

enum class Scan { Text, Prefix, Tag };

// How the whole text stands to the four tags; `tag` is the one it equals.
Scan scan(std::string_view text, std::string_view& tag) {
  Scan found = Scan::Text;
  for (std::string_view t : kTags) {
    if (t.substr(0, text.size()) != text || text.size() > t.size()) continue;
    if (text.size() < t.size()) {
      found = Scan::Prefix;
      continue;
    }
    tag = t;
    return Scan::Tag;
  }
  return found;
}

// The first fragment of a stream loses its leading line breaks.
std::optional<std::string> out(Window& w, std::string text) {
  if (!w.first_sent) {
    size_t lead = text.find_first_not_of("\r\n");
    if (lead == std::string::npos) return std::nullopt;
    text.erase(0, lead);
  }
  w.first_sent = true;
  return text;
}

}  // namespace

Release step_plain(Window& w) {
  Release r;
  std::string_view tag;
  // Swallowing a mark: its closing tag ends it, and what follows in the
  // same window is taken as a window of its own.
  if (w.status == Window::Status::InMark) {
    size_t close = w.pending.find(kClose);
    if (close != std::string::npos) {
      r.counted = true;
      ++w.counter;
      w.pending.erase(0, close + kClose.size());
      w.status = Window::Status::Releasing;
      Scan rest = scan(w.pending, tag);
      if (w.pending.empty() || rest == Scan::Prefix) return r;
      if (rest == Scan::Tag && tag == kOpen)
        w.status = Window::Status::InMark;
      else if (!(rest == Scan::Tag && tag == kClose))
        r.text = out(w, w.pending);
      w.pending.clear();
      return r;
    }
  }
  Scan kind = scan(w.pending, tag);
  if (kind == Scan::Prefix) return r;
  if (kind == Scan::Tag && tag == kOpen) w.status = Window::Status::InMark;
  if (kind == Scan::Tag && tag == kClose) w.status = Window::Status::MarkClosed;
  r.counted = true;
  ++w.counter;
  if (w.status == Window::Status::Releasing) r.text = out(w, w.pending);
  if (w.status == Window::Status::MarkClosed) w.status = Window::Status::Releasing;
  w.pending.clear();
  return r;
}

size_t releasable(const Window& w) {
  const std::string& p = w.pending;
  size_t open = p.rfind(kOpen);
  if (open != std::string::npos && p.find(kClose, open) == std::string::npos &&
      code_points(std::string_view(p).substr(open)) < kMarkLimit)
    return open;
  for (size_t n = kOpen.size() - 1; n > 0; --n)
    if (p.size() >= n && std::string_view(p).substr(p.size() - n) == kOpen.substr(0, n)) {
      if (p.size() == n) break;  // the whole window: the tag scan below holds it
      return p.size() - n;
    }
  std::string_view tag;
  return scan(p, tag) == Scan::Prefix ? 0 : p.size();
}

Release release_prefix(Window& w, std::string text, size_t consumed) {
  Release r;
  r.counted = true;
  ++w.counter;
  w.pending.erase(0, consumed);
  if (!text.empty()) r.text = out(w, std::move(text));
  return r;
}

Release release_tail(Window& w) {
  Release r;
  if (w.pending.empty()) return r;
  r.counted = true;
  ++w.counter;
  bool sent = w.first_sent;
  r.text = out(w, std::move(w.pending));
  w.first_sent = sent;
  w.pending.clear();
  return r;
}

}  // namespace corvane::replyforge
