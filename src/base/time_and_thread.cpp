// Kernel thread id (for the start-up lines of the library's threads) and the local time as
// text. Safe on any thread.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/base_utilities.h"
#include "base/local_time.h"

namespace com::tazq::wyq::gateway {

namespace {
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
}  // namespace

long get_tid() {
  return static_cast<long>(::syscall(SYS_gettid));
}

std::int64_t now_microseconds() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<std::int64_t>(now.tv_sec) * kMicrosecondsPerSecond + now.tv_usec;
}

std::string str_data_time() {
  return local_time_text(now_microseconds());
}

std::string local_time_text(std::int64_t microseconds) {
  std::int64_t seconds_part = microseconds / kMicrosecondsPerSecond;
  std::int64_t micro_part = microseconds % kMicrosecondsPerSecond;
  if (micro_part < 0) {  // before 1970: the fraction still counts up from the whole second
    micro_part += kMicrosecondsPerSecond;
    --seconds_part;
  }
  std::tm local{};
  to_local_time(static_cast<std::time_t>(seconds_part), &local);
  // 21 characters for any real date; room for whatever the fields could hold.
  char text[96] = {};
  std::snprintf(text, sizeof(text), "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d.%06ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(micro_part));
  return text;
}

}  // namespace com::tazq::wyq::gateway
