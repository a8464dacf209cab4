// The release of the interpreter lock around the library call of a module entry, which the
// generated glue uses in place of the generator's own guard. Entered by every Python thread
// that calls an entry releasing the lock.
#pragma once

#include <Python.h>

#include <chrono>
#include <thread>

namespace python_binding {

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
  [[noreturn]] static void WaitForProcessExit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  PyThreadState* saved_;
};

}  // namespace python_binding
