// Parsing and member readers of the request texts. Calling thread only.
#include "json_request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base_define.h"
#include "binding_state.h"
#include "json/json_parse_error.h"
#include "log_define.h"

namespace gw = com::tazq::wyq::gateway;

namespace python_binding {

namespace {

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// The text of `root` with the string value of `key` masked, for a log line.
std::string MaskedText(const json_t* root, const char* key) {
  JsonValue copy(json_deep_copy(root));
  if (!copy) return "(not shown)";
  json_t* secret = json_object_get(copy.get(), key);
  if (json_is_string(secret))
    json_object_set_new(copy.get(), key, json_string(masked(json_string_value(secret))));
  std::unique_ptr<char, FreeText> text(json_dumps(copy.get(), 0));
  return text ? std::string(text.get()) : std::string("(not shown)");
}

}  // namespace

JsonRequest::JsonRequest(const char* text, const char* text_format, const char* failure_format,
                         const char* secret_key) {
  json_error_t error;
  root_.reset(json_loads(text, 0, &error));
  if (!gw::is_trace()) return;
  if (secret_key == nullptr) {
    gw::debug_print(text_format, text);
  } else if (json_is_object(root_.get())) {
    gw::debug_print(text_format, MaskedText(root_.get(), secret_key).c_str());
  } else {
    const std::string hidden = "(" + std::to_string(std::strlen(text)) + " bytes, not shown)";
    gw::debug_print(text_format, hidden.c_str());
  }
  // Where and why only: the parser's own text quotes the input near the error.
  if (!root_) gw::error_print(failure_format, wyq_json::ParseErrorText(error).c_str());
}

int IntMember(const json_t* object, const char* key) {
  const json_t* value = json_object_get(object, key);
  if (!json_is_integer(value)) return EFFECTIVE_DATA;
  // The low 32 bits, as a signed int.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(json_integer_value(value)));
}

bool StringMember(const json_t* object, const char* key, std::string* value) {
  const json_t* member = json_object_get(object, key);
  if (!json_is_string(member)) return false;
  value->assign(json_string_value(member), json_string_length(member));
  return true;
}

bool BoolMember(const json_t* object, const char* key, bool* value) {
  const json_t* member = json_object_get(object, key);
  if (!json_is_boolean(member)) return false;
  *value = json_is_true(member);
  return true;
}

const json_t* ArrayMember(const json_t* object, const char* key) {
  const json_t* member = json_object_get(object, key);
  return json_is_array(member) ? member : nullptr;
}

}  // namespace python_binding
