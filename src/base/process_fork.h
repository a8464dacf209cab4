// The library in a process made by fork() from one that runs it. Threads exist only in the
// process that started them: a child gets copies of their objects (clients, sessions, queues)
// and of every lock, possibly held by a thread that is not there. What the library inherits
// this way belongs to the parent: the child never joins or signals those threads nor sends on
// those connections. Any thread.
#pragma once

#include <cstdint>

#include "base/fork_lock_table.h"

namespace com::tazq::wyq::gateway {

// How many forks lie between the process that loaded the library and this one: 0 there, one
// more in each child than in its parent. An object that records it when made was inherited
// through a fork when the value differs later.
std::uint64_t fork_generation();

// True in a process forked (directly or further up) from one in which a client lived: copies
// of the library's threads' state are around, so no client may log in here.
bool forked_from_live_clients();

// Counts the clients alive in this process (constructor +1, destructor of a client made in
// this process -1); read by the fork handler.
void count_live_client(int delta);

// The order in which the library's process-wide locks are taken when more than one is held:
// the fork handler takes them in this order before fork() and leaves each usable afterwards.
enum class ForkLockRank : int {
  kClientFactory = 0,
  kTazqClientFactory,
  kClientFactoryLeases,
  kTazqClientFactoryLeases,
  kLaterDeletions,
  kLogFile,
  kLogSink,
  kThreadLifetimes,
  kLocalTime,  // innermost: held only around the C library's local-time conversion
  kCount
};

// Registers the handlers of the lock of `rank` with the library's fork handler.
void register_fork_lock(ForkLockRank rank, ForkLockHandlers handlers);

}  // namespace com::tazq::wyq::gateway
