// The query library's fork handler: registered with pthread_atfork when the library is loaded.
// Before fork() it takes the registered locks in rank order; afterwards the parent and the child
// release them, and the child counts one more fork generation.
#include "query_fork.h"

namespace com::tazq::wyq::query {

namespace {

constexpr int kRanks = static_cast<int>(QueryForkLockRank::kCount);

gateway::ForkLockTable<kRanks> locks;
[[maybe_unused]] const bool registered = gateway::InstallForkHandler<locks>();

}  // namespace

std::uint64_t query_fork_generation() {
  return locks.generation();
}

void register_query_fork_lock(QueryForkLockRank rank, QueryForkLockHandlers handlers) {
  locks.Register(static_cast<int>(rank), handlers);
}

}  // namespace com::tazq::wyq::query
