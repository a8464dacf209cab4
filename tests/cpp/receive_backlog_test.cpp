// The reader's gate over the receive backlog: when it stops reading, when it reads again, and
// the warning line that names the consumer furthest behind. Pure functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/receive_backlog.h"

namespace {

using gw_sample = ::com::tazq::wyq::gateway::BacklogSample;
using ::com::tazq::wyq::gateway::kFrameBytesPerQueuedRecord;
using ::com::tazq::wyq::gateway::ReceiveGate;
using ::com::tazq::wyq::gateway::SlowConsumerLine;

gw_sample Sample(std::size_t dispatch, std::vector<std::size_t> handle, std::size_t bytes = 0,
                 std::size_t unhandled = 0) {
  gw_sample s;
  s.unhandled = unhandled;
  s.dispatch = dispatch;
  s.handle = std::move(handle);
  s.frame_bytes = bytes;
  return s;
}

// A sequence of samples through one gate of bound 100, each with the expected decision: the
// gate closes at the bound and opens again only at three quarters of it.
TEST(ReceiveBacklogTest, GateClosesAtTheBoundAndOpensAtThreeQuarters) {
  struct Step {
    gw_sample sample;
    bool wait;
  };
  const std::vector<Step> steps = {
      {Sample(0, {0, 0}), false},
      {Sample(10, {40, 49}), false},                             // 99
      {Sample(0, {100, 0}), true},                               // 100: at the bound
      {Sample(0, {80, 0}), true},                                // below, above 75
      {Sample(5, {70, 0}), true},                                // 75: still at the mark
      {Sample(4, {70, 0}), false},                               // 74: reads again
      {Sample(0, {90, 0}), false},                               // below the bound
      {Sample(0, {0}, 100 * kFrameBytesPerQueuedRecord), true},  // frames waiting count too
      {Sample(0, {0}, 10 * kFrameBytesPerQueuedRecord), false},
      // Records being handled count until their handler returns, beside those queued.
      {Sample(0, {20, 0}, 0, 100), true},
      {Sample(0, {20, 0}, 0, 74), false},
      {Sample(30, {20, 0}, 0, 70), true},  // 30 waiting for dispatch + 70 unhandled
  };
  ReceiveGate gate(100);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const bool was_paused = gate.paused();
    const bool resumable = gate.CanResume(steps[i].sample);
    EXPECT_EQ(gate.MustWait(steps[i].sample), steps[i].wait);
    EXPECT_EQ(gate.paused(), steps[i].wait);
    // What the other threads ask: a paused gate reads again exactly when CanResume says so.
    if (was_paused) {
      EXPECT_EQ(resumable, !steps[i].wait);
    }
  }
}

// One batch passes the bound by at most a portion: a quarter of the bound, at least one
// record, at most kMaxBatchPortion.
TEST(ReceiveBacklogTest, BatchPortionIsAQuarterOfTheBoundWithinItsLimits) {
  struct Case {
    std::size_t bound;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {1, 1},    {3, 1},      {4, 1},
      {100, 25}, {1000, 250}, {100000, ::com::tazq::wyq::gateway::kMaxBatchPortion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(::com::tazq::wyq::gateway::BatchPortion(c.bound), c.want);
  }
}

TEST(ReceiveBacklogTest, BoundOfOneStillResumesOnceEmpty) {
  ReceiveGate gate(1);
  EXPECT_TRUE(gate.MustWait(Sample(1, {})));
  EXPECT_FALSE(gate.MustWait(Sample(0, {0})));
}

TEST(ReceiveBacklogTest, WarningNamesTheConsumerFurthestBehind) {
  struct Case {
    gw_sample sample;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Sample(3, {10, 700, 5}),
       "receive paused 2.5 s: handle thread 1 is 700 records behind, 718 held in all (bound "
       "1000 records); not reading from the server until it catches up"},
      {Sample(900, {10, 20}),
       "receive paused 2.5 s: the dispatch thread is 900 records behind, 930 held in all "
       "(bound 1000 records); not reading from the server until it catches up"},
      {Sample(600, {300, 100}, 2000 * kFrameBytesPerQueuedRecord),
       "receive paused 2.5 s: the dispatch thread is 600 records behind, 1000 held in all "
       "(bound 1000 records); not reading from the server until it catches up"},
      {Sample(1, {2}, 2000 * kFrameBytesPerQueuedRecord),
       "receive paused 2.5 s: the decompression thread is 128000 bytes of frames behind (bound "
       "1000 records); not reading from the server until it catches up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlowConsumerLine(c.sample, 1000, 2.5), c.expected);
  }
}

}  // namespace
