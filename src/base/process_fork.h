// The library in a process made by fork() from one that runs it. Threads exist only in the
// process that started them: a child gets copies of their objects (clients, sessions, queues)
// and of every lock, possibly held by a thread that is not there. What the library inherits
// this way belongs to the parent: the child never joins or signals those threads nor sends on
// those connections. Any thread.
#pragma once

#include <cstdint>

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

// The handlers of one process-wide lock around fork(): `prepare` takes it in the forking
// thread (so no other thread holds it, nor is half-way through what it guards, while the
// process is copied), `parent` releases it, `child` makes it usable again in the child and
// resets what counted threads of the parent. The child's one thread is the forking thread's
// copy, so it releases a plain mutex; a recursive lock records the forking thread under its
// parent's thread id, so the C library refuses that release, and the lock is then made anew
// (the refused release still tells a thread checker that the thread let go of it). Registered at
// load time (static initialisation), once per rank; a second registration of a rank replaces the
// first.
struct ForkLockHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void register_fork_lock(ForkLockRank rank, ForkLockHandlers handlers);

}  // namespace com::tazq::wyq::gateway
