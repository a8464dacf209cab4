// ConnectionWrapper: connect to the first server of a list that answers (plain TCP or TLS, local
// port binding, address mapping), then send and receive blocks in chunks under time-outs; and
// the process-wide address-mapping tables. Send/Close/SetStreamInvalid: any thread; Receive: one
// thread at a time. Every wait is cut into slices of at most 100 ms that check for a close.
#include "transport/connection_wrapper.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "base/base_define_internal.h"
#include "base/link_settings.h"
#include "base/never_destroyed.h"
#include "base/wait_time.h"
#include "base_define.h"
#include "log_define.h"
#include "transport/ssl_context.h"

namespace com::tazq::wyq::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Longest single wait: every loop re-checks its stop conditions at least this often.
constexpr int kSliceMs = 100;
// Time allowed for one send chunk.
constexpr seconds kSendChunkTime{1};
// Time of one readiness wait of Receive.
constexpr milliseconds kReadinessWait{1000};
// Receive reads the socket up to this many bytes at a time and keeps what goes beyond the
// block asked for: a stream of small frames then costs one system call per such read, not two or
// three per frame.
constexpr std::size_t kReadAheadBytes = 128 * 1024;

using StopFn = std::function<bool()>;

enum class IoStatus { kOk, kTimeout, kClosed, kError, kCancelled };

// Milliseconds to wait for `deadline`, rounded up (a wait never ends just short of it, which
// would make the caller spin), at most one slice; 0 once it has passed.
int MillisUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>((left + 999) / 1000, kSliceMs));
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// Waits for `events` on `fd` for at most `timeout_ms`. Returns poll's result; revents out.
int PollOnce(int fd, short events, int timeout_ms, short* revents) {
  pollfd entry{fd, events, 0};
  const int result = ::poll(&entry, 1, timeout_ms);
  *revents = entry.revents;
  return result;
}

// The address maps, read by every connect (the heartbeat thread's logins too). Never destroyed,
// so that a connect while the process exits still finds them.
std::mutex& MapMutex() {
  static NeverDestroyed<std::mutex> mutex;
  return *mutex;
}
std::map<std::string, std::string>& IpMappingTable() {
  static NeverDestroyed<std::map<std::string, std::string>> table;
  return *table;
}
std::map<int, int>& PortMappingTable() {
  static NeverDestroyed<std::map<int, int>> table;
  return *table;
}

}  // namespace

// An open socket, optionally with a TLS session over it. Owns both. Reads and writes are made
// non-blocking and waited for in slices; TLS calls are serialised by ssl_mutex_ because a
// session must not be entered by two threads at once. Reads go through a read-ahead buffer that
// only the receiving thread (one at a time) touches.
class ByteStream {
 public:
  ByteStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  bool tls() const { return ssl_ != nullptr; }

  // Both directions down: a reader or writer on another thread returns at once.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Sends close_notify when nobody else uses the stream any more (best effort, no wait).
  void QuietTlsShutdown() {
    if (ssl_ == nullptr) return;
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  }

  // Decrypted bytes already waiting inside the TLS session.
  bool HasPending() {
    if (ssl_ == nullptr) return false;
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    return SSL_pending(ssl_) > 0;
  }

  // Waits up to `timeout_ms` for readability: 1 readable (or peer closed), 0 nothing,
  // 2 only an exception condition, -1 error (errno in `error`). Bytes read ahead count as
  // readable; an empty read-ahead buffer is first refilled without waiting, so the socket is
  // polled only when it has nothing to give.
  int WaitReadable(int timeout_ms, int* error) {
    if (Buffered() > 0 || deferred_ != IoStatus::kOk || HasPending()) return 1;
    if (Prefetch()) return 1;
    short revents = 0;
    const int result = PollOnce(fd_, POLLIN | POLLPRI, timeout_ms, &revents);
    if (result < 0) {
      *error = errno;
      return errno == EINTR ? 0 : -1;
    }
    if (result == 0) return 0;
    if ((revents & POLLNVAL) != 0) {
      *error = EBADF;
      return -1;
    }
    if ((revents & (POLLIN | POLLHUP)) != 0) return 1;
    *error = 0;
    return 2;
  }

