// The run loop's mailbox: raw harness events are bounded, other mail is not, and a
// reader waiting for room lets go when the subscription ends.
#include "runproxy/server/mailbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace travik::runproxy::server {
namespace {

using Kind = Mail::Kind;

Mail rawMail(std::size_t events) {
  Mail m;
  m.kind = Kind::rawEvents;
  m.raw.resize(events);
  return m;
}

Mailbox::Clock::time_point now() { return Mailbox::Clock::now(); }

TEST(MailboxTest, RawEventsWaitForRoomOtherMailDoesNot) {
  Mailbox box;
  ASSERT_TRUE(box.postRaw(rawMail(3), 3, base::Context::background()));
  // Full: a poster whose subscription has ended is refused instead of queued.
  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  EXPECT_FALSE(box.postRaw(rawMail(1), 3, ended));
  // Other mail is never held back.
  Mail closed;
  closed.kind = Kind::eventsClosed;
  box.post(std::move(closed));

  auto first = box.take(now());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw.size(), 3u);
  auto second = box.take(now());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::eventsClosed);
  EXPECT_FALSE(box.take(now()));  // the refused batch was never queued

  // Taking the raw events made room again.
  EXPECT_TRUE(box.postRaw(rawMail(3), 3, base::Context::background()));
}

TEST(MailboxTest, WaitingPosterGoesOnWhenRoomIsMadeOrItsContextEnds) {
  Mailbox box;
  ASSERT_TRUE(box.postRaw(rawMail(2), 2, base::Context::background()));

  // Room: the waiting batch is queued once the loop takes the first.
  bool posted = false;
  std::thread waiter([&] { posted = box.postRaw(rawMail(5), 2, base::Context::background()); });
  auto first = box.take(now() + std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw.size(), 2u);
  auto second = box.take(now() + std::chrono::seconds(10));
  waiter.join();
  EXPECT_TRUE(posted);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->raw.size(), 5u);

  // Cancelled: a full mailbox no longer holds the poster once wake() is called.
  ASSERT_TRUE(box.postRaw(rawMail(2), 2, base::Context::background()));
  auto sub = base::Context::withCancel(base::Context::background());
  auto wake = sub.onCancel([&] { box.wake(); });
  bool refused = false;
  std::thread stuck([&] { refused = !box.postRaw(rawMail(1), 2, sub); });
  sub.cancel();
  stuck.join();
  EXPECT_TRUE(refused);
  ASSERT_TRUE(box.take(now()));
  EXPECT_FALSE(box.take(now()));
}

}  // namespace
}  // namespace travik::runproxy::server
