// Conversion of any protobuf message to JSON text and back, by reflection, keyed by the
// declared field names. Stateless; any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace google {
namespace protobuf {
class Message;
class FieldDescriptor;
}  // namespace protobuf
}  // namespace google

// A field or a text that cannot be converted.
class j2pb_error : public std::exception {
 public:
  explicit j2pb_error(const std::string& text) : text_(text) {}
  j2pb_error(const google::protobuf::FieldDescriptor* field, const std::string& text);
  ~j2pb_error() override = default;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The JSON text of `msg`: one object with a member per field that is set. Throws j2pb_error
// for a value JSON cannot hold (NaN, infinity, a string that is not UTF-8).
std::string pb2json(const google::protobuf::Message& msg);

// Stores the members of the JSON object in `buf` (`size` bytes) into `msg`. Throws j2pb_error.
void json2pb(google::protobuf::Message& msg, const char* buf, size_t size);
