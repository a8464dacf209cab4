// Kernel thread id (for the start-up lines of the library's threads) and the local time as
// text. Safe on any thread.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/base_utilities.h"

namespace com::tazq::wyq::gateway {

long get_tid() {
  return static_cast<long>(::syscall(SYS_gettid));
}

std::string str_data_time() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  // 21 characters for any real date; room for whatever the fields could hold.
  char text[96] = {};
  std::snprintf(text, sizeof(text), "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d.%06ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec));
  return text;
}

}  // namespace com::tazq::wyq::gateway
