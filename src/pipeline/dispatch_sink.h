// DispatchSink: what the receive pipeline's dispatch thread asks of its owner about each
// message it dispatches: whether it is a reply for requests waiting on a queue, one for the
// handler, or one to drop. The pipeline then delivers it itself. The dispatch thread enters it.
#pragma once

namespace com::tazq::wyq::gateway {

class MessageQueue;
class NembrixMessage;

// Implemented by the pipeline's owner, which outlives the pipeline's threads.
class DispatchSink {
 public:
  enum class Route {
    kDrop,      // freed here (heartbeats, messages without a body, broken replies)
    kReply,     // put on the reply queue given back (PutReply)
    kHandlers,  // to the handler, on its handle thread
  };
  // Dispatch thread: where `message` goes (it stays the pipeline's); for kReply `*reply_queue`
  // is set to the queue whose requests wait for it.
  virtual Route RouteOf(const NembrixMessage& message, MessageQueue** reply_queue) = 0;

 protected:
  ~DispatchSink() = default;
};

}  // namespace com::tazq::wyq::gateway
