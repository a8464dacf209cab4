// How a callback into Python is made from any thread: the library thread keeps one Python
// thread state for its whole life (instead of one created and destroyed per callback), the
// thread is marked as being inside a callback, and an exception that leaves the Notify call
// is reported through sys.unraisablehook and cleared, so that the thread carries on.
#pragma once

#include <cxxabi.h>

#include <exception>

namespace python_binding {

// True while the calling thread is inside a Notify callback made by the binding.
bool InsideCallback();

// Gives a thread with no Python thread state one that lives until the thread ends; the
// interpreter lock stays released. Does nothing on Python's own threads or without a
// running interpreter.
void KeepPythonThreadState();

// Reports the exception that left a Notify call (`what`: its text): the pending Python error
// goes to sys.unraisablehook and is cleared; without one, an error line is logged.
void ReportCallbackException(const char* what);

// For a callback made on the Python thread of a module entry that ends when a callback raises
// KeyboardInterrupt: true, with the pending error taken off the thread and kept for the entry,
// when it is a KeyboardInterrupt; otherwise reports it as ReportCallbackException and false.
bool KeepInterruptOrReport(const char* what);

// Called by the generated glue of such an entry, interpreter lock held: makes the kept
// KeyboardInterrupt the pending Python error again; false when none was kept.
bool RestoreKeptInterrupt();

// Library threads line up for the interpreter lock in user space first: one at a time asks
// the interpreter for it, so that the lock passes between them without putting threads to
// sleep in the kernel on each callback. A thread waits for its turn a bounded time only, then
// asks the interpreter all the same, so that callbacks waiting for each other in Python (the
// interpreter lock released meanwhile) never block on this queue. Nested callbacks of one
// thread keep the turn they hold.
class InterpreterLockTurn {
 public:
  InterpreterLockTurn();
  ~InterpreterLockTurn();
  InterpreterLockTurn(const InterpreterLockTurn&) = delete;
  InterpreterLockTurn& operator=(const InterpreterLockTurn&) = delete;

 private:
  bool held_ = false;
};

// Marks the calling thread as inside a callback for the scope's life (nesting allowed).
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Runs `call` (one Notify call) as a callback: nothing it throws leaves this function. With
// `keep_interrupt` (a callback made on the Python thread of a module entry that ends once a
// callback raises KeyboardInterrupt), a KeyboardInterrupt the call raised is kept for the entry
// to raise (RestoreKeptInterrupt) instead of being reported, and the result is false.
template <class Call>
bool DeliverCallback(Call&& call, bool keep_interrupt = false) {
  KeepPythonThreadState();
  CallbackScope scope;
  InterpreterLockTurn turn;
  try {
    call();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let the unwinding go on
  } catch (const std::exception& e) {
    if (keep_interrupt) return !KeepInterruptOrReport(e.what());
    ReportCallbackException(e.what());
  } catch (...) {
    ReportCallbackException("unknown exception");
  }
  return true;
}

}  // namespace python_binding
