// How far the receive path is behind the socket, and the reader's decision to stop reading
// while it is too far behind, so that a slow handler holds memory to a bound and TCP pushes
// back on the server. The gate and the texts are pure; the reader thread alone decides with a
// gate, the other receive threads only ask it whether the reader would read again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace com::tazq::wyq::gateway {

// Records (or messages) waiting at each stage of the receive path at one moment.
struct BacklogSample {
  std::size_t frame_bytes = 0;      // bytes of frames waiting for the decompression thread
  std::size_t dispatch = 0;         // messages waiting for the dispatch thread
  std::vector<std::size_t> handle;  // records waiting in each handle thread's queue (may be empty)
  // Records (and messages) handed to the handle threads whose handler has not returned yet:
  // queued, or being handled now. A record stops counting when its handler returns.
  std::size_t unhandled = 0;

  // Messages waiting for the dispatch thread and records handed to the handle threads and not
  // handled yet.
  std::size_t records() const;
};
// "max_queued_record_count", read now: records the receive path may hold before the reader
// stops reading; below 1 it is the default.
std::size_t ReadMaxQueuedRecords();

// Bytes of frames waiting for the decompression thread that count as one record of the bound.
// The decompression thread publishes a batch only while the stages after it hold fewer records
// than the bound, so frames wait compressed and the bound on their bytes caps them
// (a compressed batch of 100 snapshots counts as about 230 records, so frames waiting never let
// more records through than the bound, and a bound of 100000 records lets at most 6.4 MB of frames
// wait).
constexpr std::size_t kFrameBytesPerQueuedRecord = 64;

// The most records of one compressed batch issued at once. A batch with more is issued in
// portions, each only once the stages after the decompression thread hold fewer records than
// the bound: so a batch, however large, passes the bound by at most one portion. A quarter of
// the bound (at least 1), at most kMaxBatchPortion.
constexpr std::size_t kMaxBatchPortion = 4096;
std::size_t BatchPortion(std::size_t max_records);

// The reader's pause with hysteresis: it stops reading once the backlog reaches the bound and
// reads again once the backlog is down to three quarters of it, so that a backlog at the
// bound does not switch the socket on and off for every record.
class ReceiveGate {
 public:
  explicit ReceiveGate(std::size_t max_records) : max_records_(max_records) {}

  // True while the reader must not read: the sample is at the bound, or was and has not
  // fallen to the resume mark yet.
  bool MustWait(const BacklogSample& sample);
  // Any thread: true when a paused reader would read again on `sample` (it is below the
  // resume mark). Reads nothing that changes.
  bool CanResume(const BacklogSample& sample) const { return !Over(sample, resume_mark()); }
  bool paused() const { return paused_; }
  std::size_t max_records() const { return max_records_; }

 private:
  bool Over(const BacklogSample& sample, std::size_t limit) const;
  std::size_t resume_mark() const { return std::max<std::size_t>(1, max_records_ / 4 * 3); }

  std::size_t max_records_;
  bool paused_ = false;
};

// The warning line of a pause: the consumer furthest behind (a handle thread, the dispatch
// thread, or the decompression thread when the stages after it have room), how far behind it
// is, and the bound.
std::string SlowConsumerLine(const BacklogSample& sample, std::size_t max_records,
                             double paused_seconds);

}  // namespace com::tazq::wyq::gateway
