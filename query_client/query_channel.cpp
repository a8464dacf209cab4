// QueryChannel: TCP connect, TLS handshake, writes and reads under deadlines, over a
// non-blocking socket polled for readiness. Entered by the thread that holds the owning
// client's lock.
#include "query_channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "query_interrupt.h"
#include "transport/ssl_context.h"

namespace com::tazq::wyq::query {

namespace {

using gateway::NewTlsClientSessionIn;
using gateway::TlsFailureText;

// Longest single poll, so that a deadline is re-read regularly; shorter while an interrupt
// check wants to be asked.
constexpr int kMaxPollMs = 1000;
// Used instead of kMaxPollMs whenever the calling thread has an interrupt check installed, so
// PollFor comes back to ask it at least every 100 ms, as the public header promises.
constexpr int kInterruptPollMs = 100;

// Zero once the deadline has passed, else the time left cut to one slice. With 2500 ms left it
// gives 1000, or 100 while a check is installed; with 40 ms left it gives 40. The cast truncates,
// so 0.9 ms left already counts as zero, which PollFor reads as a time-out.
int MillisUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  const int slice = InterruptCheckInstalled() ? kInterruptPollMs : kMaxPollMs;
  return static_cast<int>(std::min<long long>(left, slice));
}

// The text comes from the pointer strerror_r returns, which may point into the buffer or at a
// string of the C library's own.
std::string ErrnoText(int code) {
  char buffer[128] = {};
  return std::string(strerror_r(code, buffer, sizeof(buffer)));
}

// Owner of a socket descriptor until released.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  // Closes what it still owns, so every early return in ConnectOne and Open closes a half-set-up
  // socket.
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Keeps SIGPIPE from the calling thread while TLS writes to a socket the peer may have closed
// (the TLS library writes with write(), which raises it), and swallows one raised meanwhile,
// so the process's own SIGPIPE disposition is neither used nor changed.
class SigpipeBlock {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so the destructor swallows only
  // one raised while the block lasted.
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    // A SIGPIPE pending before the block is left in place for the thread.
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // A zero timeout takes the pending SIGPIPE off without waiting; only EINTR makes it try
        // again.
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // The old mask returns only after the pending signal was taken, so it is never delivered.
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_set_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

enum class PollResult { kReady, kTimeout, kInterrupted };

// Waits until `fd` is ready for `events`, the deadline passes or the calling thread's
// interrupt check asks to give up.
PollResult PollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Asked before every slice, so a check that answered true ends the wait even when the socket
    // is ready.
    if (InterruptRequested()) return PollResult::kInterrupted;
    const int wait_ms = MillisUntil(deadline);
    if (wait_ms <= 0) return PollResult::kTimeout;
    pollfd entry{fd, events, 0};
    // A return of zero only means the slice ran out: the loop re-reads the deadline and asks the
    // check again; EINTR loops the same way.
    const int ready = ::poll(&entry, 1, wait_ms);
    // A positive count includes error and hang-up events, which the next socket call then reports.
    if (ready > 0) return PollResult::kReady;
    // An error is reported by the next socket call.
    if (ready < 0 && errno != EINTR) return PollResult::kReady;
  }
}

// The error text of a wait that did not end ready.
std::string WaitFailure(const char* what, PollResult result) {
  return std::string(what) + (result == PollResult::kInterrupted ? ": interrupted" : ": timed out");
}

