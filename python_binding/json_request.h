// Reading the JSON text of a request by the binding's rules: keys by exact name in the
// top-level object, a value of another JSON type counts as not given, integers are taken as
// their low 32 bits, -999 stands for an integer key not given. Used on the calling thread.
#pragma once

#include <jansson.h>

#include <memory>
#include <string>

namespace python_binding {

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
// Owns one reference to a JSON value: released on every way out of a request function.
using JsonValue = std::unique_ptr<json_t, JsonDecref>;

// One parsed request text. With the trace switch on, the constructor logs the text with
// `text_format` (one %s) and a parse failure with `failure_format` (one %s: where the parser
// stopped and why, never a byte of the text). With `secret_key` given, the text is logged with that
// key's string value masked, and an unparsable text is logged by its length only, since the secret
// cannot be found in it.
class JsonRequest {
 public:
  JsonRequest(const char* text, const char* text_format, const char* failure_format,
              const char* secret_key = nullptr);
  // The top-level object; null when the text did not parse or is not an object (no keys).
  const json_t* root() const { return json_is_object(root_.get()) ? root_.get() : nullptr; }

 private:
  JsonValue root_;
};

// Readers of one member of `object` (null or not an object: nothing is given).
// The integer, or EFFECTIVE_DATA when not given.
int IntMember(const json_t* object, const char* key);
// True and the string when given.
bool StringMember(const json_t* object, const char* key, std::string* value);
// True and the value when given as true or false.
bool BoolMember(const json_t* object, const char* key, bool* value);
// The array, or null.
const json_t* ArrayMember(const json_t* object, const char* key);

}  // namespace python_binding
