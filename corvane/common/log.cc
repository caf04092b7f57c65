#include "common/log.h"

#include "common/text.h"

namespace corvane {

void log_line(py::handle logger, const char* level, py::handle line) { logger.attr(level)(line); }

void log_line(py::handle logger, const char* level, std::string_view line) { log_line(logger, level, to_str(line)); }

}  // namespace corvane
