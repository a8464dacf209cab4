// One byte stream from the query client to the query service: TCP on a non-blocking socket,
// optionally TLS with the peer verified, where every connect, write and read ends by a
// deadline, and every wait gives up when the calling thread's interrupt check asks it to. A
// channel is used by one thread at a time (its client's lock holder).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace com::tazq::wyq::query {

using Clock = std::chrono::steady_clock;

// Outcome of a read.
enum class ReadStatus {
  kOk,           // every byte asked for arrived
  kClosed,       // the peer ended the stream first
  kTimeout,      // the deadline passed first
  kError,        // socket or TLS failure
  kInterrupted,  // the calling thread's interrupt check asked to give up
};

class QueryChannel {
 public:
  // Connects to host:port (every address the name resolves to, in turn) by `deadline`; with
  // `tls` not null, runs a TLS handshake in that context, the peer verified against its trusted
  // CAs and `host`. Null with `error` set on failure.
  static std::unique_ptr<QueryChannel> Open(const std::string& host, int port, ssl_ctx_st* tls,
                                            Clock::time_point deadline, std::string* error);

  // Shuts TLS and the socket down and closes them.
  ~QueryChannel();
  QueryChannel(const QueryChannel&) = delete;
  QueryChannel& operator=(const QueryChannel&) = delete;

  // Writes all `size` bytes by `deadline`. False with `error` set on failure or time-out.
  bool WriteAll(const void* data, std::size_t size, Clock::time_point deadline, std::string* error);
  // Reads exactly `size` bytes by `deadline`; `error` is set unless kOk.
  ReadStatus ReadExact(void* data, std::size_t size, Clock::time_point deadline,
                       std::string* error);

 private:
  QueryChannel(int fd, ssl_st* session) : fd_(fd), session_(session) {}

  int fd_;
  ssl_st* session_;  // null for plain TCP
};

}  // namespace com::tazq::wyq::query
