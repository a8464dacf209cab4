// Test helpers for forked children: a child's status within a bound (a child that hangs is
// killed and reported, never waited for without end), and a run of many forks whose children
// are tallied by how they ended. Called from one test thread; other threads may run meanwhile.
#ifndef WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace wyq_test {

// The runtime of AddressSanitizer (clang 14's at least) takes none of its locks around fork():
// a child of a process whose other threads run may hang in its first allocation there, in a
// lock of the sanitizer's allocator or stack store that one of them held, whatever the library
// does (5 children of 1000 while two threads log, 1 of 12 while a thread makes TLS clients over
// and over, 1 child forked just after a log-in). Tests that fork while the library's threads
// run skip themselves there; the other builds run them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorForkSafe = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorForkSafe = false;
#else
constexpr bool kAllocatorForkSafe = true;
#endif
#else
constexpr bool kAllocatorForkSafe = true;
#endif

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

// How the children of ForkRepeatedly ended.
struct ForkTally {
  int exited_zero = 0;  // ended with status 0
  int failed = 0;       // ended otherwise (another status, a signal), or could not be forked
  int hung = 0;         // still running `bound` after their fork: killed
};

// Forks `forks` children from the calling thread, one after another, without waiting for one
// to end before the next fork (at most 32 run at a time). Each child runs `in_child` and ends
// with _exit(its result). A child still running `bound` after its fork is killed and counted as
// hung.
inline ForkTally ForkRepeatedly(int forks, const std::function<int()>& in_child,
                                std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kMostRunning = 32;
  struct Running {
    pid_t pid;
    Clock::time_point deadline;
  };
  ForkTally tally;
  std::vector<Running> running;
  // Tallies the children that ended or passed their deadline; with `all`, waits for every one.
  auto reap = [&](bool all) {
    for (;;) {
      for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        const pid_t done = waitpid(it->pid, &status, WNOHANG);
        if (done == it->pid) {
          const bool zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          ++(zero ? tally.exited_zero : tally.failed);
        } else if (done < 0 && errno != EINTR) {
          ++tally.failed;
        } else if (Clock::now() >= it->deadline) {
          kill(it->pid, SIGKILL);
          waitpid(it->pid, &status, 0);
          ++tally.hung;
        } else {
          ++it;
          continue;
        }
        it = running.erase(it);
      }
      if (running.empty() || (!all && running.size() < kMostRunning)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(in_child());
    if (pid < 0) {
      ++tally.failed;
    } else {
      running.push_back({pid, Clock::now() + bound});
    }
    reap(false);
  }
  reap(true);
  return tally;
}

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_FORK_TEST_SUPPORT_H
