// The fork handler of the library: registered with pthread_atfork when the library is loaded.
// Before fork() it takes the registered process-wide locks in rank order; afterwards the
// parent releases them and the child makes them usable again, counts one more fork generation
// and, when clients lived in the parent, gives ACE a thread manager of its own (the inherited
// one lists the parent's threads, which ACE's finalisation would wait for in vain).
#include "base/process_fork.h"

#include <ace/Thread_Manager.h>

#include <atomic>

namespace com::tazq::wyq::gateway {

namespace {

constexpr int kRanks = static_cast<int>(ForkLockRank::kCount);

// Constant-initialised, so that a fork at load time finds them ready.
std::atomic<bool> inherited_clients{false};
std::atomic<int> live_clients{0};

// In the child, after the locks' handlers: the clients that lived in the parent are not this
// process's.
void ForgetParentClients() {
  if (live_clients.exchange(0, std::memory_order_acq_rel) > 0) {
    inherited_clients.store(true, std::memory_order_release);
    // The inherited manager (and its lock, perhaps held by a thread of the parent) is left as
    // it is; the new one is never deleted by ACE, so no finalisation here waits for the
    // parent's threads.
    ACE_Thread_Manager::instance(new ACE_Thread_Manager());
  }
}

ForkLockTable<kRanks> locks{&ForgetParentClients};
[[maybe_unused]] const bool registered = InstallForkHandler<locks>();

}  // namespace

std::uint64_t fork_generation() {
  return locks.generation();
}

bool forked_from_live_clients() {
  return inherited_clients.load(std::memory_order_acquire);
}

void count_live_client(int delta) {
  live_clients.fetch_add(delta, std::memory_order_acq_rel);
}

void register_fork_lock(ForkLockRank rank, ForkLockHandlers handlers) {
  locks.Register(static_cast<int>(rank), handlers);
}

}  // namespace com::tazq::wyq::gateway