// A connected non-blocking socket to one resolved address, or -1 with `error` set.
int ConnectOne(const addrinfo* address, Clock::time_point deadline, std::string* error) {
  // Non-blocking from creation, so connect cannot block past the deadline; close-on-exec keeps
  // programs the process starts from inheriting the connection.
  SocketFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address->ai_protocol));
  if (fd.get() < 0) {
    *error = "socket: " + ErrnoText(errno);
    return -1;
  }
  // An immediate success skips the wait; EINPROGRESS is the usual answer of a non-blocking
  // connect.
  if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *error = "connect: " + ErrnoText(errno);
      return -1;
    }
    // Writability marks the end of the attempt, failed or not; SO_ERROR below tells which.
    const PollResult waited = PollFor(fd.get(), POLLOUT, deadline);
    if (waited != PollResult::kReady) {
      *error = WaitFailure("connect", waited);
      return -1;
    }
    int socket_error = 0;
    socklen_t size = sizeof(socket_error);
    // If getsockopt itself fails, its own errno stands as the connect error.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socket_error, &size) != 0) {
      socket_error = errno;
    }
    if (socket_error != 0) {
      *error = "connect: " + ErrnoText(socket_error);
      return -1;
    }
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // Released so the SocketFd destructor leaves open the socket handed to the caller.
  return fd.release();
}

// Connected socket to the first address of host:port that accepts, or -1 with `error` set.
int ConnectAny(const std::string& host, int port, Clock::time_point deadline, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(resolved);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  *error = "no address for " + host;
  // Every address shares the one deadline: time spent on one that does not answer is lost to those
  // after it.
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    const int fd = ConnectOne(address, deadline, error);
    if (fd >= 0) return fd;
  }
  return -1;
}

// The TLS handshake over `fd` by `deadline`: the session, or null with `error` set.
SSL* Handshake(int fd, const std::string& host, SSL_CTX* tls, Clock::time_point deadline,
               std::string* error) {
  SSL* session = NewTlsClientSessionIn(tls, fd, host, true, error);
  if (session == nullptr) return nullptr;
  for (;;) {
    // Cleared first so a failure text describes this SSL_connect call, not an earlier one of the
    // thread.
    ERR_clear_error();
    errno = 0;
    // On a non-blocking socket SSL_connect returns WANT_READ or WANT_WRITE until the handshake is
    // done; the loop waits for that direction and calls again.
    const int result = SSL_connect(session);
    if (result == 1) return session;
    const int code = SSL_get_error(session, result);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // SSL_ERROR_SYSCALL with errno zero, as when the peer closes mid-handshake, is reported as
      // plain "failed".
      const int saved = errno;
      *error = "TLS handshake: " + TlsFailureText(session, code == SSL_ERROR_SYSCALL && saved != 0
                                                               ? ErrnoText(saved)
                                                               : std::string("failed"));
      // The session is freed on each failure; the socket stays with the caller's SocketFd.
      SSL_free(session);
      return nullptr;
    }
    const PollResult waited = PollFor(fd, events, deadline);
    if (waited != PollResult::kReady) {
      *error = WaitFailure("TLS handshake", waited);
      SSL_free(session);
      return nullptr;
    }
  }
}

}  // namespace

std::unique_ptr<QueryChannel> QueryChannel::Open(const std::string& host, int port, ssl_ctx_st* tls,
                                                 Clock::time_point deadline, std::string* error) {
  // Held by a SocketFd so that a failed handshake closes the connected socket.
  SocketFd fd(ConnectAny(host, port, deadline, error));
  if (fd.get() < 0) return nullptr;
  SSL* session = nullptr;
  if (tls != nullptr) {
    session = Handshake(fd.get(), host, tls, deadline, error);
    if (session == nullptr) return nullptr;
  }
  // The channel now owns socket and session; a null tls gives a plain TCP channel.
  return std::unique_ptr<QueryChannel>(new QueryChannel(fd.release(), session));
}

