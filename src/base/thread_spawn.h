// The one way the library starts its long-lived threads: through ACE's thread manager, which
// the closing code joins them with. Any thread may call it.
#pragma once

#include <ace/Thread_Manager.h>

namespace com::tazq::wyq::gateway {

// Starts `function(argument)` on a new thread of ACE's thread manager with `flags`; its id and
// handle go to `id` and `handle` when given. ACE's own result: -1 when no thread was started.
int SpawnAceThread(ACE_THR_FUNC function, void* argument, long flags, ACE_thread_t* id,
                   ACE_hthread_t* handle = nullptr);

}  // namespace com::tazq::wyq::gateway
