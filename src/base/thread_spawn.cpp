// The start of the library's ACE threads. ACE sets up its thread-exit hook lazily, in the
// first thread it runs, behind a flag that threads started right after it read without
// synchronisation. One short thread, started and joined before the first real start, does
// that set-up; the join orders it before every thread started afterwards. (Setting it up on
// the calling thread instead would give that thread an ACE exit hook, which ACE::fini() then
// runs as a thread exit of the caller.)
#include "base/thread_spawn.h"

namespace com::tazq::wyq::gateway {

namespace {

ACE_THR_FUNC_RETURN SetUpExitHook(void*) {
  return 0;
}

void PrepareThreadExitHook() {
  static const bool prepared = [] {
    ACE_thread_t id{};
    if (ACE_Thread_Manager::instance()->spawn(&SetUpExitHook, nullptr, THR_NEW_LWP | THR_JOINABLE,
                                              &id) != -1) {
      ACE_Thread_Manager::instance()->join(id);
    }
    return true;
  }();
  (void)prepared;
}

}  // namespace

int SpawnAceThread(ACE_THR_FUNC function, void* argument, long flags, ACE_thread_t* id,
                   ACE_hthread_t* handle) {
  PrepareThreadExitHook();
  return ACE_Thread_Manager::instance()->spawn(function, argument, flags, id, handle);
}

}  // namespace com::tazq::wyq::gateway
