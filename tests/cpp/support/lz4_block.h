// LZ4 block compression (no size prefix) for tests and benchmarks that play the server's part.
// Stateless; any thread.
#pragma once

#include <lz4.h>

#include <string>

namespace wyq_test {

// The LZ4 block of `bytes`; empty when liblz4 refuses the input.
inline std::string Lz4Compress(const std::string& bytes) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))), '\0');
  const int size = LZ4_compress_default(bytes.data(), out.data(), static_cast<int>(bytes.size()),
                                        static_cast<int>(out.size()));
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return out;
}

}  // namespace wyq_test
