// The Ctrl-C check of the binding's blocking waits. Entered by the Python thread that called
// the module, with the interpreter lock released; the check takes it for a moment.
#include "python_interrupt.h"

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace python_binding {

bool PythonInterruptPending(void* context) {
  (void)context;
  // Python handles signals on the thread that started it: the process's first thread, whose
  // thread id is the process id. Another thread gets no KeyboardInterrupt, and must not take
  // the interpreter lock here while the interpreter may be finalising.
  if (::syscall(SYS_gettid) != ::getpid()) return false;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
  const PyGILState_STATE gil = PyGILState_Ensure();
  // Taking the SIGINT off Python's list and putting it back leaves it for Python to handle
  // (KeyboardInterrupt) right after the module function returns; no Python code runs here.
  const bool pending = PyOS_InterruptOccurred() != 0;
  if (pending) PyErr_SetInterrupt();
  PyGILState_Release(gil);
  return pending;
}

}  // namespace python_binding