QueryChannel::~QueryChannel() {
  if (session_ != nullptr) {
    // SSL_shutdown writes a close_notify to a peer that may already have closed, which would
    // otherwise raise SIGPIPE.
    SigpipeBlock no_sigpipe;
    SSL_shutdown(session_);  // one close_notify attempt; the socket is non-blocking
    SSL_free(session_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

bool QueryChannel::WriteAll(const void* data, std::size_t size, Clock::time_point deadline,
                            std::string* error) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    // At most 1 MiB per write keeps the length within SSL_write's int. After a WANT_ result the
    // retry repeats the same pointer and length, as OpenSSL requires, since next and left change
    // only on progress.
    const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 20));
    short wait_for = POLLOUT;
    if (session_ == nullptr) {
      // MSG_NOSIGNAL keeps plain sends from raising SIGPIPE; a closed peer shows as EPIPE and
      // fails the write.
      const ssize_t sent = ::send(fd_, next, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
      if (sent > 0) {
        next += sent;
        left -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        *error = "send: " + ErrnoText(errno);
        return false;
      }
    } else {
      SigpipeBlock no_sigpipe;
      ERR_clear_error();
      errno = 0;
      const int sent = SSL_write(session_, next, chunk);
      if (sent > 0) {
        next += sent;
        left -= static_cast<std::size_t>(sent);
        continue;
      }
      const int code = SSL_get_error(session_, sent);
      // A TLS write may first need to read from the peer, so the wait is then for input.
      if (code == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        *error = "TLS write: " + TlsFailureText(nullptr, errno != 0 ? ErrnoText(errno) : "failed");
        return false;
      }
    }
    // One deadline covers the whole write, not each chunk.
    const PollResult waited = PollFor(fd_, wait_for, deadline);
    if (waited != PollResult::kReady) {
      *error = WaitFailure("send", waited);
      return false;
    }
  }
  return true;
}

ReadStatus QueryChannel::ReadExact(void* data, std::size_t size, Clock::time_point deadline,
                                   std::string* error) {
  char* next = static_cast<char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 20));
    short wait_for = POLLIN;
    if (session_ == nullptr) {
      const ssize_t got = ::recv(fd_, next, static_cast<std::size_t>(chunk), 0);
      if (got > 0) {
        next += got;
        left -= static_cast<std::size_t>(got);
        continue;
      }
      // Zero from recv is an orderly close by the peer, even in the middle of a frame.
      if (got == 0) {
        *error = "the service closed the connection";
        return ReadStatus::kClosed;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        *error = "recv: " + ErrnoText(errno);
        return ReadStatus::kError;
      }
    } else {
      ERR_clear_error();
      errno = 0;
      const int got = SSL_read(session_, next, chunk);
      if (got > 0) {
        next += got;
        left -= static_cast<std::size_t>(got);
        continue;
      }
      const int code = SSL_get_error(session_, got);
      // A close_notify and an end of stream without one, which OpenSSL reports as SSL_ERROR_SSL
      // with reason UNEXPECTED_EOF_WHILE_READING, both count as the service closing.
      if (code == SSL_ERROR_ZERO_RETURN ||
          (code == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // The reason peeked above is still queued and is dropped so it is not reported later.
        ERR_clear_error();
        *error = "the service closed the connection";
        return ReadStatus::kClosed;
      }
      if (code == SSL_ERROR_WANT_WRITE) {
        wait_for = POLLOUT;
      } else if (code != SSL_ERROR_WANT_READ) {
        const int saved = errno;
        // SSL_ERROR_SYSCALL with errno zero is an end of stream without a TLS error, so it too
        // counts as closed.
        if (code == SSL_ERROR_SYSCALL && saved == 0) {
          *error = "the service closed the connection";
          return ReadStatus::kClosed;
        }
        *error = "TLS read: " + TlsFailureText(nullptr, saved != 0 ? ErrnoText(saved) : "failed");
        return ReadStatus::kError;
      }
    }
    // Unlike WriteAll, an interrupt and a time-out get statuses of their own, so callers can tell
    // them apart.
    const PollResult waited = PollFor(fd_, wait_for, deadline);
    if (waited == PollResult::kInterrupted) {
      *error = "interrupted while waiting for the service";
      return ReadStatus::kInterrupted;
    }
    if (waited == PollResult::kTimeout) {
      *error = "timed out waiting for the service";
      return ReadStatus::kTimeout;
    }
  }
  return ReadStatus::kOk;
}

}  // namespace com::tazq::wyq::query
