// The one way the library starts its long-lived threads and joins them: through ACE's thread
// manager. Any thread may call these.
//
// A thread started here ends only when joined: once its function returns, it waits until
// JoinAceThread lets it end. Once the process's exit has begun (exit(), a return from main),
// no such thread starts or ends any more, since ACE's exit handlers then destroy what ACE's
// start and end of a thread use (the lock of ACE's per-thread log state, its thread-specific
// keys); the exit first waits for the starts and joins already under way.
#pragma once

#include <ace/Thread_Manager.h>

namespace com::tazq::wyq::gateway {

// Starts `function(argument)` on a new thread of ACE's thread manager with `flags`, which make
// it joinable (THR_JOINABLE); its id and handle go to `id` and `handle` when given. ACE's own
// result: -1 when no thread was started (always once the process's exit has begun).
int SpawnAceThread(ACE_THR_FUNC function, void* argument, long flags, ACE_thread_t* id,
                   ACE_hthread_t* handle = nullptr);

// Waits until the function of thread `id` (started by SpawnAceThread, not the calling thread)
// has returned, then lets the thread end and joins it: ACE's result, 0 on success. Once the
// process's exit has begun, it returns 0 as soon as the function has returned and leaves the
// thread waiting until the process is gone (it uses nothing of its function any more).
int JoinAceThread(ACE_thread_t id);

}  // namespace com::tazq::wyq::gateway
