// The clock, and the time text of `emit`'s log line.
#include <chrono>

#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct StampKeys {
  Key strftime{"strftime"}, date_format{"%Y-%m-%d %H:%M:%S.%f"};
};

Ref<const StampKeys> make_stamp_keys() { return std::make_shared<const StampKeys>(); }

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

py::object stamp_text(const State& s, py::handle timestamp) {
  // Made by the interpreter's datetime itself, refusals included: the text
  // (and the error for a stamp it cannot take) are exactly its own, and a
  // stream formats only the few stamps it logs.
  const StampKeys& k = *s.stamp_keys;
  return s.fromtimestamp(timestamp).attr(k.strftime)(k.date_format);
}

}  // namespace corvane::replyforge
