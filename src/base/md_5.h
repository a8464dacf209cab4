// MD5 message digest (RFC 1321) over bytes, text or a file, in the global namespace. Nothing
// in the library calls it. An MD5 object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// A running digest. digest() gives the digest of everything given since construction or the
// last reset(); it does not end the computation: data given afterwards continues the stream.
class MD5 {
 public:
  static constexpr std::size_t kDigestBytes = 16;

  MD5();
  MD5(const void* input, std::size_t length);
  explicit MD5(const std::string& text);
  // Reads the whole file in blocks of up to 1024 bytes and closes it; a stream in a failed
  // state is ignored.
  explicit MD5(std::ifstream& in);

  void update(const void* input, std::size_t length);
  void update(const std::string& text);
  void update(std::ifstream& in);
  // Starts a new digest.
  void reset();

  // The 16 digest bytes of the data given so far; valid until the next call on this object.
  const unsigned char* digest();
  // The digest as 32 lower-case hex digits.
  std::string toString();

  // Two lower-case hex digits a byte.
  static std::string bytesToHexString(const unsigned char* bytes, std::size_t length);

 private:
  static constexpr std::size_t kBlockBytes = 64;
  static constexpr std::size_t kFileBlockBytes = 1024;

  void Transform(const unsigned char block[kBlockBytes]);

  std::uint32_t state_[4];
  std::uint64_t total_bytes_;          // bytes given so far
  unsigned char buffer_[kBlockBytes];  // the unfinished block: total_bytes_ % 64 bytes
  unsigned char digest_[kDigestBytes];
  bool digest_current_;  // digest_ covers every byte given so far
};
