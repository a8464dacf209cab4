// MessageQueue: FIFO order, timed takes, the reply take by interaction id (with one and with
// two waiters), growth past the reserved entries, producer/consumer threads, clearExpireQueue
// and what a destroyed queue frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/message_queue.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;
using gw::MessageQueue;
using gw::NembrixMessage;
using namespace std::chrono_literals;

constexpr auto kTestBound = 10s;  // no single wait in these tests may take longer

// A reply message with an interaction id that counts its own destruction.
class CountedMessage : public NembrixMessage {
 public:
  CountedMessage(std::int64_t interaction_id, std::atomic<int>* deletions)
      : NembrixMessage(true), deletions_(deletions) {
    auto* body = new model::MessageBody();
    body->set_type(model::MD_SUBSCRIBE_RESPONSE);
    body->set_interactionid(interaction_id);
    set_message_body(body);
  }
  ~CountedMessage() override { ++*deletions_; }

 private:
  std::atomic<int>* deletions_;
};

// Polls `done` until it holds or the test bound passes.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::int64_t IdOf(const NembrixMessage* message) {
  return message->const_message_body()->interactionid();
}

NembrixMessage* Put(MessageQueue& queue, std::int64_t id, std::atomic<int>* deletions) {
  NembrixMessage* message = new CountedMessage(id, deletions);
  EXPECT_EQ(queue.PutMessage(message), 0);
  return message;
}

TEST(MessageQueueTest, FreshQueueIsEmptyAndUnnamed) {
  MessageQueue queue;
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.name(), "");
  queue.set_name("work thread[3]");
  EXPECT_EQ(queue.name(), "work thread[3]");
}

TEST(MessageQueueTest, MessagesComeOutInTheOrderTheyWerePut) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  std::vector<NembrixMessage*> put;
  for (int id = 1; id <= 5; ++id) put.push_back(Put(queue, id, &deletions));
  EXPECT_EQ(queue.count(), 5u);
  for (NembrixMessage* expected : put) {
    NembrixMessage* taken = nullptr;
    ASSERT_TRUE(queue.GetAMessage(taken, 1000));
    EXPECT_EQ(taken, expected);
    delete taken;
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(deletions.load(), 5);
}

TEST(MessageQueueTest, TimedTakeOnEmptyQueueWaitsThenLeavesPointerUnchanged) {
  struct Case {
    const char* name;
    int timeout_ms;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"300 ms", 300, 250ms},
      {"zero", 0, 0ms},
      {"negative counts as zero, never as forever", -1, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageQueue queue;
    auto* sentinel = reinterpret_cast<NembrixMessage*>(0x1234);
    NembrixMessage* message = sentinel;
    const auto start = std::chrono::steady_clock::now();
    auto take =
        std::async(std::launch::async, [&] { return queue.GetAMessage(message, c.timeout_ms); });
    ASSERT_EQ(take.wait_for(kTestBound), std::future_status::ready);
    EXPECT_FALSE(take.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    EXPECT_EQ(message, sentinel);
  }
}

TEST(MessageQueueTest, TimedTakeReturnsAMessagePutWhileWaiting) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  NembrixMessage* taken = nullptr;
  auto take = std::async(std::launch::async, [&] { return queue.GetAMessage(taken, 5000); });
  std::this_thread::sleep_for(50ms);
  NembrixMessage* put = Put(queue, 1, &deletions);
  ASSERT_EQ(take.wait_for(kTestBound), std::future_status::ready);
  EXPECT_TRUE(take.get());
  EXPECT_EQ(taken, put);
  delete taken;
}

