// Applying the matches of one text, in plain C++ on UTF-8 bytes: no Python
// object is touched, so callers may run it with the GIL released.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::synonyms {

// One distinct variant found in the text, with its canonical word.
struct Variant {
  std::string text;       // never empty
  std::string canonical;  // may be empty
};

struct Rewritten {
  std::string text;
  bool applied = false;  // some match was applied (not skipped)
};

// The work one text's rewrite may take: kStepsPerByte steps for each byte of
// its UTF-8 form, counting every text shorter than kFloorBytes as that long.
// A step is about one byte read or written, or one match looked at; a
// rewrite that would take more stops with RewriteTooCostly. Ordinary
// questions take a few steps per byte.
inline constexpr uint64_t kStepsPerByte = 64;
inline constexpr uint64_t kFloorBytes = 256 * 1024;
uint64_t work_budget(size_t bytes);
// Gathering one match through the interpreter, before apply_matches: the
// matches of a text may take this many steps each of its budget, at most.
inline constexpr uint64_t kStepsPerMatch = 32;

// Thrown when a rewrite would go past its text's work budget.
class RewriteTooCostly : public std::runtime_error {
 public:
  RewriteTooCostly(size_t bytes, uint64_t budget);
  size_t bytes;     // the text's length in bytes
  uint64_t budget;  // the steps it was allowed
};

// The running text after each match in `order` (indexes into `variants`,
// in the automaton's order: every occurrence of every variant in `text`,
// overlapping ones included, by end, and at one end the longer first) is
// applied to it in turn: a match is skipped when its canonical word contains
// the variant and the running text contains the canonical word; otherwise
// every occurrence of the variant in the running text (left to right,
// non-overlapping) becomes the canonical word. Throws RewriteTooCostly past
// work_budget(text.size()).
Rewritten apply_matches(std::string_view text, const std::vector<Variant>& variants,
                        const std::vector<uint32_t>& order);

}  // namespace corvane::synonyms
