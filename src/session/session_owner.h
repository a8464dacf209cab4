// SessionOwner: what the session (NetWrapper) asks of the client that owns it: the dispatch
// backlog for its traffic line, the pause of reading, and the re-subscription after a login.
// (The frames it receives go to the FrameSink the client wires up.)
// The message thread, the logging-in thread and the heartbeat thread enter it.
#pragma once

#include <cstddef>
#include <string>

namespace com::tazq::wyq::gateway {

// Implemented by the session's owner, which outlives the session's threads.
class SessionOwner {
 public:
  // Messages received and waiting for dispatch (the traffic line of the message thread).
  virtual std::size_t dispatch_queue_count() const = 0;
  // Message thread, before each read: true while what was received waits in such numbers
  // that the session must stop reading until it is handled. After a true, the owner calls
  // NetWrapper::WakeReceive once the session may read again, and the session asks again.
  virtual bool ReceiveBacklogFull() = 0;
  // Message thread: the warning line of a pause of reading that has lasted `paused_seconds`.
  virtual std::string ReceiveBacklogLine(double paused_seconds) = 0;
  // The thread that logs in (the heartbeat thread during a re-login), after a login step
  // succeeded: sends the saved subscriptions again. 0 or a negative code.
  virtual int RedoSubscribe() = 0;

 protected:
  ~SessionOwner() = default;
};

}  // namespace com::tazq::wyq::gateway
