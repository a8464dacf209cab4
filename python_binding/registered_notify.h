// A Notify registered with the binding's handler, together with a reference to the Python
// object that owns it: the share keeps the object (and so the Notify) alive while it is
// registered and while a callback still runs in it. Made by the module's registration entry
// (interpreter lock held); released by whichever thread drops the last share: the registering
// thread, python_fini_env, or a library thread whose callback has ended.
#pragma once

#include <memory>

class Notify;
struct _object;  // PyObject

namespace python_binding {

class RegisteredNotify {
 public:
  // `owner`: the Python object that owns `notify`, or null (a Notify made in C++). A reference
  // to it is taken, so the interpreter lock must be held when it is not null.
  RegisteredNotify(Notify* notify, _object* owner);
  // Gives the reference back under the interpreter lock, taken here; at interpreter exit the
  // reference is left to the interpreter.
  ~RegisteredNotify();
  RegisteredNotify(const RegisteredNotify&) = delete;
  RegisteredNotify& operator=(const RegisteredNotify&) = delete;

  Notify* notify() const { return notify_; }

 private:
  Notify* notify_;
  _object* owner_;
};

using NotifyShare = std::shared_ptr<const RegisteredNotify>;

// A share of `notify` kept alive by `owner` (null: none); null for a null `notify`.
NotifyShare ShareNotify(Notify* notify, _object* owner);

// Registers the share with the handler (made when missing); the share it replaces is released
// once no callback runs in it any more. The registration entry's call.
void RegistNotifyShare(NotifyShare share);

}  // namespace python_binding
