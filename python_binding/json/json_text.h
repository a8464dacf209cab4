// The parts of a message's JSON text: a growable output buffer and the writers of keys,
// integers, reals, strings and base64 text, in the one-line form that jansson writes with
// flags 0. Shared by the generated per-type writers and the reflection writer, so both give
// the same bytes. Any thread; a buffer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace wyq_json {

// Text thrown (after "<field>: ") when a field value has no JSON form.
inline constexpr char kFailToConvert[] = "Fail to convert to json";

// Throws j2pb_error "<field_name>: Fail to convert to json".
[[noreturn]] void ThrowFieldError(const char* field_name);

// An append-only character buffer written through a raw cursor. Callers reserve the bytes
// they may write with Room() before writing them with the Put* functions.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void Clear() { size_ = 0; }
  // Drops what was written after the first `size` bytes.
  void Truncate(size_t size) {
    if (size < size_) size_ = size;
  }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Frees the storage; the next write allocates afresh.
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

  // Makes sure `bytes` more bytes fit, and returns where they go.
  char* Room(size_t bytes) {
    if (capacity_ - size_ < bytes) Grow(bytes);
    return data_.get() + size_;
  }
  // Marks the bytes up to `end` (inside the last Room()) as written.
  void Commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void Append(const char* text, size_t length) {
    char* p = Room(length);
    std::memcpy(p, text, length);
    size_ += length;
  }
  void Append(char c) {
    *Room(1) = c;
    ++size_;
  }

 private:
  [[gnu::noinline]] void Grow(size_t bytes);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The longest text of one integer or real ("-9223372036854775808", "-2.2250738585072014e-308").
inline constexpr size_t kMaxNumberChars = 32;

// Writes the member separator and the quoted key with ": ". `key` is ", \"<name>\": " of
// length `length`; the leading ", " is left out for the first member of an object.
inline void PutKey(TextBuffer& out, bool& first, const char* key, size_t length) {
  const size_t skip = first ? 2 : 0;
  first = false;
  out.Append(key + skip, length - skip);
}

