// Repetition detection on the latest outputs: a model caught in a loop
// writes the window's first run of three outputs again and again. Plain C++
// on the outputs' UTF-8 texts; the settings are read by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace corvane::replyforge {

// The repetition window: the latest outputs' texts, oldest first. Each entry
// keeps a fingerprint of its text (a polynomial hash and the base's power
// for its length) and of the gram that starts there, kept up as outputs
// come, so the check after every output compares grams' text only when
// their fingerprints agree.
class RepeatWindow {
 public:
  struct Entry {
    std::string text;
    uint64_t hash = 0, scale = 1;
    // The gram that starts here: this entry and the next two, or as many
    // as have come.
    uint64_t gram_hash = 0;
    size_t gram_size = 0;
  };
  void push(std::string text);
  // Drops the oldest entries beyond `size`.
  void trim(size_t size);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// Repetition: whether the window was long enough to count (at least `size`
// entries, and two), and whether its first gram recurs more often than
// `threshold` times its length allows (never without a threshold).
struct Repeat {
  bool counted = false, hit = false;
};
Repeat check_repeat(const RepeatWindow& window, size_t size, std::optional<double> threshold);
// The text of the gram that starts at entry `i` (i < the window's size).
std::string gram(const RepeatWindow& window, size_t i);
// The window's first gram: its first three entries ("" when empty).
std::string first_gram(const RepeatWindow& window);

}  // namespace corvane::replyforge