// Puts spaced from none to well past the taker's polling time: each put meets a taker that is
// polling, falling asleep or asleep. A put that failed to wake a sleeping taker would leave it
// waiting for its whole minute-long take, so every message must arrive within the test bound.
TEST(MessageQueueTest, PutsAtAnyPaceWakeATakerThatWaitsLong) {
  constexpr int kMessages = 3000;
  std::atomic<int> deletions{0};
  MessageQueue queue;
  std::thread producer([&] {
    for (int id = 0; id < kMessages; ++id) {
      const auto gap = std::chrono::microseconds((id % 4) * 15);
      if (gap.count() != 0) std::this_thread::sleep_for(gap);
      Put(queue, id, &deletions);
    }
  });
  auto take_all = std::async(std::launch::async, [&] {
    int expected = 0;
    while (expected < kMessages) {
      NembrixMessage* taken = nullptr;
      if (!queue.GetAMessage(taken, 60000)) break;
      const bool in_order = IdOf(taken) == expected;
      delete taken;
      if (!in_order) break;
      ++expected;
    }
    return expected;
  });
  const bool finished = take_all.wait_for(kTestBound) == std::future_status::ready;
  producer.join();
  if (!finished) {
    Put(queue, kMessages, &deletions);  // lets a stuck taker end; the test fails below
    take_all.wait();
    FAIL() << "a put did not wake the sleeping taker";
  }
  EXPECT_EQ(take_all.get(), kMessages);
  EXPECT_EQ(deletions.load(), kMessages);
}

TEST(MessageQueueTest, TakeByIdReturnsItsReplyFreesEarlierOnesAndLeavesLaterOnes) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  Put(queue, 5, &deletions);
  NembrixMessage* seven = Put(queue, 7, &deletions);
  Put(queue, 9, &deletions);

  NembrixMessage* taken = nullptr;
  ASSERT_TRUE(queue.GetAMessageByMessageId(taken, 7, 1000));
  EXPECT_EQ(taken, seven);
  EXPECT_EQ(deletions.load(), 1);  // reply 5, which no one waits for, is freed
  EXPECT_EQ(queue.count(), 1u);    // reply 9 stays
  delete taken;

  NembrixMessage* nine = nullptr;
  ASSERT_TRUE(queue.GetAMessage(nine, 0));
  EXPECT_EQ(IdOf(nine), 9);
  delete nine;
}

TEST(MessageQueueTest, TakeByIdTimesOutWithNullAfterFreeingForeignReplies) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  Put(queue, 1, &deletions);
  Put(queue, 2, &deletions);
  NembrixMessage* taken = reinterpret_cast<NembrixMessage*>(0x1234);
  EXPECT_FALSE(queue.GetAMessageByMessageId(taken, 3, 200));
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(deletions.load(), 2);
  EXPECT_TRUE(queue.empty());
}

// Every foreign reply restarts the full wait, so a steady stream of them keeps the waiter
// waiting past its time-out until its own reply comes.
TEST(MessageQueueTest, TakeByIdKeepsWaitingWhileForeignRepliesArrive) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  // A reply comes every 100 ms against a 600 ms time-out: the wait outlasts two time-outs in
  // all, and a loaded machine that delays one reply by up to half a second still passes.
  constexpr int kTimeoutMs = 600;
  constexpr int kForeignReplies = 12;
  NembrixMessage* taken = nullptr;
  auto waiter = std::async(std::launch::async,
                           [&] { return queue.GetAMessageByMessageId(taken, 42, kTimeoutMs); });
  std::thread producer([&] {
    for (int i = 0; i < kForeignReplies; ++i) {
      std::this_thread::sleep_for(100ms);
      Put(queue, 1000 + i, &deletions);
    }
    std::this_thread::sleep_for(100ms);
    Put(queue, 42, &deletions);
  });
  ASSERT_EQ(waiter.wait_for(kTestBound), std::future_status::ready);
  producer.join();
  EXPECT_TRUE(waiter.get());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(IdOf(taken), 42);
  EXPECT_EQ(deletions.load(), kForeignReplies);
  delete taken;
}