namespace digits_detail {

// "00" "01" ... "99": two decimal digits per entry.
struct DigitPairs {
  char text[200] = {};
  constexpr DigitPairs() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
inline constexpr DigitPairs kDigitPairs;

inline char* Put2(char* p, uint32_t value) {  // value < 100, two digits
  std::memcpy(p, kDigitPairs.text + 2 * value, 2);
  return p + 2;
}
inline char* Put4(char* p, uint32_t value) {  // value < 10^4, four digits
  return Put2(Put2(p, value / 100), value % 100);
}
inline char* Put8(char* p, uint32_t value) {  // value < 10^8, eight digits
  return Put4(Put4(p, value / 10000), value % 10000);
}
inline char* PutUpTo4(char* p, uint32_t value) {  // value < 10^4, no leading zeros
  if (value < 10) {
    *p = static_cast<char>('0' + value);
    return p + 1;
  }
  if (value < 100) return Put2(p, value);
  if (value < 1000) {
    *p = static_cast<char>('0' + value / 100);
    return Put2(p + 1, value % 100);
  }
  return Put4(p, value);
}
inline char* PutUpTo8(char* p, uint32_t value) {  // value < 10^8, no leading zeros
  if (value < 10000) return PutUpTo4(p, value);
  return Put4(PutUpTo4(p, value / 10000), value % 10000);
}

}  // namespace digits_detail

// Writes "%llu" / "%lld" of the value at `p` and returns the end. `p` needs
// kMaxNumberChars bytes. Inlined at every member of the generated writers: each site then
// has branches its own values predict well (about a fifth faster for a snapshot, for some
// 700 KB of code).
[[gnu::always_inline]] inline char* PutUnsigned(char* p, uint64_t value) {
  using namespace digits_detail;
  constexpr uint64_t k1e8 = 100000000;
  if (value < k1e8) return PutUpTo8(p, static_cast<uint32_t>(value));
  if (value < k1e8 * k1e8) {
    p = PutUpTo8(p, static_cast<uint32_t>(value / k1e8));
    return Put8(p, static_cast<uint32_t>(value % k1e8));
  }
  p = PutUpTo4(p, static_cast<uint32_t>(value / (k1e8 * k1e8)));  // at most 1844
  p = Put8(p, static_cast<uint32_t>(value / k1e8 % k1e8));
  return Put8(p, static_cast<uint32_t>(value % k1e8));
}
[[gnu::always_inline]] inline char* PutSigned(char* p, int64_t value) {
  if (value >= 0) return PutUnsigned(p, static_cast<uint64_t>(value));
  *p++ = '-';
  return PutUnsigned(p, 0 - static_cast<uint64_t>(value));
}

// Writes a real as "%.17g" in the C locale, with ".0" added when there is neither '.' nor
// 'e', and the exponent without '+' and leading zeros. Returns the end, or nullptr when the
// value is NaN or infinite (nothing then counts as written). `p` needs kMaxNumberChars bytes.
char* PutReal(char* p, double value);

inline void AppendSigned(TextBuffer& out, int64_t value) {
  out.Commit(PutSigned(out.Room(kMaxNumberChars), value));
}
inline void AppendUnsigned(TextBuffer& out, uint64_t value) {
  out.Commit(PutUnsigned(out.Room(kMaxNumberChars), value));
}
inline void AppendBool(TextBuffer& out, bool value) {
  if (value) {
    out.Append("true", 4);
  } else {
    out.Append("false", 5);
  }
}
// Returns false for NaN or infinite.
inline bool AppendReal(TextBuffer& out, double value) {
  char* end = PutReal(out.Room(kMaxNumberChars), value);
  if (end == nullptr) return false;
  out.Commit(end);
  return true;
}

// Writes the bytes as a quoted JSON string: '"' and '\\' escaped with a backslash, \b \f \n
// \r \t, other bytes below 0x20 (the zero byte included) as \u00XX in upper-case hex, '/'
// and all other characters as they are. Returns false, with the buffer unchanged, when the
// bytes are not valid UTF-8.
bool AppendString(TextBuffer& out, const char* data, size_t size);
inline bool AppendString(TextBuffer& out, const std::string& text) {
  return AppendString(out, text.data(), text.size());
}

// Writes the quoted standard base64 text (RFC 4648, '=' padding) of the bytes.
void AppendBase64(TextBuffer& out, const std::string& bytes);

// Members written by the generated writers. `key` is ", \"<name>\": " of `length` bytes
// (see PutKey); `name` is the field's name for the error of a value without JSON form.
namespace member_detail {
// Both copies have a size known where the call is inlined with a literal key.
[[gnu::always_inline]] inline char* KeyRoom(TextBuffer& out, bool& first, const char* key,
                                            size_t length, size_t value_bytes) {
  char* p = out.Room(length + value_bytes);
  if (first) {
    first = false;
    std::memcpy(p, key + 2, length - 2);
    return p + (length - 2);
  }
  std::memcpy(p, key, length);
  return p + length;
}
}  // namespace member_detail

[[gnu::always_inline]] inline void PutSignedMember(TextBuffer& out, bool& first, const char* key,
                                                   size_t length, int64_t value) {
  char* p = member_detail::KeyRoom(out, first, key, length, kMaxNumberChars);
  out.Commit(PutSigned(p, value));
}
[[gnu::always_inline]] inline void PutUnsignedMember(TextBuffer& out, bool& first, const char* key,
                                                     size_t length, uint64_t value) {
  char* p = member_detail::KeyRoom(out, first, key, length, kMaxNumberChars);
  out.Commit(PutUnsigned(p, value));
}
inline void PutBoolMember(TextBuffer& out, bool& first, const char* key, size_t length,
                          bool value) {
  PutKey(out, first, key, length);
  AppendBool(out, value);
}
[[gnu::always_inline]] inline void PutRealMember(TextBuffer& out, bool& first, const char* key,
                                                 size_t length, double value, const char* name) {
  char* p = member_detail::KeyRoom(out, first, key, length, kMaxNumberChars);
  char* end = PutReal(p, value);
  if (end == nullptr) ThrowFieldError(name);
  out.Commit(end);
}
inline void PutStringMember(TextBuffer& out, bool& first, const char* key, size_t length,
                            const std::string& value, const char* name) {
  PutKey(out, first, key, length);
  if (!AppendString(out, value)) ThrowFieldError(name);
}
inline void PutBytesMember(TextBuffer& out, bool& first, const char* key, size_t length,
                           const std::string& value) {
  PutKey(out, first, key, length);
  AppendBase64(out, value);
}

// Arrays of numbers: `values` is a RepeatedField (enums as their int numbers).
template <class Values>
void PutSignedArray(TextBuffer& out, bool& first, const char* key, size_t length,
                    const Values& values) {
  char* p = member_detail::KeyRoom(out, first, key, length,
                                   2 + static_cast<size_t>(values.size()) * (kMaxNumberChars + 2));
  *p++ = '[';
  bool later = false;
  for (const auto value : values) {
    if (later) {
      p[0] = ',';
      p[1] = ' ';
      p += 2;
    }
    later = true;
    p = PutSigned(p, value);
  }
  *p++ = ']';
  out.Commit(p);
}
template <class Values>
void PutUnsignedArray(TextBuffer& out, bool& first, const char* key, size_t length,
                      const Values& values) {
  char* p = member_detail::KeyRoom(out, first, key, length,
                                   2 + static_cast<size_t>(values.size()) * (kMaxNumberChars + 2));
  *p++ = '[';
  bool later = false;
  for (const auto value : values) {
    if (later) {
      p[0] = ',';
      p[1] = ' ';
      p += 2;
    }
    later = true;
    p = PutUnsigned(p, value);
  }
  *p++ = ']';
  out.Commit(p);
}
template <class Values>
void PutRealArray(TextBuffer& out, bool& first, const char* key, size_t length,
                  const Values& values, const char* name) {
  char* p = member_detail::KeyRoom(out, first, key, length,
                                   2 + static_cast<size_t>(values.size()) * (kMaxNumberChars + 2));
  *p++ = '[';
  bool later = false;
  for (const auto value : values) {
    if (later) {
      p[0] = ',';
      p[1] = ' ';
      p += 2;
    }
    later = true;
    p = PutReal(p, value);
    if (p == nullptr) ThrowFieldError(name);
  }
  *p++ = ']';
  out.Commit(p);
}
template <class Values>
void PutBoolArray(TextBuffer& out, bool& first, const char* key, size_t length,
                  const Values& values) {
  PutKey(out, first, key, length);
  out.Append('[');
  bool later = false;
  for (const bool value : values) {
    if (later) out.Append(", ", 2);
    later = true;
    AppendBool(out, value);
  }
  out.Append(']');
}
template <class Values>
void PutStringArray(TextBuffer& out, bool& first, const char* key, size_t length,
                    const Values& values, const char* name) {
  PutKey(out, first, key, length);
  out.Append('[');
  bool later = false;
  for (const std::string& value : values) {
    if (later) out.Append(", ", 2);
    later = true;
    if (!AppendString(out, value)) ThrowFieldError(name);
  }
  out.Append(']');
}
template <class Values>
void PutBytesArray(TextBuffer& out, bool& first, const char* key, size_t length,
                   const Values& values) {
  PutKey(out, first, key, length);
  out.Append('[');
  bool later = false;
  for (const std::string& value : values) {
    if (later) out.Append(", ", 2);
    later = true;
    AppendBase64(out, value);
  }
  out.Append(']');
}

// True when a real differs from +0.0 in any bit (-0.0 counts as set, as reflection has it).
inline bool RealIsSet(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits != 0;
}
inline bool RealIsSet(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits != 0;
}

// The buffer of the calling thread, cleared, for one conversion at a time.
TextBuffer& ThreadBuffer();
// Copies the buffer's text out, and gives back memory a rare huge text took.
std::string TakeText(TextBuffer& out);

}  // namespace wyq_json
