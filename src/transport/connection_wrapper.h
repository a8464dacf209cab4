// ConnectionWrapper: one byte stream from the client to the first server of a list that
// answers, over plain TCP or TLS, with optional local-port binding and address mapping; blocks
// move in chunks under time-outs. Also the process-wide address-mapping tables and the lock
// guard DescReleaseLock. Send, Close and SetStreamInvalid may run on any thread; Receive runs
// on one thread at a time (the logging-in thread or the message thread).
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timed_recursive_mutex.h"
#include "transport/connection_owner.h"

namespace com::tazq::wyq::gateway {

class ByteStream;

// Scope guard over a recursive mutex the caller has already acquired: it never locks, and
// releases the mutex in its destructor when the pointer is not null.
class DescReleaseLock {
 public:
  explicit DescReleaseLock(ACE_Recursive_Thread_Mutex* mutex) : mutex_(mutex) {}
  DescReleaseLock(const DescReleaseLock&) = delete;
  DescReleaseLock& operator=(const DescReleaseLock&) = delete;
  virtual ~DescReleaseLock() {
    if (mutex_ != nullptr) mutex_->release();
  }

 private:
  ACE_Recursive_Thread_Mutex* mutex_;
};

// Highest TCP port number; a server port outside 1..kMaxPort is refused.
constexpr int kMaxPort = 65535;

// One stream to one server of a list. Created and destroyed by its session (NetWrapper); the
// owner pointer is not owned and may be null (then nobody is asked to log in again).
//
// Failures inside Send and Receive mark the stream invalid and ask the owner for a re-login
// (ConnectionOwner::set_need_relogin(true)), except the lock time-out and the two time-outs in
// which not a byte moved. While the owner's close is running (ConnectionOwner::closing()), every
// wait inside a connection attempt, Send or Receive ends within about 100 ms.
class ConnectionWrapper {
 public:
  ConnectionWrapper(ConnectionOwner* owner, bool ssl);
  ConnectionWrapper(const ConnectionWrapper&) = delete;
  ConnectionWrapper& operator=(const ConnectionWrapper&) = delete;
  // Close(), then releases the streams.
  virtual ~ConnectionWrapper();

  // Appends one server. INVALID_INPUT_IP (-1022) for an empty ip, INVALID_INPUT_PORT (-1020)
  // for a port outside 1..65535, else 0.
  int AddServerInfo(const std::string& ip, int port);
  // Empties the server list.
  void ClearServerInfos();
  // Number of servers in the list.
  std::size_t server_count() const;

  // Connects to the first server of the list that accepts, within "connect_wait_time" seconds
  // per server. 0; ACQUIRE_QUIT_MUTEX_FAILED (-2105) while Close runs; or
  // LOGIN_ALL_SERVERS_FAILED (-1007), after which the owner is asked to log in again.
  int Start();
  // Marks the stream invalid (no re-login request) and closes it. Waits for a Send in
  // progress to finish first, so a socket is never closed under a writer.
  void Close();

  // Sends `len` bytes in chunks of at most 64 KiB, at most `timeout` chunks of 1 second each.
  // 0, or STREAM_INVALID (-1011), SEND_WAIT_TIMEOUT_ERROR (-1012: the send lock was not
  // obtained, or nothing was sent), STREAM_SEND_ERROR (-1003).
  int Send(const char* buf, unsigned int len, unsigned int timeout);

  // Receives exactly `len` bytes. With `use_select`, first waits up to `timeout` seconds (in
  // 1-second steps) for the stream to become readable; `stop`, when given, ends that wait
  // early (a stop counts as nothing received). Then reads chunks of at most 64 KiB, each
  // within "recv_n_timeout" seconds, all of the block within one overall deadline of
  // (timeout / 3 + 1) x "recv_n_timeout" seconds, however large the block.
  // 0; RECEIVE_WAIT_TIMEOUT_ERROR (-1013) when not a byte arrived (the stream stays valid);
  // STREAM_INVALID (-1011) for an invalid stream or a block cut by the deadline;
  // STREAM_RECV_ERROR (-1004) for a socket error, a peer that closed mid-block, or a chunk
  // time-out with "etime_reconnect" on.
  int Receive(char* buf, unsigned int len, unsigned int timeout, bool use_select,
              const std::atomic<bool>* stop = nullptr);

  // Clears the valid flag (skipped, with a debug line, while a connection attempt runs);
  // unless `mark_only`, asks the owner for a re-login.
  void SetStreamInvalid(bool mark_only);

  bool stream_valid() const { return stream_valid_.load(std::memory_order_acquire); }
  bool ssl() const { return ssl_; }
  // True while a Send holds the stream (between taking and letting go of the send lock). It
  // turns false before the lock is released, so after Close returns it reads false.
  bool send_in_progress() const { return sends_in_progress_.load(std::memory_order_acquire) > 0; }

 private:
  struct ServerEntry {
    std::string ip;
    int port;
  };

  // One attempt over the whole server list; 0 or LOGIN_ALL_SERVERS_FAILED.
  int ConnectAttempt();
  // One server: connects to ip:port within `timeout_ms`, binding local ports when switched
  // on. True on success.
  bool ConnectOne(const std::string& ip, int port, int timeout_ms);
  // Shuts down and drops the open stream, if any.
  void CloseStream();
  bool cancelled() const;

  ConnectionOwner* owner_;
  const bool ssl_;
  mutable std::mutex servers_mutex_;  // guards servers_
  std::vector<ServerEntry> servers_;

  // The open stream (null when closed). Readers and writers take a reference under
  // stream_ptr_mutex_, so a stream closed meanwhile is shut down under them but freed (and its
  // socket handle released) only when the last of them lets go.
  std::shared_ptr<ByteStream> CurrentStream() const;
  mutable std::mutex stream_ptr_mutex_;
  std::shared_ptr<ByteStream> stream_;
  // Serialises whole Send blocks against each other and against closing the stream.
  TimedRecursiveMutex send_mutex_;
  // Sends holding send_mutex_ (0 or 1; changed only under it).
  std::atomic<int> sends_in_progress_{0};
  // Held by a connection attempt; tried by SetStreamInvalid.
  std::recursive_mutex stream_mutex_;
  std::atomic<bool> stream_valid_{false};
  // Keeps Start (tried) and Close (waited for) apart.
  std::recursive_mutex quit_mutex_;
};

// ---------------------------------------------------------------------------------------------
// Address mapping, process-wide, for plain connections only. Meant to be set before clients
// connect; the tables are guarded, so changing them while clients connect is safe.
// ---------------------------------------------------------------------------------------------

void add_ip_map(std::string from, std::string to);
void delete_ip_map(std::string from);
// The mapped address, or the empty text.
std::string get_mapped_ip(std::string from);
void add_port_map(int from, int to);
void delete_port_map(int from);
// The mapped port, or -1.
int get_mapped_port(int from);

}  // namespace com::tazq::wyq::gateway