// Two requests waiting on one reply queue at the same time each get their own reply; neither
// frees the other's.
TEST(MessageQueueTest, TwoWaitersOnOneQueueEachGetTheirOwnReply) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> deletions{0};
    MessageQueue queue;
    NembrixMessage* first = nullptr;
    NembrixMessage* second = nullptr;
    auto waiter_a = std::async(std::launch::async,
                               [&] { return queue.GetAMessageByMessageId(first, 100, 3000); });
    auto waiter_b = std::async(std::launch::async,
                               [&] { return queue.GetAMessageByMessageId(second, 200, 3000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.reply_waiters() == 2; }));
    // Replies in the order that makes each waiter meet the other's first, half of the time.
    Put(queue, round % 2 ? 100 : 200, &deletions);
    Put(queue, round % 2 ? 200 : 100, &deletions);
    ASSERT_EQ(waiter_a.wait_for(kTestBound), std::future_status::ready);
    ASSERT_EQ(waiter_b.wait_for(kTestBound), std::future_status::ready);
    EXPECT_TRUE(waiter_a.get());
    EXPECT_TRUE(waiter_b.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(IdOf(first), 100);
    EXPECT_EQ(IdOf(second), 200);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(queue.reply_waiters(), 0u);
    delete first;
    delete second;
  }
}

TEST(MessageQueueTest, LateReplyForAWaiterThatGaveUpIsFreed) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  NembrixMessage* taken = nullptr;
  EXPECT_FALSE(queue.GetAMessageByMessageId(taken, 1, 50));
  Put(queue, 1, &deletions);  // the reply to the request that gave up
  NembrixMessage* reply = Put(queue, 2, &deletions);
  ASSERT_TRUE(queue.GetAMessageByMessageId(taken, 2, 1000));
  EXPECT_EQ(taken, reply);
  EXPECT_EQ(deletions.load(), 1);
  delete taken;
}

TEST(MessageQueueTest, PutBeyondTheReservedEntriesGrowsTheQueue) {
  // Hundreds of blocks beyond the reserved one.
  const std::size_t total = 800 * MessageQueue::kBlockSlots + 1;  // 409,601
  std::vector<NembrixMessage> messages;
  messages.reserve(total);
  for (std::size_t i = 0; i < total; ++i) messages.emplace_back(true);

  MessageQueue queue;
  for (auto& message : messages) {
    NembrixMessage* pointer = &message;
    ASSERT_EQ(queue.PutMessage(pointer), 0);
  }
  EXPECT_EQ(queue.count(), total);
  std::size_t in_order = 0;
  for (auto& message : messages) {
    NembrixMessage* taken = nullptr;
    if (!queue.GetAMessage(taken, 0)) break;
    if (taken == &message) ++in_order;
  }
  // Drain whatever a failure left, so the queue does not free what the vector owns.
  for (NembrixMessage* rest = nullptr; queue.GetAMessage(rest, 0);) {
  }
  EXPECT_EQ(in_order, total);
}

TEST(MessageQueueTest, ProducerAndConsumerThreadsHandOverEveryMessageInOrder) {
  constexpr int kMessages = 20000;
  std::atomic<int> deletions{0};
  MessageQueue queue;
  std::thread producer([&] {
    for (int id = 0; id < kMessages; ++id) Put(queue, id, &deletions);
  });
  int expected = 0;
  bool in_order = true;
  const auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (expected < kMessages && std::chrono::steady_clock::now() < deadline) {
    NembrixMessage* taken = nullptr;
    if (!queue.GetAMessage(taken, 1000)) continue;
    in_order = in_order && IdOf(taken) == expected;
    ++expected;
    delete taken;
  }
  producer.join();
  EXPECT_EQ(expected, kMessages);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(deletions.load(), kMessages);
}

