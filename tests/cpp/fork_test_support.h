// Test helpers for forked children: a child's status within a bound (a child that hangs is
// killed and reported, never waited for without end). Called from one test thread; other
// threads may run meanwhile.
#ifndef WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace wyq_test {

// The status waitpid gives for the child `pid`, or nothing when it did not end within `bound`
// (it is then killed).
inline std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H
