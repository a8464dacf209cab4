// The position-and-reason text of a jansson parse failure. Any thread.
#include "json_parse_error.h"

namespace wyq_json {

namespace {

// A phrase of our own per error code: jansson's text may quote the input.
const char* Reason(const json_error_t& error) {
  switch (json_error_code(&error)) {
    case json_error_out_of_memory:
      return "out of memory";
    case json_error_stack_overflow:
      return "nested too deeply";
    case json_error_invalid_argument:
      return "invalid argument";
    case json_error_invalid_utf8:
      return "invalid UTF-8";
    case json_error_premature_end_of_input:
      return "premature end of input";
    case json_error_end_of_input_expected:
      return "text after the end of the value";
    case json_error_invalid_syntax:
      return "invalid syntax";
    case json_error_null_character:
      return "zero byte in a string";
    case json_error_null_byte_in_key:
      return "zero byte in a key";
    case json_error_duplicate_key:
      return "duplicate key";
    case json_error_numeric_overflow:
      return "number out of range";
    default:
      return "not valid JSON";
  }
}

}  // namespace

std::string ParseErrorText(const json_error_t& error) {
  return "line " + std::to_string(error.line) + ", column " + std::to_string(error.column) +
         ", offset " + std::to_string(error.position) + ": " + Reason(error);
}

}  // namespace wyq_json
