// The Python module _wyq_gateway_client and its Python layer wyq_gateway_client.py: the Notify
// callback class (with directors, so that Python subclasses receive the callbacks), the
// generator's helpers and the binding's free functions, in the order of the method table.
%module(directors="1", threads="1") wyq_gateway_client

// The first helper entry of the table: wraps a function as an instance method.
%native(SWIG_PyInstanceMethod_New) PyObject* wyq_instance_method_new(PyObject* self, PyObject* args);
%{
static PyObject* wyq_instance_method_new(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* function = NULL;
  if (!PyArg_UnpackTuple(args, "SWIG_PyInstanceMethod_New", 1, 1, &function)) return NULL;
  return PyInstanceMethod_New(function);
}
%}

// The entries release the interpreter lock, and the callbacks take it, through the binding's own
// guards, which let a thread that Python ends at interpreter exit unwind without ending the
// process.
%runtime %{
#include "interpreter_lock_release.h"
#undef SWIG_PYTHON_THREAD_BEGIN_ALLOW
#undef SWIG_PYTHON_THREAD_END_ALLOW
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW python_binding::InterpreterLockRelease _swig_thread_allow
#define SWIG_PYTHON_THREAD_END_ALLOW _swig_thread_allow.end()
#undef SWIG_PYTHON_THREAD_BEGIN_BLOCK
#undef SWIG_PYTHON_THREAD_END_BLOCK
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK python_binding::InterpreterLockBlock _swig_thread_block
#define SWIG_PYTHON_THREAD_END_BLOCK _swig_thread_block.end()
%}

%{
#include <cxxabi.h>

#include <new>
#include <stdexcept>

#include "callback_bridge.h"
#include "entry_failure.h"
#include "notify.h"
#include "py_log.h"
#include "python_wrapper.h"
#include "registered_notify.h"
%}

// No C++ exception leaves an entry: one thrown by the library call becomes a Python exception
// (MemoryError when memory ran out) with an error line. A thread that Python ends at exit
// (pthread_exit) unwinds on.
%exception {
  try {
    $action
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Swig::DirectorException&) {
    SWIG_fail;
  } catch (const std::bad_alloc&) {
    python_binding::ReportEntryFailure("$symname", "out of memory");
    SWIG_exception_fail(SWIG_MemoryError, "$symname: out of memory");
  } catch (const std::exception& e) {
    python_binding::ReportEntryFailure("$symname", e.what());
    SWIG_exception_fail(SWIG_RuntimeError, "$symname failed");
  } catch (...) {
    python_binding::ReportEntryFailure("$symname", "unknown exception");
    SWIG_exception_fail(SWIG_RuntimeError, "$symname failed");
  }
}

%include "std_string.i"
%include "std_map.i"
%include "cdata.i"
%template(StrIntMap) std::map<std::string, int>;

// A text argument is required: None is refused instead of reaching the library as null.
%typemap(check, noblock=1) const char* {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "char const *" "'");
  }
}

%feature("director") Notify;

// An exception raised by a Python callback reaches the library as the director exception;
// the binding's callback bridge reports it to sys.unraisablehook and carries on.

class Notify {
 public:
  Notify();
  virtual ~Notify();
// The callback entries need an object to call: None is refused (the constructor, destructor
// and disown entries accept it).
%typemap(check, noblock=1) Notify* self {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "Notify *" "'");
  }
}
  virtual void OnMarketData(void* data, int len);
  virtual void OnPlaybackPayload(void* data, int len);
  virtual void OnPlaybackStatus(void* data, int len);
  virtual void OnPlaybackResponse(void* data, int len);
  virtual void OnPlaybackControlResponse(void* data, int len);
  virtual void OnServiceMessage(void* data, int len);
  virtual void OnSubscribeResponse(void* data, int len);
  virtual void OnQueryResponse(void* data, int len);
  virtual void OnGeneralError(void* data, int len);
  virtual void OnFinInfoQueryResponse(void* data, int len);
  virtual void OnLoginSuccess();
  virtual void OnLoginFailed(int code, void* text);
  virtual void OnNoConnections();
  virtual void OnReconnect();
%clear Notify* self;
};

class PyLog;

// The registration holds a reference to the Python object of the Notify it registers (taken
// here, under the interpreter lock), so that the library never calls one that Python has
// collected; the reference is given back once the Notify is replaced and no callback runs in it.
%typemap(in) Notify* notify (void* argp = 0, int res = 0, python_binding::NotifyShare share) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "Notify *" "'");
  }
  $1 = reinterpret_cast<Notify*>(argp);
  share = python_binding::ShareNotify($1, $input);
}
%feature("action") Notify_Regist {
  python_binding::RegistNotifyShare(std::move(share1));
}

// A KeyboardInterrupt raised by a callback of the asynchronous query ends the call with it (the
// arguments are released by then).
%typemap(ret) int python_request_fin_info_query_async {
  if (python_binding::RestoreKeptInterrupt()) {
    Py_DECREF($result);
    return NULL;
  }
}

%ignore globalhandle;
%include "python_wrapper.h"

%pythoncode %{
# A client still logged in at interpreter exit is logged out while the interpreter can still
# serve the library threads that call into Python; they end before the interpreter does.
import atexit as _atexit


def _logout_at_exit():
    python_logout()


_atexit.register(_logout_at_exit)
%}
