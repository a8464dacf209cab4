// ForkLockTable: the handlers of a library's process-wide locks around fork(), by rank. Before
// fork() the forking thread takes every registered lock, lowest rank first (so no other thread
// holds one, nor is half-way through what it guards, while the process is copied); afterwards
// the parent and the child run their handlers, highest rank first. A table is filled at load
// time (static initialisation), once per rank; a second registration of a rank replaces the
// first. It is constant-initialised, so that registrations made while other units are still
// being constructed find it ready. It also counts the forks between the process that loaded the
// library and this one (its fork generation). InstallForkHandler registers a table with
// pthread_atfork.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace com::tazq::wyq::gateway {

// The handlers of one lock: `prepare` takes it in the forking thread, `parent` releases it,
// `child` makes it usable again in the child and resets what counted threads of the parent.
// The child's one thread is the forking thread's copy, so it releases a plain mutex; a
// recursive lock records the forking thread under its parent's thread id, so the C library
// refuses that release, and the lock is then made anew (the refused release still tells a
// thread checker that the thread let go of it).
struct ForkLockHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

template <int kRanks>
class ForkLockTable {
 public:
  // `then_in_child`, when given, runs in the child after the handlers and the count.
  constexpr explicit ForkLockTable(void (*then_in_child)() = nullptr)
      : then_in_child_(then_in_child) {}

  // 0 in the process that loaded the library, one more in each child than in its parent.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void Register(int rank, ForkLockHandlers handlers) {
    if (rank >= 0 && rank < kRanks) handlers_[rank] = handlers;
  }

  void BeforeFork() const {
    for (int rank = 0; rank < kRanks; ++rank) Run(handlers_[rank].prepare);
  }
  void AfterForkInParent() const {
    for (int rank = kRanks - 1; rank >= 0; --rank) Run(handlers_[rank].parent);
  }
  void AfterForkInChild() {
    for (int rank = kRanks - 1; rank >= 0; --rank) Run(handlers_[rank].child);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    Run(then_in_child_);
  }

 private:
  static void Run(void (*handler)()) {
    if (handler != nullptr) handler();
  }

  ForkLockHandlers handlers_[kRanks] = {};
  std::atomic<std::uint64_t> generation_{0};
  void (*then_in_child_)() = nullptr;
};

// Registers `table` (an object that lives as long as the process) with pthread_atfork. Called
// once per table, at load time; false when pthread_atfork refused.
template <auto& table>
bool InstallForkHandler() {
  return pthread_atfork([] { table.BeforeFork(); }, [] { table.AfterForkInParent(); },
                        [] { table.AfterForkInChild(); }) == 0;
}

}  // namespace com::tazq::wyq::gateway
