// Deferred log lines for signals. Formatting and writing a line allocates and takes locks, which a
// signal handler must not do, so the handler only bumps lock-free counters and the next log line
// (on whichever thread) writes the report first.
#include "base/log_signal_report.h"

#include <atomic>
#include <cstring>

#include "log_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

namespace {

std::atomic<int> g_pending_sig_pipe{0};
std::atomic<int> g_sig_pipe_errno{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

// Reports written per flush at most; a burst of signals is not allowed to flood the log.
constexpr int kMaxReportsPerFlush = 16;

}  // namespace

void defer_sig_pipe_report(int error_number) noexcept {
  g_sig_pipe_errno.store(error_number, std::memory_order_relaxed);
  g_pending_sig_pipe.fetch_add(1, std::memory_order_release);
}

void flush_signal_reports() {
  if (g_pending_sig_pipe.load(std::memory_order_relaxed) == 0) return;
  // Taking the count first also ends the recursion through debug_print below.
  int pending = g_pending_sig_pipe.exchange(0, std::memory_order_acquire);
  const int error_number = g_sig_pipe_errno.load(std::memory_order_relaxed);
  char text[128] = {0};
  const char* reason = ::strerror_r(error_number, text, sizeof text);
  for (int i = 0; i < pending && i < kMaxReportsPerFlush; ++i) {
    debug_print("handle SIG_PIPE...error(%d,%s)", error_number, reason);
  }
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
