#include "shared/position_uuid.h"

namespace corvane {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string position_uuid_text(std::uint64_t position) {
  // The high 64 bits of a position are always zero.
  std::string hex(32, '0');
  for (int i = 31; i >= 16 && position; --i, position >>= 4) hex[i] = kDigits[position & 0xf];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace corvane
