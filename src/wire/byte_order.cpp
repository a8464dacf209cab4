// Byte-order helpers between host order and the big-endian order of the wire frame; each
// works in place on the caller's bytes. Safe on any thread.
#include <utility>

#include "base/base_utilities.h"

namespace com::tazq::wyq::gateway {

namespace {

constexpr bool kHostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

void Reverse4(char* bytes) {
  if (kHostIsBigEndian) return;
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
}

void Reverse2(char* bytes) {
  if (kHostIsBigEndian) return;
  std::swap(bytes[0], bytes[1]);
}

}  // namespace

void convert_4bytes_to_big_endian(char* bytes) {
  Reverse4(bytes);
}
void convert_4bytes_from_network_to_local(char* bytes) {
  Reverse4(bytes);
}
void convert_2bytes_to_big_endian(char* bytes) {
  Reverse2(bytes);
}
void convert_2bytes_from_network_to_local(char* bytes) {
  Reverse2(bytes);
}

}  // namespace com::tazq::wyq::gateway
