// The one way a module writes to the host's logger.
//
// A call writes one finished line at the level asked: the text is complete
// when it reaches the logger (no format arguments left for it to fill in,
// nothing added before or after), so what the host records is exactly the
// text given. A line that quotes a peer's text is redacted and bounded
// before it gets here (common/redaction.h, common/secrets.h).
#pragma once

#include <string_view>

#include "common/py.h"

namespace corvane {

// logger.<level>(line), `level` naming the logger's method ("debug",
// "info", "warning", "error"). The logger is the host's, read by the caller
// (a module reads it at import or per call, as its import table says).
void log_line(py::handle logger, const char* level, py::handle line);

// The same for a line built in C++ as UTF-8 (lone surrogates pass through,
// as to_str gives them).
void log_line(py::handle logger, const char* level, std::string_view line);

}  // namespace corvane
