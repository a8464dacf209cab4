// The start and the join of the library's ACE threads, and what the process's exit waits for.
//
// ACE sets up its thread-exit hook lazily, in the first thread it runs, behind a flag that
// threads started right after it read without synchronisation. One short thread, started and
// joined before the first real start, does that set-up; the join orders it before every thread
// started afterwards. (Setting it up on the calling thread instead would give that thread an ACE
// exit hook, which ACE::fini() then runs as a thread exit of the caller.)
//
// ACE gives each thread it starts state of its own (its log state, made and removed under the
// lock of ACE's log manager, and thread-specific values) and removes it as the thread ends;
// ACE's exit handlers destroy that lock and those keys. So the library's threads start and end
// only before the process's exit begins: at the exit, before ACE's handlers run, no start or end
// begins any more and those under way are waited for. A thread whose function returned waits
// for its join, so that it never ends unjoined while the process exits.
#include "base/thread_spawn.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/never_destroyed.h"
#include "base/process_fork.h"

namespace com::tazq::wyq::gateway {

namespace {

// One thread started by SpawnAceThread. `function` and `argument` are set before it starts; the
// rest is guarded by Lifetimes::mutex.
struct ThreadRun {
  ACE_THR_FUNC function = nullptr;
  void* argument = nullptr;
  ACE_thread_t id{};      // set once ACE started the thread
  bool returned = false;  // the function returned (or the thread is being unwound)
  bool released = false;  // a join lets the thread end
};

// The library's threads from their start to their join, and the process's exit.
struct Lifetimes {
  std::mutex mutex;
  std::condition_variable changed;  // notified on every change of what follows
  int starting = 0;                 // threads spawned that have not yet entered their function
  int ending = 0;                   // threads let end whose join has not yet returned
  bool exiting = false;             // the process's exit has begun: no start, no end
  std::vector<std::unique_ptr<ThreadRun>> runs;  // spawned and not yet joined
};

// Never destroyed: threads waiting for their join, and joins during the exit, use it until the
// process is gone.
Lifetimes& lifetimes() {
  static NeverDestroyed<Lifetimes> instance;
  return *instance;
}

// The run of the started thread `id`, or null.
ThreadRun* FindRun(Lifetimes& state, ACE_thread_t id) {
  if (ACE_OS::thr_equal(id, ACE_thread_t{})) return nullptr;  // the id of no thread
  for (const auto& run : state.runs) {
    if (ACE_OS::thr_equal(run->id, id)) return run.get();
  }
  return nullptr;
}

void DropRun(Lifetimes& state, const ThreadRun* run) {
  auto found = std::find_if(state.runs.begin(), state.runs.end(),
                            [run](const auto& entry) { return entry.get() == run; });
  if (found != state.runs.end()) state.runs.erase(found);
}

// The thread's side of its ThreadRun: it counts as started once inside RunThread; once its
// function has returned (or while pthread_exit unwinds it) it waits until a join lets it end,
// which after the exit began none does.
class RunScope {
 public:
  explicit RunScope(ThreadRun& run) : run_(run) {
    Lifetimes& state = lifetimes();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.starting;
    state.changed.notify_all();
  }
  ~RunScope() {
    Lifetimes& state = lifetimes();
    std::unique_lock<std::mutex> lock(state.mutex);
    run_.returned = true;
    state.changed.notify_all();
    state.changed.wait(lock, [this] { return run_.released; });
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  ThreadRun& run_;
};

ACE_THR_FUNC_RETURN RunThread(void* data) {
  ThreadRun& run = *static_cast<ThreadRun*>(data);
  const RunScope scope(run);
  return run.function(run.argument);
}

// From the process's exit on, no library thread starts or ends; the exit goes on once the starts
// and joins under way are complete (each takes moments).
void StopThreadStartsAndEnds() {
  Lifetimes& state = lifetimes();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.exiting = true;
  state.changed.wait(lock, [&state] { return state.starting == 0 && state.ending == 0; });
}

// Its destructor stops the starts and ends at the process's exit, before ACE's exit handlers:
// the static objects of a shared library are destroyed as the library is finalised at the exit,
// and this library is finalised before ACE, on which it depends. (A function given to atexit()
// could run only after that: a sanitizer's runtime registers it for the whole process.)
struct ExitFence {
  ExitFence() = default;
  ExitFence(const ExitFence&) = delete;
  ExitFence& operator=(const ExitFence&) = delete;
  ~ExitFence() { StopThreadStartsAndEnds(); }
};
const ExitFence exit_fence;

// In a child made by fork() only the forking thread exists: the counts and the other threads'
// runs were the parent's. The lock, taken before fork(), is released by that thread's copy.
void ResetInChild() {
  Lifetimes& state = lifetimes();
  new (&state.changed) std::condition_variable();
  state.starting = 0;
  state.ending = 0;
  const ACE_thread_t self = ACE_Thread::self();
  state.runs.erase(
      std::remove_if(state.runs.begin(), state.runs.end(),
                     [self](const auto& run) { return !ACE_OS::thr_equal(run->id, self); }),
      state.runs.end());
  state.mutex.unlock();
}

[[maybe_unused]] const bool fork_lock_registered = [] {
  register_fork_lock(
      ForkLockRank::kThreadLifetimes,
      {[] { lifetimes().mutex.lock(); }, [] { lifetimes().mutex.unlock(); }, &ResetInChild});
  return true;
}();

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
  auto owned = std::make_unique<ThreadRun>();
  ThreadRun* run = owned.get();
  run->function = function;
  run->argument = argument;
  Lifetimes& state = lifetimes();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.exiting) return -1;
    state.runs.push_back(std::move(owned));
    ++state.starting;
  }
  PrepareThreadExitHook();
  ACE_thread_t started{};
  const int result =
      ACE_Thread_Manager::instance()->spawn(&RunThread, run, flags, &started, handle);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (result == -1) {
    DropRun(state, run);
    --state.starting;
    state.changed.notify_all();
    return result;
  }
  run->id = started;
  if (id != nullptr) *id = started;
  return result;
}

int JoinAceThread(ACE_thread_t id) {
  // ACE refuses to join the calling thread; so does this.
  if (ACE_OS::thr_equal(id, ACE_Thread::self())) return ACE_Thread_Manager::instance()->join(id);
  Lifetimes& state = lifetimes();
  ThreadRun* run = nullptr;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    run = FindRun(state, id);
    // Not started by SpawnAceThread (or joined already): ACE answers.
    if (run == nullptr) {
      lock.unlock();
      return ACE_Thread_Manager::instance()->join(id);
    }
    state.changed.wait(lock, [run] { return run->returned; });
    if (state.exiting) return 0;
    if (run->released) {
      // Another join of the same thread is under way: it is complete once the run is gone.
      state.changed.wait(lock, [&state, id, run] { return FindRun(state, id) != run; });
      return 0;
    }
    run->released = true;
    ++state.ending;
    state.changed.notify_all();
  }
  const int result = ACE_Thread_Manager::instance()->join(id);
  std::lock_guard<std::mutex> lock(state.mutex);
  DropRun(state, run);
  --state.ending;
  state.changed.notify_all();
  return result;
}

}  // namespace com::tazq::wyq::gateway
