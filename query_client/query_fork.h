// The query library in a process made by fork() from one that uses it. A child gets copies of
// the library's clients (their connections are the parent's) and of its locks, possibly held
// by a thread of the parent that is not there. The library's fork handler, registered with
// pthread_atfork when the library is loaded, takes the registered process-wide locks in rank
// order before fork() and releases them afterwards, in the parent and in the child, where it
// also counts one more fork generation. Any thread.
#pragma once

#include <cstdint>

#include "base/fork_lock_table.h"

namespace com::tazq::wyq::query {

// How many forks lie between the process that loaded the library and this one: 0 there, one
// more in each child than in its parent. A client that records it when made was inherited
// through a fork when the value differs later.
std::uint64_t query_fork_generation();

// The order in which the library's process-wide locks are taken when more than one is held.
enum class QueryForkLockRank : int {
  kFactory = 0,  // the factory's table and, inside it, each client's settings
  kLogLine,      // the log's writes of whole lines
  kLocalTime,    // innermost: held only around the C library's local-time conversion
  kCount
};

// The handlers of one lock around fork(): `prepare` takes it in the forking thread, `parent`
// releases it there, `child` releases it in the child (whose one thread is the forking
// thread's copy).
using QueryForkLockHandlers = gateway::ForkLockHandlers;
// Registers the handlers of the lock of `rank` with the library's fork handler.
void register_query_fork_lock(QueryForkLockRank rank, QueryForkLockHandlers handlers);

}  // namespace com::tazq::wyq::query
