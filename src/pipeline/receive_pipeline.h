// ReceivePipeline: the receive side of one client below its routing: decoding of each frame
// (message thread, as the session's FrameSink), the decompression thread, the dispatch thread
// and the handle threads. The owner is the DispatchSink that says where the dispatch thread
// delivers each message, and starts and stops the pipeline from its logging-in and closing
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "pipeline/decompress_pool.h"
#include "pipeline/dispatch_pool.h"
#include "pipeline/dispatch_sink.h"
#include "pipeline/message_queue.h"
#include "pipeline/receive_backlog.h"
#include "pipeline/work_thread_pool.h"
#include "wire/frame_sink.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class MessageHandle;

// Created stopped with its owner. A message travels: OnFrame (message thread) -> decompression
// thread (only a compressed batch to expand, or while messages put there are still in flight)
// -> PublishMessage -> dispatch thread, which asks the owner's DispatchSink where it goes and
// puts a reply on its reply queue (PutReply), hands the rest to the handle threads
// (PublishToHandlers) or frees it. The records of pushed batches, which travel unparsed
// (BatchRecordMessage), go to the handle threads without asking; a single-record frame goes
// there straight from the message thread while nothing waits at the stages between (so order
// is kept).
//
// Thread rules: OnFrame has one caller thread (the message thread); the sink is asked on the
// dispatch thread only, and PutReply runs there; PublishToHandlers too, but for the message
// thread's records while the stages between have nothing in flight. Start and Close come from
// one thread at a time (the owner serialises them).
class ReceivePipeline final : public FrameSink {
 public:
  // `sink` (not owned) outlives the pipeline's threads.
  explicit ReceivePipeline(DispatchSink* sink);
  // Wakes the reader paused while BacklogFull was true (the owner's session); called from the
  // receive threads once there is room again. Set once, before Start.
  using ReaderWaker = std::function<void()>;
  void SetReaderWaker(ReaderWaker waker) { reader_waker_ = std::move(waker); }
  ReceivePipeline(const ReceivePipeline&) = delete;
  ReceivePipeline& operator=(const ReceivePipeline&) = delete;
  ~ReceivePipeline();

  // Starts each stage that is not running: decompression, dispatch, then the handle threads
  // with `handle`. 0 or the failing Start's code (the stages after it are not started).
  int Start(MessageHandle* handle);
  // Stops the handle, dispatch and decompression threads. Queued messages stay queued.
  void Close();

  // Fills `sample` with what waits at each stage now, each handle thread's queue included
  // (under the handle pool's lock: for the warning line).
  void Sample(BacklogSample* sample) const;
  // The same without the per-thread queues: atomic counts only, no lock. Any thread. A message
  // that moves on meanwhile counts at most once.
  void FastSample(BacklogSample* sample) const;
  // Records after the decompression thread, for its decision to issue more: a message that
  // moves on meanwhile is not lost from the sum.
  std::size_t RecordsAtLeast() const;

  // Message thread (the session's FrameSink): decodes one whole frame (the bytes are not kept) and
  // hands the message to the decompression thread when it is a compressed batch to expand (or while
  // messages put there are in flight), else to the dispatch thread, or a record straight to its
  // handle thread while the dispatch thread has nothing in flight. A frame that is exactly one
  // pushed record is not parsed here: its header is, and its record is walked, copied and parsed on
  // its handle thread (BatchRecordMessage).
  void OnFrame(const char* data, int length) override;
  // Puts a message into the dispatch queue (message thread or decompression thread).
  void PublishMessage(NembrixMessage* message);
  // Messages waiting in the dispatch queue.
  std::size_t dispatch_queue_count() const;

  // Message thread, before each read: true while the receive path holds too much to read on
  // ("max_queued_record_count", read at construction; see ReceiveGate): the reader then reads
  // nothing, so TCP holds the server back, and nothing already received is dropped. After a
  // true, the reader waker is called once the reader may read again (a record stops counting
  // when its handler returns); the reader then asks again.
  bool BacklogFull();
  // Message thread: the warning line of a pause that has lasted `paused_seconds`.
  std::string BacklogLine(double paused_seconds);
  // Records and messages queued for the dispatch and handle threads; any thread.
  std::size_t queued_record_count() const;
  // Bytes of frames waiting for the decompression thread; any thread.
  std::size_t queued_frame_bytes() const;

  // Dispatch thread: a reply for the requests waiting on `queue`.
  void PutReply(MessageQueue* queue, NembrixMessage* message);
  // Dispatch thread: a message for the handler, on its handle thread.
  void PublishToHandlers(NembrixMessage* message);

  // The handle threads' settings and parked records (WorkThreadPool).
  void set_handle_thread_count(short count);
  std::size_t handle_thread_count() const;
  void ClearExpireMessage();
  // True when the calling thread is a handle thread of this pipeline (of any pipeline).
  bool RunsOnHandleThread() const;
  static bool RunsOnAnyHandleThread();

 private:
  // Any receive thread, after the backlog shrank: wakes the paused reader and the decompression
  // thread's wait for room when they may go on. Atomic loads only while nobody waits.
  void WakeIfRoom();
  // Dispatch thread: delivers one message where the sink says, then wakes who may go on.
  void Deliver(NembrixMessage* message);

  // Destroyed in reverse order: the decompression thread, which feeds the dispatch thread,
  // stops first, and the handle threads, which the dispatch thread feeds, last.
  WorkThreadPool work_thread_pool_;  // handle threads
  DispatchPool dispatch_pool_;       // dispatch thread
  Decompress_pool decompress_pool_;  // decompression thread
  // The reader's pause and the sample it decides on: message thread only (the other threads
  // only read the bound and ask CanResume).
  ReceiveGate gate_;
  BacklogSample sample_;
  ReaderWaker reader_waker_;
  DispatchSink* const sink_;
  // Raised by BacklogFull when it answers true; lowered by the waker that wakes the reader.
  std::atomic<bool> reader_waiting_{false};
};

}  // namespace com::tazq::wyq::gateway
