// Base64 encoding and decoding of bytes fields (see base64.h). Any thread.
#include "base64.h"

#include <cstdint>
#include <stdexcept>

#include "json_text.h"

namespace wyq_json {

namespace {

// 0x80 lies above every 6-bit value, so the marker can never be mistaken for a digit of the
// alphabet.
constexpr unsigned char kInvalid = 0x80;

// Value 0-63 per alphabet character, 0 for '=', kInvalid for every other byte.
struct DecodeTable {
  unsigned char value[256] = {};
  constexpr DecodeTable() {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every byte is marked invalid first; the alphabet and '=' then overwrite their own entries.
    for (auto& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = 0;
  }
};
// Built at compile time and only read, so all threads share it.
constexpr DecodeTable kDecode;

}  // namespace

std::string b64_encode(const std::string& bytes) {
  TextBuffer out;
  AppendBase64(out, bytes);
  // AppendBase64 wraps the text in two quote characters, which are cut off here; empty input
  // leaves just the two quotes, size 2, so the result is empty.
  return std::string(out.data() + 1, out.size() - 2);  // without the quotes
}

std::string b64_decode(const std::string& text) {
  constexpr size_t kGroup = 4;
  std::string bytes;
  if (text.empty()) return bytes;
  if (text.size() % kGroup != 0) throw std::runtime_error("Invalid base64 data size");
  bytes.reserve(text.size() / kGroup * 3);
  for (size_t i = 0; i < text.size(); i += kGroup) {
    uint32_t n = 0;
    for (size_t k = 0; k < kGroup; ++k) {
      const unsigned char v = kDecode.value[static_cast<unsigned char>(text[i + k])];
      if (v == kInvalid) throw std::runtime_error("Invalid hex data: " + text.substr(i, kGroup));
      // Four 6-bit values fill 24 bits: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100, which
      // yields "Ma".
      n = (n << 6) | v;
    }
    bytes.push_back(static_cast<char>(n >> 16));
    // Only the last two places of a group are checked for '='; an '=' in the first two decodes as
    // 0.
    if (text[i + 2] != '=') bytes.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (text[i + 3] != '=') bytes.push_back(static_cast<char>(n & 0xFF));
  }
  return bytes;
}

}  // namespace wyq_json
