// Python thread states of library threads, the in-callback mark and the report of exceptions
// raised by Python callbacks. Entered by every thread that delivers a callback.
#include "callback_bridge.h"

#include <Python.h>

#include <atomic>
#include <chrono>

#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

namespace {

thread_local int callback_depth = 0;
thread_local bool holds_turn = false;
std::atomic<bool> turn_taken{false};
// How long a thread waits for its turn before it asks the interpreter anyway: far longer than
// a callback usually holds the interpreter lock, far shorter than a blocked callback.
constexpr auto kLongestTurnWait = std::chrono::microseconds(50);
constexpr int kSpinsPerClockCheck = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool TryTakeTurn() {
  bool expected = false;
  return !turn_taken.load(std::memory_order_relaxed) &&
         turn_taken.compare_exchange_weak(expected, true, std::memory_order_acquire);
}

// The Python thread state a library thread keeps between callbacks. Made on the thread's first
// callback; cleared and deleted when the thread ends, unless the interpreter is already going
// away (then it is left to the interpreter).
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (state_ == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    PyEval_RestoreThread(state_);
    PyGILState_Release(PyGILState_UNLOCKED);  // last reference: deletes the state, drops the lock
  }

  void Keep() {
    if (state_ != nullptr || !Py_IsInitialized()) return;
    if (PyGILState_GetThisThreadState() != nullptr) return;  // Python's own thread
    PyGILState_Ensure();           // makes the thread state, takes the lock
    state_ = PyEval_SaveThread();  // drops the lock, keeps the state
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local KeptThreadState kept_state;

// A KeyboardInterrupt a callback raised, kept for the module entry on whose thread it ran
// (references owned; the interpreter lock guards them).
struct KeptError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local KeptError kept_interrupt;

}  // namespace

bool InsideCallback() {
  return callback_depth > 0;
}

void KeepPythonThreadState() {
  kept_state.Keep();
}

void ReportCallbackException(const char* what) {
  if (Py_IsInitialized() && !_Py_IsFinalizing()) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool pending = PyErr_Occurred() != nullptr;
    if (pending) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyObject* context = PyUnicode_FromString(what);
      PyErr_Clear();  // a failure to make the context text is not what is reported
      PyErr_Restore(type, value, traceback);
      PyErr_WriteUnraisable(context);  // reports and clears the pending error
      Py_XDECREF(context);
    }
    PyGILState_Release(gil);
    if (pending) return;
  }
  gw::error_print("python callback failed: %s", what);
}

bool KeepInterruptOrReport(const char* what) {
  if (Py_IsInitialized() && !_Py_IsFinalizing()) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    if (interrupt) {
      KeptError& kept = kept_interrupt;
      Py_CLEAR(kept.type);  // an earlier one never raised (not expected): the latest counts
      Py_CLEAR(kept.value);
      Py_CLEAR(kept.traceback);
      PyErr_Fetch(&kept.type, &kept.value, &kept.traceback);
    }
    PyGILState_Release(gil);
    if (interrupt) return true;
  }
  ReportCallbackException(what);
  return false;
}

bool RestoreKeptInterrupt() {
  KeptError& kept = kept_interrupt;
  if (kept.type == nullptr) return false;
  PyErr_Restore(kept.type, kept.value, kept.traceback);  // takes the references
  kept = KeptError{};
  return true;
}

InterpreterLockTurn::InterpreterLockTurn() {
  if (holds_turn) return;  // a nested callback: the outer one holds the turn
  if (TryTakeTurn()) {
    held_ = holds_turn = true;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLongestTurnWait;
  while (true) {
    for (int spin = 0; spin < kSpinsPerClockCheck; ++spin) {
      if (TryTakeTurn()) {
        held_ = holds_turn = true;
        return;
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

InterpreterLockTurn::~InterpreterLockTurn() {
  if (!held_) return;
  holds_turn = false;
  turn_taken.store(false, std::memory_order_release);
}

CallbackScope::CallbackScope() {
  ++callback_depth;
}
CallbackScope::~CallbackScope() {
  --callback_depth;
}

}  // namespace python_binding