  // Reads `len` bytes: first the bytes read ahead, then from the socket. A block shorter than
  // the read-ahead buffer is read through it, taking whatever more the socket has at hand;
  // the surplus stays for the next call. `done` counts the bytes stored into `buf`.
  IoStatus Read(char* buf, std::size_t len, Clock::time_point deadline, const StopFn& stop,
                std::size_t* done, int* error) {
    *error = 0;
    *done = TakeBuffered(buf, len);
    if (*done == len) return IoStatus::kOk;
    if (deferred_ != IoStatus::kOk) {
      // What the last refill met (a closed or failed socket) ends this read.
      const IoStatus status = deferred_;
      *error = deferred_error_;
      deferred_ = IoStatus::kOk;
      return status;
    }
    const std::size_t rest = len - *done;
    std::size_t moved = 0;
    IoStatus status;
    if (rest >= kReadAheadBytes || !EnsureAheadBuffer()) {
      status = Transfer(buf + *done, rest, rest, deadline, stop, &moved, error, /*reading=*/true);
      *done += moved;
      return status;
    }
    status = Transfer(ahead_.get(), rest, kReadAheadBytes, deadline, stop, &moved, error,
                      /*reading=*/true);
    ahead_begin_ = 0;
    ahead_end_ = moved;
    *done += TakeBuffered(buf + *done, rest);
    return status;
  }
  IoStatus Write(const char* buf, std::size_t len, Clock::time_point deadline, const StopFn& stop,
                 std::size_t* done, int* error) {
    return Transfer(const_cast<char*>(buf), len, len, deadline, stop, done, error,
                    /*reading=*/false);
  }

  // Bytes read ahead and not yet handed out.
  std::size_t Buffered() const { return ahead_end_ - ahead_begin_; }

  // Copies up to `len` bytes read ahead into `buf`; returns how many.
  std::size_t TakeBuffered(char* buf, std::size_t len) {
    const std::size_t count = std::min(len, Buffered());
    if (count == 0) return 0;
    std::memcpy(buf, ahead_.get() + ahead_begin_, count);
    ahead_begin_ += count;
    if (ahead_begin_ == ahead_end_) ahead_begin_ = ahead_end_ = 0;
    return count;
  }

 private:
  // One non-blocking call: > 0 bytes moved, 0 peer closed, -1 would block (events to wait for
  // in `wait_events`), -2 error (errno-like code in `error`).
  long Step(char* buf, std::size_t len, bool reading, short* wait_events, int* error) {
    const int chunk = static_cast<int>(std::min<std::size_t>(len, INT_MAX));
    if (ssl_ == nullptr) {
      const ssize_t result =
          reading ? ::recv(fd_, buf, len, 0) : ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (result > 0) return result;
      if (result == 0) return reading ? 0 : -1;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        *wait_events = reading ? POLLIN : POLLOUT;
        return -1;
      }
      *error = errno;
      return -2;
    }
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    errno = 0;
    const int result = reading ? SSL_read(ssl_, buf, chunk) : SSL_write(ssl_, buf, chunk);
    if (result > 0) return result;
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        *wait_events = POLLIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        *wait_events = POLLOUT;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return 0;
        *error = errno;
        return -2;
      default:
        *error = EPROTO;
        return -2;
    }
  }

  // The read-ahead buffer, allocated at the first read through it. False when out of memory
  // (the read then goes straight into the caller's block).
  bool EnsureAheadBuffer() {
    if (!ahead_) ahead_.reset(new (std::nothrow) char[kReadAheadBytes]);
    return ahead_ != nullptr;
  }

  // One non-blocking read into the empty read-ahead buffer. True when it ended the wait for
  // readability: bytes arrived, or the socket is closed or failed (kept in deferred_ for the
  // next Read). False: nothing to read now.
  bool Prefetch() {
    if (!EnsureAheadBuffer()) return false;
    short wait_events = 0;
    int error = 0;
    const long moved = Step(ahead_.get(), kReadAheadBytes, /*reading=*/true, &wait_events, &error);
    if (moved > 0) {
      ahead_begin_ = 0;
      ahead_end_ = static_cast<std::size_t>(moved);
      return true;
    }
    if (moved == -1) return false;
    deferred_ = moved == 0 ? IoStatus::kClosed : IoStatus::kError;
    deferred_error_ = error;
    return true;
  }

  // Moves at least `min_len` bytes and at most `len`, calling the socket until `min_len` is
  // reached.
  IoStatus Transfer(char* buf, std::size_t min_len, std::size_t len, Clock::time_point deadline,
                    const StopFn& stop, std::size_t* done, int* error, bool reading) {
    *done = 0;
    *error = 0;
    while (*done < min_len) {
      if (stop && stop()) return IoStatus::kCancelled;
      short wait_events = 0;
      const long moved = Step(buf + *done, len - *done, reading, &wait_events, error);
      if (moved > 0) {
        *done += static_cast<std::size_t>(moved);
        continue;
      }
      if (moved == 0) return IoStatus::kClosed;
      if (moved == -2) return IoStatus::kError;
      const int wait_ms = MillisUntil(deadline);
      if (wait_ms <= 0) {
        *error = ETIME;
        return IoStatus::kTimeout;
      }
      short revents = 0;
      if (PollOnce(fd_, wait_events, wait_ms, &revents) < 0 && errno != EINTR) {
        *error = errno;
        return IoStatus::kError;
      }
    }
    return IoStatus::kOk;
  }

  const int fd_;
  SSL* const ssl_;
  std::mutex ssl_mutex_;
  // Read-ahead buffer: bytes [ahead_begin_, ahead_end_) are read and not yet handed out.
  std::unique_ptr<char[]> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  // A close or failure a prefetch met, reported by the next Read that needs the socket.
  IoStatus deferred_ = IoStatus::kOk;
  int deferred_error_ = 0;
};

