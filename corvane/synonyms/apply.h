// Applying the matches of one text, in plain C++ on UTF-8 bytes: no Python
// object is touched, so callers may run it with the GIL released.
#pragma once

#include <cstdint>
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

// The running text after each match in `order` (indexes into `variants`,
// in the automaton's order) is applied to it in turn: a match is skipped when
// its canonical word contains the variant and the running text contains the
// canonical word; otherwise every occurrence of the variant in the running
// text (left to right, non-overlapping) becomes the canonical word.
Rewritten apply_matches(std::string_view text, const std::vector<Variant>& variants,
                        const std::vector<uint32_t>& order);

}  // namespace corvane::synonyms
