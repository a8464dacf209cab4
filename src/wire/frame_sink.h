// FrameSink: where the session's message thread hands each whole frame it receives. The client
// wires its receive pipeline in as the sink, so the session and the pipeline never know of
// each other. The message thread enters it.
#pragma once

namespace com::tazq::wyq::gateway {

// Implemented by the receiver of the frames, which outlives the thread that hands them over.
class FrameSink {
 public:
  // Message thread: one whole received frame; the bytes are valid during the call only.
  virtual void OnFrame(const char* data, int length) = 0;

 protected:
  ~FrameSink() = default;
};

}  // namespace com::tazq::wyq::gateway