namespace {

// A socket handle closed on scope exit unless released.
class SocketHolder {
 public:
  explicit SocketHolder(int fd) : fd_(fd) {}
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  ~SocketHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Resolves `host` (name or numeric, any family) with `port`. Null with `error`/`text` set.
std::unique_ptr<addrinfo, AddrInfoDeleter> Resolve(const std::string& host, int port, int* error,
                                                   std::string* text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
    *error = result == EAI_SYSTEM ? errno : EHOSTUNREACH;
    *text = result == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(result);
    return nullptr;
  }
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(found);
}

// TCP connect to `address`, optionally from local port `local_port` (IPv4 wildcard), within
// `deadline`. A connected non-blocking socket, or -1 with `error` set.
int ConnectTcp(const addrinfo& address, int local_port, Clock::time_point deadline,
               const StopFn& stop, int* error) {
  SocketHolder socket_fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_fd.get() < 0) {
    *error = errno;
    return -1;
  }
  if (local_port >= 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(local_port));
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      *error = errno;
      return -1;
    }
  }
  if (::connect(socket_fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      *error = errno;
      return -1;
    }
    for (;;) {
      if (stop()) {
        *error = ECANCELED;
        return -1;
      }
      const int wait_ms = MillisUntil(deadline);
      if (wait_ms <= 0) {
        *error = ETIMEDOUT;
        return -1;
      }
      short revents = 0;
      const int ready = PollOnce(socket_fd.get(), POLLOUT, wait_ms, &revents);
      if (ready < 0 && errno != EINTR) {
        *error = errno;
        return -1;
      }
      if (ready > 0) break;
    }
    int socket_error = 0;
    socklen_t size = sizeof(socket_error);
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &socket_error, &size) != 0) {
      socket_error = errno;
    }
    if (socket_error != 0) {
      *error = socket_error;
      return -1;
    }
  }
  const int on = 1;
  ::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return socket_fd.release();
}

