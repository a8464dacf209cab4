// json_autoptr: the owner of one reference to a jansson value, so that a conversion that
// throws frees the tree it holds. Any thread; one holder belongs to one thread.
#pragma once

#include <jansson.h>

namespace wyq_json {

class json_autoptr {
 public:
  explicit json_autoptr(json_t* json) : json_(json) {}
  json_autoptr(const json_autoptr&) = delete;
  json_autoptr& operator=(const json_autoptr&) = delete;
  ~json_autoptr() {
    if (json_ != nullptr) json_decref(json_);
  }

  json_t* get() const { return json_; }
  // Hands the value and its reference to the caller; the holder is left empty.
  json_t* release() {
    json_t* json = json_;
    json_ = nullptr;
    return json;
  }

 private:
  json_t* json_;
};

}  // namespace wyq_json
