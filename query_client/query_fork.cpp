// The query library's fork handler: registered with pthread_atfork when the library is loaded.
// Before fork() it takes the registered locks in rank order; afterwards the parent and the child
// release them, and the child counts one more fork generation.
#include "query_fork.h"

#include <pthread.h>

#include <atomic>

namespace com::tazq::wyq::query {

namespace {

constexpr int kRanks = static_cast<int>(QueryForkLockRank::kCount);

// Constant-initialised, so that registrations made while other units are still being
// constructed at load time find them ready.
std::atomic<std::uint64_t> generation{0};
gateway::ForkLockTable<kRanks> locks;

void BeforeFork() {
  locks.BeforeFork();
}

void AfterForkInParent() {
  locks.AfterForkInParent();
}

void AfterForkInChild() {
  locks.AfterForkInChild();
  generation.fetch_add(1, std::memory_order_acq_rel);
}

[[maybe_unused]] const bool registered =
    pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;

}  // namespace

std::uint64_t query_fork_generation() {
  return generation.load(std::memory_order_acquire);
}

void register_query_fork_lock(QueryForkLockRank rank, QueryForkLockHandlers handlers) {
  locks.Register(static_cast<int>(rank), handlers);
}

}  // namespace com::tazq::wyq::query
