// Conversion of any protobuf message to its JSON text and back, keyed by the declared field
// names. Failures are thrown as j2pb_error (std::runtime_error for bad base64 in a bytes
// field). Any thread: a conversion keeps no shared state, and threads may convert different
// messages at the same time.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

// A failed conversion. what() is the text given, or for a field "<field name>: <text>",
// where the field name is the short declared name.
class j2pb_error : public std::exception {
 public:
  explicit j2pb_error(const std::string& error);
  j2pb_error(const google::protobuf::FieldDescriptor* field, const std::string& error);
  ~j2pb_error() override;
  const char* what() const noexcept override;

 private:
  std::string error_;
};

// The JSON text of `msg`: one line, an object whose members are the set fields in field
// number order, each keyed by its declared name ({"a": 1, "b": [2, 3]}). Enums are written
// as numbers, bytes as base64 text, unsigned integers as unsigned digits, reals with 17
// significant digits; a zero byte in a string is written \u0000. A message with no field
// set gives "{}". Returns "" when the message has no descriptor or reflection. Throws
// j2pb_error "<field>: Fail to convert to json" for a NaN or infinite real or a string that
// is not valid UTF-8.
std::string pb2json(const google::protobuf::Message& msg);

// Parses the `size` bytes at `buf` as a JSON object and stores its members into `msg`, on
// top of what `msg` holds (repeated fields get the elements appended). Keys are declared
// field names or full extension names. Enums are accepted as number or name, bytes as
// base64 text, \u0000 in a string as a zero byte. Throws j2pb_error on the first failure, or
// std::runtime_error for bad base64; the members stored before it stay in `msg`.
void json2pb(google::protobuf::Message& msg, const char* buf, size_t size);