TEST(MessageQueueTest, ClearExpireQueueFreesEverything) {
  struct Case {
    const char* name;
    int messages;
  };
  const Case cases[] = {{"empty", 0}, {"25 messages", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> deletions{0};
    MessageQueue queue;
    for (int i = 0; i < c.messages; ++i) Put(queue, i, &deletions);
    auto clear = std::async(std::launch::async, [&] { gw::clearExpireQueue(&queue); });
    ASSERT_EQ(clear.wait_for(kTestBound), std::future_status::ready);
    EXPECT_EQ(deletions.load(), c.messages);
    EXPECT_EQ(queue.count(), 0u);
  }
  gw::clearExpireQueue(nullptr);
}

TEST(MessageQueueTest, DestroyedQueueFreesTheMessagesItStillHolds) {
  std::atomic<int> deletions{0};
  {
    MessageQueue queue;
    for (int i = 0; i < 3; ++i) Put(queue, i, &deletions);
  }
  EXPECT_EQ(deletions.load(), 3);
}

// A reply that another waiter meets before its requester starts waiting stays for the
// requester when the request was announced before its send (the requester used to find it
// freed and time out).
TEST(MessageQueueTest, AnnouncedReplyMetByAnotherWaiterIsKeptForItsRequester) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  const gw::ExpectedReply announced(&queue, 7);  // request 7 is sent, its thread not waiting yet
  NembrixMessage* other = nullptr;
  auto waiter =
      std::async(std::launch::async, [&] { return queue.GetAMessageByMessageId(other, 8, 3000); });
  Put(queue, 7, &deletions);  // met by waiter 8 first
  Put(queue, 8, &deletions);
  ASSERT_EQ(waiter.wait_for(kTestBound), std::future_status::ready);
  ASSERT_TRUE(waiter.get());
  EXPECT_EQ(IdOf(other), 8);
  NembrixMessage* mine = nullptr;
  ASSERT_TRUE(queue.GetAMessageByMessageId(mine, 7, 0));
  EXPECT_EQ(IdOf(mine), 7);
  EXPECT_EQ(deletions.load(), 0);
  delete other;
  delete mine;
}

// Bug: a take returning its reply withdrew the announcement of its request too, so the next
// part of that request, met by another waiter, was freed as "of no waiting request".
TEST(MessageQueueTest, AnnouncementOutlivesATakeOfItsOwnReply) {
  std::atomic<int> deletions{0};
  MessageQueue queue;
  const gw::ExpectedReply announced(&queue, 7);
  Put(queue, 7, &deletions);
  NembrixMessage* first = nullptr;
  ASSERT_TRUE(queue.GetAMessageByMessageId(first, 7, 0));
  Put(queue, 7, &deletions);  // the next part, met by the waiter of request 9
  NembrixMessage* none = nullptr;
  EXPECT_FALSE(queue.GetAMessageByMessageId(none, 9, 0));
  NembrixMessage* second = nullptr;
  ASSERT_TRUE(queue.GetAMessageByMessageId(second, 7, 0));
  EXPECT_EQ(IdOf(second), 7);
  EXPECT_EQ(deletions.load(), 0);
  delete first;
  delete second;
}

TEST(MessageQueueTest, StopConditionEndsALongReplyWaitWhenWoken) {
  MessageQueue queue;
  std::atomic<bool> stopped{false};
  const MessageQueue::StopCondition stop = [&] { return stopped.load(); };
  NembrixMessage* reply = reinterpret_cast<NembrixMessage*>(0x1);  // must become null
  auto waiter = std::async(std::launch::async,
                           [&] { return queue.GetAMessageByMessageId(reply, 7, 60000, &stop); });
  ASSERT_TRUE(WaitUntil([&] { return queue.reply_waiters() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stopped.store(true);
  queue.WakeReplyWaiters();
  ASSERT_EQ(waiter.wait_for(kTestBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(reply, nullptr);
  // A stop that holds already ends the next wait at once.
  EXPECT_FALSE(queue.GetAMessageByMessageId(reply, 7, 60000, &stop));
}

}  // namespace