// TLS handshake over a connected socket within `deadline`. The session on success, else null
// with `error`/`text` set.
SSL* HandshakeTls(int fd, const std::string& host, int port, Clock::time_point deadline,
                  const StopFn& stop, int* error, std::string* text) {
  bool verified = true;
  SSL* session = NewTlsClientSession(fd, host, &verified, text);
  if (session == nullptr) {
    *error = EPROTO;
    return nullptr;
  }
  if (!verified) {
    warning_print(
        "TLS peer verification is switched off: the certificate of [%s:%d] is not "
        "checked",
        host.c_str(), port);
  }
  for (;;) {
    errno = 0;
    const int result = SSL_connect(session);
    if (result == 1) return session;
    const int code = SSL_get_error(session, result);
    short wait_events = 0;
    if (code == SSL_ERROR_WANT_READ) {
      wait_events = POLLIN;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      wait_events = POLLOUT;
    } else {
      *error = (code == SSL_ERROR_SYSCALL && errno != 0) ? errno : EPROTO;
      *text =
          TlsFailureText(session, *error == EPROTO ? "TLS handshake failed" : ErrnoText(*error));
      SSL_free(session);
      return nullptr;
    }
    const int wait_ms = MillisUntil(deadline);
    if (stop() || wait_ms <= 0) {
      *error = stop() ? ECANCELED : ETIMEDOUT;
      *text = ErrnoText(*error);
      SSL_free(session);
      return nullptr;
    }
    short revents = 0;
    PollOnce(fd, wait_events, wait_ms, &revents);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnectionWrapper
// ---------------------------------------------------------------------------------------------

ConnectionWrapper::ConnectionWrapper(ConnectionOwner* owner, bool ssl) : owner_(owner), ssl_(ssl) {}

ConnectionWrapper::~ConnectionWrapper() {
  Close();
}

int ConnectionWrapper::AddServerInfo(const std::string& ip, int port) {
  if (ip.empty()) return INVALID_INPUT_IP;
  if (port < 1 || port > kMaxPort) return INVALID_INPUT_PORT;
  std::lock_guard<std::mutex> lock(servers_mutex_);
  servers_.push_back(ServerEntry{ip, port});
  return 0;
}

void ConnectionWrapper::ClearServerInfos() {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  servers_.clear();
}

std::size_t ConnectionWrapper::server_count() const {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  return servers_.size();
}

bool ConnectionWrapper::cancelled() const {
  return owner_ != nullptr && owner_->closing();
}

std::shared_ptr<ByteStream> ConnectionWrapper::CurrentStream() const {
  std::lock_guard<std::mutex> lock(stream_ptr_mutex_);
  return stream_;
}

int ConnectionWrapper::Start() {
  std::unique_lock<std::recursive_mutex> quit(quit_mutex_, std::try_to_lock);
  if (!quit.owns_lock()) {
    error_print("try acquire quit mutex for start failed!");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  SetStreamInvalid(true);
  const int result = ConnectAttempt();
  if (result != 0) {
    warning_print("connect failed, try to relogin");
    SetStreamInvalid(false);
    return result;
  }
  return 0;
}

void ConnectionWrapper::Close() {
  SetStreamInvalid(true);
  std::lock_guard<std::recursive_mutex> quit(quit_mutex_);
  CloseStream();
}

void ConnectionWrapper::CloseStream() {
  // A send in progress ends first (it stops at its next chunk once the stream is invalid, or
  // within a slice while the owner closes); the socket is never closed under a writer.
  std::lock_guard<TimedRecursiveMutex> send_lock(send_mutex_);
  std::shared_ptr<ByteStream> stream;
  {
    std::lock_guard<std::mutex> lock(stream_ptr_mutex_);
    stream.swap(stream_);
  }
  // No connection attempt runs now (the caller holds quit_mutex_): a closed stream is invalid,
  // also when an earlier SetStreamInvalid met an attempt and left the flag set.
  stream_valid_.store(false, std::memory_order_release);
  if (!stream) return;
  debug_print(stream->tls() ? "close ssl stream ..." : "close normal stream ...");
  // Nobody else can take a reference any more; if nobody holds one, say goodbye properly.
  if (stream.use_count() == 1) stream->QuietTlsShutdown();
  stream->Shutdown();
}

int ConnectionWrapper::ConnectAttempt() {
  CloseStream();
  // 0 (or below): no wait, a connect that is not made at once fails.
  const int timeout_ms = seconds_to_wait_ms(link_property("connect_wait_time", CONNECT_WAIT_TIME));
  std::vector<ServerEntry> servers;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    servers = servers_;
  }
  for (const ServerEntry& server : servers) {
    if (cancelled()) break;
    if (ConnectOne(server.ip, server.port, timeout_ms)) return 0;
  }
  return LOGIN_ALL_SERVERS_FAILED;
}

bool ConnectionWrapper::ConnectOne(const std::string& listed_ip, int listed_port, int timeout_ms) {
  std::string ip = listed_ip;
  int port = listed_port;
  if (!ssl_) {
    const std::string mapped_ip = get_mapped_ip(listed_ip);
    if (!mapped_ip.empty()) {
      debug_print("ip:%s has been mapped to ip:%s", listed_ip.c_str(), mapped_ip.c_str());
      ip = mapped_ip;
    }
    const int mapped_port = get_mapped_port(listed_port);
    if (mapped_port > 0) {
      debug_print("port:%d has been mapped to port:%d", listed_port, mapped_port);
      port = mapped_port;
    }
  }
  const char* kind = ssl_ ? "ssl " : "";

  int error = 0;
  std::string error_text;
  const auto address = Resolve(ip, port, &error, &error_text);

  std::lock_guard<std::recursive_mutex> stream_lock(stream_mutex_);
  if (stream_valid()) {
    debug_print("stream is already valid, skip connect...");
    return true;
  }

  const StopFn stop = [this] { return cancelled(); };
  auto connect_from = [&](int local_port) -> std::shared_ptr<ByteStream> {
    const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms);
    const int fd = ConnectTcp(*address, local_port, deadline, stop, &error);
    if (fd < 0) {
      error_text = ErrnoText(error);
      return nullptr;
    }
    SSL* session = nullptr;
    if (ssl_) {
      session = HandshakeTls(fd, ip, port, deadline, stop, &error, &error_text);
      if (session == nullptr) {
        ::close(fd);
        return nullptr;
      }
    }
    return std::make_shared<ByteStream>(fd, session);
  };

  std::shared_ptr<ByteStream> stream;
  if (address) {
    if (is_bind_port()) {
      const unsigned int end_port = get_end_port();
      for (unsigned int local = get_start_port(); local < end_port && !cancelled(); ++local) {
        stream = connect_from(static_cast<int>(local));
        if (stream) {
          debug_print("%sbind local port: %u successfully", kind, local);
          break;
        }
        error_print("%sconnect server failed when bind local port: %u, cause: %s", kind, local,
                    error_text.c_str());
      }
      if (!stream && error == 0) {
        error = EADDRNOTAVAIL;
        error_text = "no local port left to bind";
      }
    } else {
      stream = connect_from(-1);
    }
  }
  if (!stream) {
    error_print("create %sstream to [%s:%d] failed! err=%d(%s)\n", kind, ip.c_str(), port, error,
                error_text.c_str());
    return false;
  }
  debug_print(ssl_ ? "create ssl stream  to [%s:%d] successfully!!!"
                   : "create stream to [%s:%d] successfully!!!",
              ip.c_str(), port);
  {
    std::lock_guard<std::mutex> lock(stream_ptr_mutex_);
    stream_ = std::move(stream);
  }
  stream_valid_.store(true, std::memory_order_release);
  return true;
}

void ConnectionWrapper::SetStreamInvalid(bool mark_only) {
  std::unique_lock<std::recursive_mutex> lock(stream_mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    stream_valid_.store(false, std::memory_order_release);
  } else {
    debug_print("Set stream invalid failed! doing reconnect now...");
  }
  lock = std::unique_lock<std::recursive_mutex>();
  if (!mark_only && owner_ != nullptr) owner_->set_need_relogin(true);
}

int ConnectionWrapper::Send(const char* buf, unsigned int len, unsigned int timeout) {
  if (!stream_valid()) {
    warning_print("try to send, but stream is invalid, try to relogin");
    SetStreamInvalid(false);
    return STREAM_INVALID;
  }
  // The send lock is waited for at most `timeout` seconds: its release wakes the wait, and a
  // close is noticed within a slice.
  const milliseconds timeout_ms(seconds_to_wait_ms(timeout));
  const Clock::time_point lock_deadline = Clock::now() + timeout_ms;
  if (!send_mutex_.try_lock_until(
          lock_deadline, [this] { return cancelled(); }, milliseconds(kSliceMs))) {
    return SEND_WAIT_TIMEOUT_ERROR;
  }
  const std::lock_guard<TimedRecursiveMutex> send_lock(send_mutex_, std::adopt_lock);
  // Marks the send as in progress for as long as the lock is held: declared after the lock,
  // it is undone before the lock is released.
  struct InProgress {
    explicit InProgress(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    ~InProgress() { count_.fetch_sub(1); }
    std::atomic<int>& count_;
  } in_progress(sends_in_progress_);
  if (timeout == 0) return SEND_WAIT_TIMEOUT_ERROR;

  const std::shared_ptr<ByteStream> stream = CurrentStream();
  const StopFn stop = [this] { return cancelled(); };
  // One overall deadline of `timeout` seconds, each chunk within 1 second: a large block is
  // sent whole when the link keeps up, and a stalled peer is noticed per chunk.
  const Clock::time_point deadline = Clock::now() + timeout_ms;
  std::size_t sent = 0;
  while (sent < len && Clock::now() < deadline) {
    if (!stream_valid() || !stream) {
      warning_print("try to send part, but stream is invalid, try to relogin");
      SetStreamInvalid(false);
      return STREAM_INVALID;
    }
    const std::size_t block = std::min<std::size_t>(len - sent, SEND_BLOCK_SIZE);
    std::size_t moved = 0;
    int error = 0;
    const IoStatus status =
        stream->Write(buf + sent, block, Clock::now() + kSendChunkTime, stop, &moved, &error);
    switch (status) {
      case IoStatus::kOk:
        sent += moved;
        break;
      case IoStatus::kTimeout:
        if (is_trace()) {
          debug_print(
              "stream send err ETIME, bytes_transfered[%d] recv_block[%d]!! system "
              "error(%d, %s)",
              static_cast<int>(moved), static_cast<int>(block), error, ErrnoText(error).c_str());
        }
        sent += moved;
        break;
      case IoStatus::kError:
        error_print(
            "stream send package failed!!! ret[%d], bytes_transfered[%d] recv_block[%d], "
            "system error(%d, %s)\n",
            -1, static_cast<int>(moved), static_cast<int>(block), error, ErrnoText(error).c_str());
        SetStreamInvalid(false);
        return STREAM_SEND_ERROR;
      case IoStatus::kClosed:
        if (sent + moved >= len) return 0;
        error_print("stream send size=0, recv[%d] total[%d], error!!!",
                    static_cast<int>(sent + moved), static_cast<int>(len));
        SetStreamInvalid(false);
        return STREAM_SEND_ERROR;
      case IoStatus::kCancelled:
        SetStreamInvalid(true);
        return STREAM_INVALID;
    }
  }
  if (sent == 0) return SEND_WAIT_TIMEOUT_ERROR;
  if (sent == len) return 0;
  error_print("stream send package total time out, recv[%d] total[%d]", static_cast<int>(sent),
              static_cast<int>(len));
  SetStreamInvalid(false);
  return STREAM_INVALID;
}

int ConnectionWrapper::Receive(char* buf, unsigned int len, unsigned int timeout, bool use_select,
                               const std::atomic<bool>* stop) {
  const std::shared_ptr<ByteStream> stream = CurrentStream();
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };

  // Readiness: at most `timeout` waits of 1 second each.
  bool ready = false;
  int nselect = 0;
  for (unsigned int wait = 0; wait < timeout && !ready; ++wait) {
    if (!stream_valid() || !stream) {
      warning_print("try to select, but stream is invalid, try to relogin");
      SetStreamInvalid(false);
      return STREAM_INVALID;
    }
    if (!use_select) {
      ready = true;
      break;
    }
    const Clock::time_point wait_end = Clock::now() + kReadinessWait;
    int result = 0;
    int error = 0;
    while (result == 0 && Clock::now() < wait_end) {
      if (stopped()) return RECEIVE_WAIT_TIMEOUT_ERROR;
      if (cancelled()) {
        SetStreamInvalid(true);
        return STREAM_INVALID;
      }
      result = stream->WaitReadable(std::max(1, MillisUntil(wait_end)), &error);
    }
    nselect = result;
    if (result < 0) {
      if (is_trace()) {
        debug_print("select failed... ret=%d err(%d, %s)!!!", result, error,
                    ErrnoText(error).c_str());
      }
      SetStreamInvalid(false);
      return STREAM_RECV_ERROR;
    }
    if (result == 1) ready = true;
    if (result == 2) {
      if (is_trace()) {
        debug_print("select error fd set... ret=%d err(%d, %s)!!!", result, error,
                    ErrnoText(error).c_str());
      }
      SetStreamInvalid(false);
    }
  }
  if (!ready) return RECEIVE_WAIT_TIMEOUT_ERROR;
  // A block already read ahead whole needs neither a socket call nor a deadline.
  if (stream->Buffered() >= len) {
    stream->TakeBuffered(buf, len);
    return 0;
  }

  // Chunks of at most 64 KiB, each within "recv_n_timeout" seconds, the whole block within one
  // deadline of (timeout / 3 + 1) chunk time-outs: however large the block, it arrives whole
  // when the link keeps up, and a stalled peer is noticed per chunk. Computed in 64 bits and
  // clamped, so huge settings mean a long wait. A chunk time-out of 0 makes each of the
  // (timeout / 3 + 1) chunks take only what has arrived.
  const std::int64_t chunk_count = static_cast<std::int64_t>(timeout / 3) + 1;
  const std::int64_t chunk_seconds = link_wait_seconds("recv_n_timeout", RECV_N_TIMEOUT);
  const milliseconds chunk_time(seconds_to_wait_ms(chunk_seconds));
  const Clock::time_point deadline =
      Clock::now() + milliseconds(seconds_to_wait_ms(chunk_count * chunk_seconds));
  const StopFn cancel = [this] { return cancelled(); };
  std::size_t received = 0;
  for (std::int64_t chunk = 0;
       received < len && (Clock::now() < deadline || (chunk_seconds == 0 && chunk < chunk_count));
       ++chunk) {
    if (!stream_valid()) {
      warning_print("try to receive, but stream is invalid, try to relogin");
      SetStreamInvalid(false);
      return STREAM_INVALID;
    }
    const std::size_t block = std::min<std::size_t>(len - received, RECV_BLOCK_SIZE);
    const Clock::time_point chunk_end = std::min(deadline, Clock::now() + chunk_time);
    std::size_t moved = 0;
    int error = 0;
    const IoStatus status = stream->Read(buf + received, block, chunk_end, cancel, &moved, &error);
    switch (status) {
      case IoStatus::kOk:
        received += moved;
        break;
      case IoStatus::kTimeout:
        if (is_trace()) {
          warning_print(
              "stream recv err ETIME, total[%d], bytes_transfered[%d] ret[%d] "
              "recv_block[%d]!! system error(%d, %s)",
              static_cast<int>(len), static_cast<int>(moved), -1, static_cast<int>(block), error,
              ErrnoText(error).c_str());
        }
        if (is_etime_reconnect()) {
          warning_print("stream recv err ETIME, try to relogin");
          SetStreamInvalid(false);
          return STREAM_RECV_ERROR;
        }
        received += moved;
        break;
      case IoStatus::kError:
        error_print(
            "stream recv package failed!!! total[%d], ret[%d], bytes_transfered[%d] "
            "ret[%d] recv_block[%d], nselect(%d),system error(%d, %s)\n",
            static_cast<int>(len), -1, static_cast<int>(moved), -1, static_cast<int>(block),
            nselect, error, ErrnoText(error).c_str());
        SetStreamInvalid(false);
        return STREAM_RECV_ERROR;
      case IoStatus::kClosed:
        if (received + moved >= len) return 0;
        error_print("stream recv size=0, recv[%d] total[%d], system error(%d, %s)!!!",
                    static_cast<int>(received + moved), static_cast<int>(len), error,
                    ErrnoText(error).c_str());
        SetStreamInvalid(false);
        return STREAM_RECV_ERROR;
      case IoStatus::kCancelled:
        SetStreamInvalid(true);
        return STREAM_INVALID;
    }
  }
  if (received == 0) return RECEIVE_WAIT_TIMEOUT_ERROR;
  if (received == len) return 0;
  error_print("stream recv package total time out, recv[%d] total[%d]", static_cast<int>(received),
              static_cast<int>(len));
  SetStreamInvalid(false);
  return STREAM_INVALID;
}

// ---------------------------------------------------------------------------------------------
// Address mapping
// ---------------------------------------------------------------------------------------------

void add_ip_map(std::string from, std::string to) {
  {
    std::lock_guard<std::mutex> lock(MapMutex());
    IpMappingTable()[from] = to;
  }
  debug_print("set ip:%s mapping to ip:%s", from.c_str(), to.c_str());
}

void delete_ip_map(std::string from) {
  std::size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(MapMutex());
    erased = IpMappingTable().erase(from);
  }
  debug_print(erased == 0 ? "ip:%s do not exist" : "ip:%s has been removed", from.c_str());
}

std::string get_mapped_ip(std::string from) {
  std::lock_guard<std::mutex> lock(MapMutex());
  const auto found = IpMappingTable().find(from);
  return found == IpMappingTable().end() ? std::string() : found->second;
}

void add_port_map(int from, int to) {
  {
    std::lock_guard<std::mutex> lock(MapMutex());
    PortMappingTable()[from] = to;
  }
  debug_print("set port:%d mapping to port:%d", from, to);
}

void delete_port_map(int from) {
  std::size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(MapMutex());
    erased = PortMappingTable().erase(from);
  }
  debug_print(erased == 0 ? "port:%d do not exist" : "port:%d has been removed", from);
}

int get_mapped_port(int from) {
  std::lock_guard<std::mutex> lock(MapMutex());
  const auto found = PortMappingTable().find(from);
  return found == PortMappingTable().end() ? -1 : found->second;
}

}  // namespace com::tazq::wyq::gateway
