// The chunk ids of one stamping call: a document's or chunk's position in
// the list, written as the canonical text of the UUID whose 128-bit value is
// that position. Ids restart at 0 on every call, so they are unique within
// one list only; storage and retrieval rely on exactly this text.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// 0 -> 00000000-0000-0000-0000-000000000000, 26 -> ...-00000000001a.
std::string position_uuid_text(std::uint64_t position);

}  // namespace corvane
