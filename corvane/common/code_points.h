// Counting characters of UTF-8 text without the interpreter, for the
// engines that work on plain C++ text (and are tested without Python).
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// The characters (code points) of UTF-8 text, as len() counts them. A lone
// surrogate passed through as its three bytes counts once, as it does in
// Python.
inline size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace corvane
