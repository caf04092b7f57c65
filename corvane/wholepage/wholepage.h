// Module corvane.wholepage: a file's plain text kept as payload segments in a
// knowledge base's "<kb>_wholepage" collection.
#pragma once

#include <cstdint>
#include <string>

#include "common/module.h"

namespace corvane::wholepage {

// Canonical text of the UUID whose 128-bit value is `position`
// (0 -> 00000000-0000-0000-0000-000000000000).
std::string position_uuid_text(std::uint64_t position);

// Binds the outside names (looked up again as module attributes per call).
void bind_names(py::module_& m);

void define_split(py::module_& m);
void define_save(py::module_& m);

}  // namespace corvane::wholepage
