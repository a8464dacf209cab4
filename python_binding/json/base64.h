// Standard base64 (RFC 4648, '+' '/' alphabet, '=' padding): the JSON form of bytes fields.
// Any thread: the functions only read constant tables.
#pragma once

#include <string>

namespace wyq_json {

// The base64 text of `bytes`; empty input gives empty text.
std::string b64_encode(const std::string& bytes);

// The bytes of base64 `text`. Throws std::runtime_error "Invalid base64 data size" when the
// length is not a multiple of 4, and "Invalid hex data: <group>" when a group of four holds
// a character outside the alphabet and '='. '=' counts as 0 wherever it stands; a group
// ending in "=" or "==" gives two or one bytes.
std::string b64_decode(const std::string& text);

}  // namespace wyq_json
