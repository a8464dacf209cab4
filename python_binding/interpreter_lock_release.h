// The guards of the interpreter lock that the generated glue uses in place of the generator's
// own: its release around the library call of a module entry (every Python thread that calls an
// entry releasing the lock), and its taking around each call into Python from C++ (director
// callbacks and the references they hold; any thread).
#pragma once

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace python_binding {

// A thread that the interpreter would end, or that may not be ended, waits here for the
// process's end.
[[noreturn]] inline void WaitForProcessExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Releases the interpreter lock for its scope; end() takes it back, at most once.
// At interpreter exit Python ends a thread that asks for the lock back with pthread_exit, which
// unwinds the thread's stack. The lock therefore counts as taken back before it is asked for,
// so that the unwinding passes this guard without asking again: a second request from the
// destructor, which may not let the unwinding through, would end the whole process.
class InterpreterLockRelease {
 public:
  InterpreterLockRelease() : saved_(PyEval_SaveThread()) {}
  // Still released here only when the library call threw: the lock is taken back for the
  // entry's error report. Once the interpreter is exiting, the thread could not carry on in
  // Python and may not be ended from a destructor, so it waits for the process to end.
  ~InterpreterLockRelease() {
    if (saved_ == nullptr) return;
    if (_Py_IsFinalizing()) WaitForProcessExit();
    end();
  }
  InterpreterLockRelease(const InterpreterLockRelease&) = delete;
  InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

  void end() {
    PyThreadState* const state = saved_;
    if (state == nullptr) return;
    saved_ = nullptr;
    PyEval_RestoreThread(state);
  }

 private:
  PyThreadState* saved_;
};

// Takes the interpreter lock for its scope (PyGILState_Ensure); end() gives it back, at most
// once. While the interpreter is exiting, a thread other than the exiting one that asks for the
// lock is ended by Python (pthread_exit) from wherever it asks, and once the interpreter is gone
// asking crashes. A callback's thread that Python ends in the middle of the callback unwinds
// through the glue, whose destructors ask for the lock again to drop their references: ended
// from a destructor, the thread would end the whole process. So from the interpreter's exit on,
// a thread other than the process's first one (which runs the exit, holding the lock) does not
// ask: it waits for the process to end (it could not carry on in Python). Python's own record
// of which thread holds the lock is gone early in the exit, hence the thread's identity.
class InterpreterLockBlock {
 public:
  InterpreterLockBlock() {
    WaitWhenExiting();
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~InterpreterLockBlock() { end(); }
  InterpreterLockBlock(const InterpreterLockBlock&) = delete;
  InterpreterLockBlock& operator=(const InterpreterLockBlock&) = delete;

  void end() {
    if (!held_) return;
    WaitWhenExiting();  // the lock was lost to the exiting interpreter: the thread unwinds
    held_ = false;
    PyGILState_Release(state_);
  }

 private:
  static void WaitWhenExiting() {
    const bool exiting = !Py_IsInitialized() || _Py_IsFinalizing();
    if (exiting && ::syscall(SYS_gettid) != ::getpid()) WaitForProcessExit();
  }

  PyGILState_STATE state_{};
  bool held_ = false;
};

}  // namespace python_binding
