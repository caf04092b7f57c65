#include "common/log.h"

#include <cstring>

#include "common/redaction.h"
#include "common/text.h"

namespace corvane {

void log_line(py::handle logger, const char* level, py::handle line) {
  py::str text = PyUnicode_Check(line.ptr()) ? py::reinterpret_borrow<py::str>(line) : py::str(line);
  py::str fit = bounded_text(text, kLogLineLimit, true);
  // A value (an error) whose text needs neither bound goes to the logger
  // itself, as the host's own handlers expect it.
  logger.attr(level)(fit.ptr() == text.ptr() ? line : fit);
}

void log_line(py::handle logger, const char* level, std::string_view line) { log_line(logger, level, to_str(line)); }

bool log_enabled(py::handle logger, const char* level) {
  if (!py::hasattr(logger, "isEnabledFor")) return true;
  // The logging module's numbers for the levels a module writes at.
  int number = std::strcmp(level, "debug") == 0     ? 10
               : std::strcmp(level, "info") == 0    ? 20
               : std::strcmp(level, "warning") == 0 ? 30
                                                    : 40;
  return truthy(logger.attr("isEnabledFor")(number));
}

}  // namespace corvane
