// NeverDestroyed<T>: a process-wide object made once and never destroyed.
//
// The library's own threads (decompression, dispatch, handle, heartbeat and message threads,
// query connections) may still run while the process exits and its static objects are
// destroyed. Whatever those threads use lives in one of these, so it stays whole until the
// process is gone. It has no destructor of its own (it is trivially destructible), so no exit
// handler is registered for it; the memory T holds stays reachable from static storage.
//
//   const Schema& TheSchema() {
//     static const NeverDestroyed<Schema> schema;  // made on first use
//     return *schema;
//   }
#ifndef WYQ_GATEWAY_BASE_NEVER_DESTROYED_H
#define WYQ_GATEWAY_BASE_NEVER_DESTROYED_H

#include <new>
#include <type_traits>
#include <utility>

namespace com::tazq::wyq::gateway {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace com::tazq::wyq::gateway

#endif  // WYQ_GATEWAY_BASE_NEVER_DESTROYED_H
