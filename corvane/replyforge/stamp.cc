// The clock, and the time text of `emit`'s log line, made in C++:
// formatting through the interpreter's datetime costs about as much as the
// rest of a release step.
// The text is the one datetime.fromtimestamp(t).strftime gives for
// "%Y-%m-%d %H:%M:%S.%f"; values it would refuse, or that lie near the
// edges of its range, are left to it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

// Round half to even, as the interpreter rounds a time stamp's fraction.
double round_half_even(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

}  // namespace

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> local_time_text(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 2.5e11) return std::nullopt;
  double whole;
  double micro = round_half_even(std::modf(seconds, &whole) * 1e6);
  if (micro >= 1e6) {
    micro -= 1e6;
    whole += 1.0;
  } else if (micro < 0) {
    micro += 1e6;
    whole -= 1.0;
  }
  auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 1000 || year > 9998) return std::nullopt;
  char text[40];
  // A leap second shows as :59, as datetime keeps it.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<long>(micro));
  return std::string(text);
}

}  // namespace corvane::replyforge
