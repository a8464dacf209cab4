// The reference a registered Notify holds on its Python object. Taken on the registering
// Python thread (interpreter lock held); given back by whichever thread drops the last share.
#include "registered_notify.h"

#include <Python.h>

namespace python_binding {

RegisteredNotify::RegisteredNotify(Notify* notify, PyObject* owner)
    : notify_(notify), owner_(owner) {
  Py_XINCREF(owner_);
}

RegisteredNotify::~RegisteredNotify() {
  if (owner_ == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(owner_);
  PyGILState_Release(gil);
}

NotifyShare ShareNotify(Notify* notify, PyObject* owner) {
  if (notify == nullptr) return nullptr;
  return std::make_shared<const RegisteredNotify>(notify, owner == Py_None ? nullptr : owner);
}

}  // namespace python_binding
