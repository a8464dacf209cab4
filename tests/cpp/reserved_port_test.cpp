// The reserved "closed" port that login tests connect to: refused at once, and not taken by
// another listener while the reservation lives (a released port was once taken by a parallel
// test's server, whose frames then reached the test). Test thread only.
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace wyq_test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket closed when the test ends.
struct Socket {
  Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

TEST(ReservedPortTest, ConnectIsRefused) {
  const ReservedPort reserved;
  ASSERT_NE(0, reserved.port());
  Socket client;
  ASSERT_GE(client.fd, 0);
  const sockaddr_in address = Loopback(reserved.port());
  EXPECT_EQ(-1, ::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(ECONNREFUSED, errno);
}

TEST(ReservedPortTest, AListenerWithReuseAddressCannotTakeThePortWhileHeld) {
  ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_NE(0, port);
  const sockaddr_in address = Loopback(port);
  {
    Socket listener;
    const int on = 1;
    ASSERT_EQ(0, ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
    EXPECT_EQ(-1,
              ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(EADDRINUSE, errno);
  }
  // A move hands the reservation over; assigning a new one releases the old port only after
  // the new one is bound, so the two differ.
  ReservedPort moved = std::move(reserved);
  EXPECT_EQ(port, moved.port());
  EXPECT_EQ(0, reserved.port());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  moved = ReservedPort();
  EXPECT_NE(0, moved.port());
  EXPECT_NE(port, moved.port());
}

}  // namespace
}  // namespace wyq_test
