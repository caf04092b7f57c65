// Every occurrence of one text in another replaced, as str.replace does it,
// in plain C++ for the engines that work on UTF-8 bytes (UTF-8 is
// self-synchronising, so byte matches are character matches).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` with every occurrence of `from` (left to right, non-overlapping)
// replaced by `to`. An empty `from` leaves the text as it is (str.replace
// would insert `to` around every character; no caller passes one).
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.assign(text);
    return out;
  }
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

}  // namespace corvane
