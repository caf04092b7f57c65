// Repetition detection: a model caught in a loop writes the window's first
// run of three outputs again and again.
#include "replyforge/repetition.h"

#include <algorithm>
#include <string_view>

namespace corvane::replyforge {

namespace {

using Entries = std::deque<RepeatWindow::Entry>;

// Any odd base does; this one spreads the bytes of short texts well.
constexpr uint64_t kBase = 0x100000001b3ULL;

// The entries of the gram that starts at `at`: three, or fewer at the end.
struct Gram {
  std::string_view part[3];
  size_t parts = 0, size = 0;
};

Gram gram_at(Entries::const_iterator at, Entries::const_iterator end) {
  Gram g;
  for (; at != end && g.parts < 3; ++at) {
    g.part[g.parts++] = at->text;
    g.size += at->text.size();
  }
  return g;
}

std::string gram_text(const Gram& g) {
  std::string text;
  for (size_t i = 0; i < g.parts; ++i) text += g.part[i];
  return text;
}

// Whether two grams spell the same text, compared piece by piece.
bool same_text(const Gram& a, const Gram& b) {
  if (a.size != b.size) return false;
  size_t i = 0, j = 0;
  std::string_view x = a.part[0], y = b.part[0];
  while (i < a.parts && j < b.parts) {
    size_t n = std::min(x.size(), y.size());
    if (x.substr(0, n) != y.substr(0, n)) return false;
    x.remove_prefix(n);
    y.remove_prefix(n);
    if (x.empty() && ++i < a.parts) x = a.part[i];
    if (y.empty() && ++j < b.parts) y = b.part[j];
  }
  return true;
}

}  // namespace

void RepeatWindow::push(std::string text) {
  Entry e;
  for (unsigned char c : text) {
    e.hash = e.hash * kBase + c;
    e.scale *= kBase;
  }
  e.gram_hash = e.hash;
  e.gram_size = text.size();
  e.text = std::move(text);
  entries_.push_back(std::move(e));
  // The grams of the two entries before reach this one now. The arithmetic
  // is modular, so a gram's fingerprint depends on its text only, not on
  // where the outputs split it.
  const Entry& last = entries_.back();
  size_t n = entries_.size();
  for (size_t k = n >= 3 ? n - 3 : 0; k + 1 < n; ++k) {
    entries_[k].gram_hash = entries_[k].gram_hash * last.scale + last.hash;
    entries_[k].gram_size += last.text.size();
  }
}

void RepeatWindow::trim(size_t size) {
  while (entries_.size() > size) entries_.pop_front();
}

std::string gram(const RepeatWindow& window, size_t i) {
  const Entries& entries = window.entries();
  return gram_text(gram_at(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end()));
}

std::string first_gram(const RepeatWindow& window) { return window.empty() ? std::string() : gram(window, 0); }

Repeat check_repeat(const RepeatWindow& window, size_t size, std::optional<double> threshold) {
  Repeat r;
  const Entries& entries = window.entries();
  if (entries.empty() || entries.size() < size || entries.size() < 2) return r;
  r.counted = true;
  if (!threshold) return r;
  // Only the first gram is weighed, so only its recurrences are counted; a
  // gram whose size or fingerprint differs cannot spell it, and most do.
  const RepeatWindow::Entry& first = entries.front();
  Gram first_parts = gram_at(entries.begin(), entries.end());
  size_t count = 0;
  auto at = entries.begin(), end = entries.end();
  for (size_t i = 0; i + 1 < entries.size(); ++i, ++at)
    if (at->gram_hash == first.gram_hash && at->gram_size == first.gram_size)
      count += same_text(gram_at(at, end), first_parts);
  r.hit = static_cast<double>(count) > static_cast<double>(entries.size()) * *threshold;
  return r;
}

}  // namespace corvane::replyforge
