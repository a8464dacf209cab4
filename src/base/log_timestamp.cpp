// Time stamp of a log line: "Www Mmm dd yyyy hh:mm:ss.uuuuuu" in local time, built here because
// ACE 7's ACE::timestamp writes ISO-8601 instead. Called from every logging thread; the current
// time is converted under the library's time lock (base/local_time.h).
#include "base/log_timestamp.h"

#include <sys/time.h>

#include <cstdio>

#include "base/local_time.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* name_or_unknown(const char* const* names, int count, int index) {
  return (index >= 0 && index < count) ? names[index] : "???";
}
}  // namespace

char* format_log_timestamp(const std::tm& tm, long usec, char* buf, std::size_t len) {
  if (buf == nullptr || len == 0) return buf;
  std::snprintf(buf, len, "%s %s %2d %04d %02d:%02d:%02d.%06ld",
                name_or_unknown(kWeekdays, 7, tm.tm_wday), name_or_unknown(kMonths, 12, tm.tm_mon),
                tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, usec);
  return buf;
}

char* current_log_timestamp(char* buf, std::size_t len) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  to_local_time(now.tv_sec, &local);
  return format_log_timestamp(local, static_cast<long>(now.tv_usec), buf, len);
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
