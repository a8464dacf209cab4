// The receive backlog's bound, the reader's gate and the slow-consumer line. Pure functions
// and a gate owned by the reader thread (the other receive threads ask it CanResume).
#include "pipeline/receive_backlog.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "base_define.h"

namespace com::tazq::wyq::gateway {

std::size_t BacklogSample::records() const {
  return dispatch +
         std::max(std::accumulate(handle.begin(), handle.end(), std::size_t{0}), unhandled);
}

std::size_t BatchPortion(std::size_t max_records) {
  return std::clamp<std::size_t>(max_records / 4, 1, kMaxBatchPortion);
}

std::size_t ReadMaxQueuedRecords() {
  const int value = get_int_property_value(TAZQ_NEMBRIX_CONFIG_MAX_QUEUED_RECORD_COUNT);
  return static_cast<std::size_t>(value > 0 ? value : MAX_QUEUED_RECORD_COUNT);
}

bool ReceiveGate::Over(const BacklogSample& sample, std::size_t limit) const {
  return sample.records() >= limit || sample.frame_bytes / kFrameBytesPerQueuedRecord >= limit;
}

bool ReceiveGate::MustWait(const BacklogSample& sample) {
  if (!paused_) {
    paused_ = Over(sample, max_records_);
  } else {
    paused_ = Over(sample, resume_mark());
  }
  return paused_;
}

std::string SlowConsumerLine(const BacklogSample& sample, std::size_t max_records,
                             double paused_seconds) {
  std::string consumer = "the dispatch thread";
  std::size_t behind = sample.dispatch;
  for (std::size_t i = 0; i < sample.handle.size(); ++i) {
    if (sample.handle[i] > behind) {
      behind = sample.handle[i];
      consumer = "handle thread " + std::to_string(i);
    }
  }
  // Frames wait for the decompression thread either because it is slow, or because it waits
  // for room after it: then the consumer behind it is the slow one.
  const std::size_t frame_records = sample.frame_bytes / kFrameBytesPerQueuedRecord;
  char text[256];
  if (sample.records() < max_records && frame_records > behind) {
    std::snprintf(text, sizeof(text),
                  "receive paused %.1f s: the decompression thread is %zu bytes of frames behind "
                  "(bound %zu records); not reading from the server until it catches up",
                  paused_seconds, sample.frame_bytes, max_records);
  } else {
    std::snprintf(text, sizeof(text),
                  "receive paused %.1f s: %s is %zu records behind, %zu held in all (bound %zu "
                  "records); not reading from the server until it catches up",
                  paused_seconds, consumer.c_str(), behind, sample.records(), max_records);
  }
  return text;
}

}  // namespace com::tazq::wyq::gateway
