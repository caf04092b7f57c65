// The one way a module writes to the host's logger.
//
// A call writes one finished line at the level asked: the text is complete
// when it reaches the logger (no format arguments left for it to fill in,
// nothing added before or after), so what the host records is exactly the
// text given, within two bounds that hold for every line here: a line is at
// most kLogLineLimit characters (a longer one keeps its start and ends with
// the note saying how much was left out), and a lone surrogate is written as
// its escape ("\ud800"), as error texts write it, so any log file that
// writes UTF-8 takes the line. A line that quotes a peer's text is redacted
// before it gets here (common/redaction.h, common/secrets.h): masking comes
// before the cut.
#pragma once

#include <string_view>

#include "common/py.h"

namespace corvane {

// logger.<level>(line), `level` naming the logger's method ("debug",
// "info", "warning", "error"). The logger is the host's, read by the caller
// (a module reads it at import or per call, as its import table says).
// `line` is a str, or a value whose str() is the line (passed on itself
// when its text is within both bounds).
void log_line(py::handle logger, const char* level, py::handle line);

// The same for a line built in C++ as UTF-8 (lone surrogates pass through,
// as to_str gives them).
void log_line(py::handle logger, const char* level, std::string_view line);

// Whether the logger writes lines of `level` at all (logger.isEnabledFor),
// so a costly line is not built for nothing. A logger without that method
// is taken to write every level.
bool log_enabled(py::handle logger, const char* level);

}  // namespace corvane
