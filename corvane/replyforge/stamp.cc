// The clock, and the time text of `emit`'s log line.
#include <chrono>

#include "replyforge/replyforge.h"

namespace corvane::replyforge {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

py::object stamp_text(const State& s, py::handle timestamp) {
  // Made by the interpreter's datetime itself, refusals included: the text
  // (and the error for a stamp it cannot take) are exactly its own, and a
  // stream formats only the few stamps it logs.
  return s.fromtimestamp(timestamp).attr(s.strftime)(s.date_format);
}

}  // namespace corvane::replyforge
