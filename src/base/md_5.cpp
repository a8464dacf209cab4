// MD5 (RFC 1321) and generate_md5. The digest is taken from a copy of the running state, so
// taking it never disturbs the stream. Not called by the library; one thread per object.
#include "base/md_5.h"

#include <algorithm>
#include <cstring>

#include "base/base_utilities.h"

namespace {

// Starting chaining state that reset() copies into state_; every Transform() adds its result into
// these four words.
constexpr std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotations only come from kShift, so n stays within 4..23 and neither shift is by 32 or more.
inline std::uint32_t RotateLeft(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

MD5::MD5() {
  reset();
}

// Delegating to the default constructor makes reset() run before the first update(), so state_ and
// total_bytes_ are set before any block is hashed.
MD5::MD5(const void* input, std::size_t length) : MD5() {
  update(input, length);
}

MD5::MD5(const std::string& text) : MD5() {
  update(text);
}

MD5::MD5(std::ifstream& in) : MD5() {
  update(in);
}

// Clearing digest_current_ makes the next digest() recompute instead of returning the bytes of the
// previous stream.
void MD5::reset() {
  std::memcpy(state_, kInitialState, sizeof(state_));
  total_bytes_ = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
  std::memset(digest_, 0, sizeof(digest_));
  digest_current_ = false;
}

// Tops up the partial block first, then hashes whole blocks from the input and keeps the tail.
// Example: total_bytes_ 60 and length 10 gives used 60 and fill 4, hashes buffer_, and the last 6
// bytes start the next block.
void MD5::update(const void* input, std::size_t length) {
  if (length == 0) return;
  // Any new data makes a cached digest stale.
  digest_current_ = false;
  const auto* bytes = static_cast<const unsigned char*>(input);
  std::size_t used = static_cast<std::size_t>(total_bytes_ % kBlockBytes);
  total_bytes_ += length;

  if (used > 0) {
    const std::size_t fill = std::min(kBlockBytes - used, length);
    std::memcpy(buffer_ + used, bytes, fill);
    bytes += fill;
    length -= fill;
    used += fill;
    if (used < kBlockBytes) return;
    Transform(buffer_);
  }
  // Whole 64-byte blocks are hashed straight from the caller's memory, without copying them into
  // buffer_.
  for (; length >= kBlockBytes; bytes += kBlockBytes, length -= kBlockBytes) Transform(bytes);
  // Fewer than 64 bytes remain here; they wait in buffer_ for the next update() or for digest().
  std::memcpy(buffer_, bytes, length);
}

void MD5::update(const std::string& text) {
  update(text.data(), text.size());
}

void MD5::update(std::ifstream& in) {
  if (!in) return;
  char block[kFileBlockBytes];
  while (in) {
    in.read(block, sizeof(block));
    // The final read fails at end of file but may still deliver a partial block, so gcount() is
    // used rather than the stream state.
    const std::streamsize got = in.gcount();
    if (got > 0) update(block, static_cast<std::size_t>(got));
  }
  in.close();
}

const unsigned char* MD5::digest() {
  if (digest_current_) return digest_;
  // Finish a copy of the running state: padding 0x80, zeros to 56 bytes mod 64, then the
  // length in bits, little-endian.
  MD5 finished(*this);
  unsigned char length_bits[8];
  const std::uint64_t bits = total_bytes_ * 8;
  for (int i = 0; i < 8; ++i) length_bits[i] = static_cast<unsigned char>(bits >> (8 * i));
  static constexpr unsigned char kPadding[kBlockBytes] = {0x80};
  const std::size_t used = static_cast<std::size_t>(total_bytes_ % kBlockBytes);
  // Padding makes the data end at 56 mod 64, which leaves room for the 8 length bytes. With used
  // 10, pad is 46 and 10+46+8 is one block. With used 60, pad is 60 and 60+60+8 is two blocks. Pad
  // ranges from 1 to 64, which fits kPadding.
  const std::size_t pad = used < 56 ? 56 - used : 120 - used;
  finished.update(kPadding, pad);
  finished.update(length_bits, sizeof(length_bits));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Each state word is emitted low byte first.
      digest_[4 * i + j] = static_cast<unsigned char>(finished.state_[i] >> (8 * j));
    }
  }
  digest_current_ = true;
  return digest_;
}

std::string MD5::toString() {
  return bytesToHexString(digest(), kDigestBytes);
}

std::string MD5::bytesToHexString(const unsigned char* bytes, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

void MD5::Transform(const unsigned char block[kBlockBytes]) {
  std::uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    // Input words are assembled little-endian, whatever the host's byte order.
    words[i] = static_cast<std::uint32_t>(block[4 * i]) |
               (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Message index for rounds 16..31. For example, i 17 gives (85+1)%16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The four registers rotate one place; only b takes the newly mixed value.
    const std::uint32_t next_d = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + words[g], kShift[i]);
    a = next_d;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

namespace com::tazq::wyq::gateway {

// Uses a one-off object, so it returns the 32 hex digits for the bytes of `text` alone.
std::string generate_md5(const std::string& text) {
  return MD5(text).toString();
}

}  // namespace com::tazq::wyq::gateway
