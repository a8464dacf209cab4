// The start of the library's ACE threads. ACE sets up its thread-exit hook lazily, in the
// first thread it runs, behind a flag that threads started right after it read without
// synchronisation. One short thread, started and joined before the first real start, does
// that set-up; the join orders it before every thread started afterwards. (Setting it up on
// the calling thread instead would give that thread an ACE exit hook, which ACE::fini() then
// runs as a thread exit of the caller.)
#include "base/thread_spawn.h"

#include "base/never_destroyed.h"

namespace com::tazq::wyq::gateway {

namespace {

ACE_THR_FUNC_RETURN SetUpExitHook(void*) {
  return 0;
}

// ACE's exit handlers close ACE's own thread manager and free the descriptors of threads that
// still run, and the library's threads may still work while the process exits. So before the
// first of them starts, a manager that is never destroyed takes the place of ACE's (ACE closes
// only a manager it made itself; the one replaced stays reachable). A manager that already
// has threads (the application's own) stays in place.
void InstallLastingThreadManager() {
  static NeverDestroyed<ACE_Thread_Manager> lasting;
  [[maybe_unused]] static ACE_Thread_Manager* replaced = nullptr;
  ACE_Thread_Manager* current = ACE_Thread_Manager::instance();
  if (current != nullptr && current->count_threads() > 0) return;
  replaced = ACE_Thread_Manager::instance(&*lasting);
}

void PrepareThreadExitHook() {
  static const bool prepared = [] {
    InstallLastingThreadManager();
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
