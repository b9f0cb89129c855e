#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace travik::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, OrderCloseAndDrain) {
  Channel<std::string> ch(3);
  const Context bg = Context::background();
  EXPECT_TRUE(ch.send(bg, "a"));
  EXPECT_TRUE(ch.send(bg, "b"));
  ch.close();
  EXPECT_FALSE(ch.send(bg, "late"));
  EXPECT_EQ(ch.receive(), "a");
  std::vector<std::string> rest;
  EXPECT_EQ(ch.receiveAll(rest), 1u);
  EXPECT_EQ(rest, std::vector<std::string>{"b"});
  EXPECT_EQ(ch.receive(), std::nullopt);
  EXPECT_EQ(ch.receiveAll(rest), 0u);
}

TEST(ChannelTest, FullChannelHoldsTheSenderUntilRoomOrCancellation) {
  Channel<int> ch(2);
  const Context bg = Context::background();
  ASSERT_TRUE(ch.send(bg, 1));
  ASSERT_TRUE(ch.send(bg, 2));
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = ch.send(bg, 3); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.size(), 2u);
  // Taking values frees room; the waiting sender gets in once half the room is free.
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.receive(), 3);

  ASSERT_TRUE(ch.send(bg, 4));
  ASSERT_TRUE(ch.send(bg, 5));
  Context ctx = Context::withCancel(bg);
  std::thread cancelled([&] { EXPECT_FALSE(ch.send(ctx, 6)); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  cancelled.join();
  Context expired = Context::withTimeout(bg, 30ms);
  EXPECT_FALSE(ch.send(expired, 7));
  EXPECT_EQ(ch.size(), 2u);
}

TEST(ChannelTest, DeferredWakeUpsAreNeverLost) {
  Channel<int> ch(4);
  const Context bg = Context::background();
  std::vector<int> got;  // the receiver's until it is joined
  std::atomic<int> count{0};
  std::thread receiver([&] {
    while (auto v = ch.receive()) {
      got.push_back(*v);
      count++;
    }
  });
  std::this_thread::sleep_for(20ms);  // the receiver is waiting on an empty channel
  // Sent without wake-ups: the sender still wakes the receiver before it blocks on the
  // full channel, and wake() after the last one delivers the rest.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(ch.send(bg, i, /*wake=*/false));
  ch.wake();
  for (int i = 0; i < 100 && count < 10; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count, 10);
  ch.close();
  receiver.join();
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  bool timedOut = false;
  EXPECT_EQ(ch.receiveFor(20ms, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);
  ch.close();
  EXPECT_EQ(ch.receiveFor(1s, &timedOut), std::nullopt);
  EXPECT_FALSE(timedOut);
}

}  // namespace
}  // namespace travik::base
