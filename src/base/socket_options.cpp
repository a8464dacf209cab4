// Stream socket options: no delay, non-blocking, abortive close, 256 KiB buffers. Nothing in
// the library calls it. Safe on any thread, for a socket the caller owns.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <iostream>

#include "base/base_utilities.h"

namespace com::tazq::wyq::gateway {

namespace {

constexpr int kStreamBufferBytes = 256 * 1024;  // 262144

template <typename T>
void SetOption(int handle, int level, int name, const T& value, const char* failure) {
  if (::setsockopt(handle, level, name, &value, sizeof(value)) != 0) std::cout << failure << '\n';
}

}  // namespace

void set_sock_stream_properties(int handle) {
  const int on = 1;
  SetOption(handle, IPPROTO_TCP, TCP_NODELAY, on, "set stream TCP_NODELAY error.");

  int non_blocking = 1;
  if (::ioctl(handle, FIONBIO, &non_blocking) != 0)
    std::cout << "set stream FIONBIO error." << '\n';

  const linger abortive_close{1, 0};
  SetOption(handle, SOL_SOCKET, SO_LINGER, abortive_close, "set stream SO_LINGER error.");
  SetOption(handle, SOL_SOCKET, SO_RCVBUF, kStreamBufferBytes, "set stream SO_RCVBUF error.");
  SetOption(handle, SOL_SOCKET, SO_SNDBUF, kStreamBufferBytes, "set stream SO_SNDBUF error.");
}

}  // namespace com::tazq::wyq::gateway
