// Writers of the parts of a message's JSON text (see json_text.h). Any thread: the only
// shared state is read-only tables; each thread writes into its own buffer.
#include "json_text.h"

#include <algorithm>
#include <charconv>

#include "json2pb.h"

namespace wyq_json {

namespace {

// A thread's buffer keeps its storage between conversions unless a text made it larger
// than this; then the storage is given back after that text.
constexpr size_t kKeptBufferBytes = size_t{1} << 20;
constexpr size_t kFirstBufferBytes = 4096;

// Escape letter per ASCII byte: 0 = written as it is, 'u' = \u00XX, else \<letter>.
struct EscapeTable {
  char letter[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    letter[static_cast<int>('\b')] = 'b';
    letter[static_cast<int>('\f')] = 'f';
    letter[static_cast<int>('\n')] = 'n';
    letter[static_cast<int>('\r')] = 'r';
    letter[static_cast<int>('\t')] = 't';
    letter[static_cast<int>('"')] = '"';
    letter[static_cast<int>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Length of the valid UTF-8 sequence of 2 to 4 bytes at `s`, or 0 when it is not one:
// a continuation or 0xC0/0xC1/0xF5+ lead byte, a missing continuation byte, an overlong
// form, a UTF-16 surrogate or a code point above U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* s, const unsigned char* end) {
  const unsigned char lead = s[0];
  size_t length;
  uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - s) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = s[i];
    if (c < 0x80 || c > 0xBF) return 0;
    code = (code << 6) | (c & 0x3Fu);
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
  return length;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void ThrowFieldError(const char* field_name) {
  throw j2pb_error(std::string(field_name) + ": " + kFailToConvert);
}

void TextBuffer::Grow(size_t bytes) {
  const size_t wanted = std::max({size_ + bytes, capacity_ * 2, kFirstBufferBytes});
  std::unique_ptr<char[]> bigger(new char[wanted]);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = wanted;
}

char* PutReal(char* p, double value) {
  constexpr int kPrecision = 17;
  if (!(value - value == 0)) return nullptr;  // NaN or infinite
  // to_chars with a precision formats as printf's "%.*g" in the C locale.
  const auto result =
      std::to_chars(p, p + kMaxNumberChars, value, std::chars_format::general, kPrecision);
  char* end = result.ptr;
  char* exponent = nullptr;
  bool has_point = false;
  for (char* q = p; q != end; ++q) {
    if (*q == '.') has_point = true;
    if (*q == 'e') exponent = q;
  }
  if (exponent == nullptr) {
    if (!has_point) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  // "e+05" -> "e5", "e-05" -> "e-5": drop the '+' and the leading zeros.
  char* digits = exponent + 1;
  char* keep = digits;
  if (*digits == '-') {
    ++digits;
    keep = digits;
  } else if (*digits == '+') {
    ++digits;
  }
  while (digits + 1 < end && *digits == '0') ++digits;
  if (digits != keep) {
    std::memmove(keep, digits, static_cast<size_t>(end - digits));
    end -= digits - keep;
  }
  return end;
}

bool AppendString(TextBuffer& out, const char* data, size_t size) {
  constexpr size_t kWorstBytesPerByte = 6;  // a control byte becomes \u00XX
  constexpr size_t kMaxSequence = 4;        // a UTF-8 sequence may run past a block's end
  // Long strings go in blocks, so the room taken stays near the text's real size.
  constexpr size_t kBlockBytes = 4096;
  const size_t start = out.size();
  out.Append('"');
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  const auto* const end = s + size;
  while (s < end) {
    const auto* const block_end = s + std::min(kBlockBytes, static_cast<size_t>(end - s));
    char* p = out.Room(static_cast<size_t>(block_end - s) * kWorstBytesPerByte + kMaxSequence);
    while (s < block_end) {
      const unsigned char c = *s;
      if (c >= 0x80) {
        const size_t length = Utf8SequenceLength(s, end);
        if (length == 0) {
          out.Truncate(start);
          return false;
        }
        std::memcpy(p, s, length);
        p += length;
        s += length;
        continue;
      }
      ++s;
      const char letter = kEscape.letter[c];
      if (letter == 0) {
        *p++ = static_cast<char>(c);
      } else if (letter == 'u') {
        std::memcpy(p, "\\u00", 4);
        p[4] = kUpperHex[c >> 4];
        p[5] = kUpperHex[c & 0x0F];
        p += 6;
      } else {
        p[0] = '\\';
        p[1] = letter;
        p += 2;
      }
    }
    out.Commit(p);
  }
  out.Append('"');
  return true;
}

void AppendBase64(TextBuffer& out, const std::string& bytes) {
  const size_t groups = (bytes.size() + 2) / 3;
  char* p = out.Room(groups * 4 + 2);
  *p++ = '"';
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  for (; left >= 3; left -= 3, s += 3) {
    const uint32_t n = (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | s[2];
    p[0] = kBase64Alphabet[n >> 18];
    p[1] = kBase64Alphabet[(n >> 12) & 0x3F];
    p[2] = kBase64Alphabet[(n >> 6) & 0x3F];
    p[3] = kBase64Alphabet[n & 0x3F];
    p += 4;
  }
  if (left != 0) {
    const uint32_t n = (uint32_t{s[0]} << 16) | (left == 2 ? uint32_t{s[1]} << 8 : 0);
    p[0] = kBase64Alphabet[n >> 18];
    p[1] = kBase64Alphabet[(n >> 12) & 0x3F];
    p[2] = left == 2 ? kBase64Alphabet[(n >> 6) & 0x3F] : '=';
    p[3] = '=';
    p += 4;
  }
  *p++ = '"';
  out.Commit(p);
}

TextBuffer& ThreadBuffer() {
  thread_local TextBuffer buffer;
  buffer.Clear();
  return buffer;
}

std::string TakeText(TextBuffer& out) {
  std::string text(out.data() == nullptr ? "" : out.data(), out.size());
  out.Clear();
  if (out.capacity() > kKeptBufferBytes) out.Release();
  return text;
}

}  // namespace wyq_json
