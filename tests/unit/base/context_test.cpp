/*
 * Checks how cancellation and deadlines travel down chains of contexts made with withCancel and
 * withTimeout. The single-threaded cases fix the direction of cancellation, the choice of the
 * earliest deadline and the life of an onCancel registration. The others cancel from a second
 * thread or destroy a callback that owns a context, where a locking mistake shows up as a hang
 * rather than a failed expectation.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace travik::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesDescendantsOnly) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  // The hour cannot run out during the test, so a done grandchild proves that the cancel came
  // through child, and its error must carry the cancel text rather than the deadline one.
  Context grandchild = Context::withTimeout(child, 1h);
  Context sibling = Context::withCancel(Context::background());
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  ASSERT_NE(grandchild.err()->self<ContextError>(), nullptr);
  EXPECT_FALSE(grandchild.err()->self<ContextError>()->deadlineExceeded());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlinesTakeTheEarliestOfTheChain) {
  Context outer = Context::withTimeout(Context::background(), 10ms);
  Context inner = Context::withTimeout(outer, 1h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
  // Returns false after about 10 ms, when outer's deadline passes. The checks below rely on this
  // wait: before it, inner would not be done yet.
  EXPECT_FALSE(inner.sleepFor(1h)) << "sleep is cut at the deadline";
  EXPECT_TRUE(inner.done());
  EXPECT_FALSE(inner.cancelled());
  EXPECT_EQ(inner.err()->text(), "context deadline exceeded");
  EXPECT_EQ(inner.remaining(), Context::Clock::duration::zero());
  EXPECT_FALSE(Context::background().deadline().has_value());
}

TEST(Context, CallbacksRunOnceAndNotAfterReset) {
  Context ctx = Context::withCancel(Context::background());
  int ran = 0, dropped = 0;
  auto kept = ctx.onCancel([&] { ++ran; });
  auto gone = ctx.onCancel([&] { ++dropped; });
  gone.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto immediate = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled context runs at once";
}

TEST(Context, SleepIsWokenByCancelFromAnotherThread) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> asleep{false};
  std::thread canceller([&] {
    while (!asleep.load()) std::this_thread::yield();
    ctx.cancel();
  });
  // Set just before the sleep, so the cancel may land before or during it. Both orders must end
  // the sleep with false.
  asleep = true;
  EXPECT_FALSE(ctx.sleepFor(1h));
  canceller.join();
  EXPECT_FALSE(ctx.sleepFor(0ms));
}

// A callback that owns a child context (and so a registration on the same context) is
// destroyed without deadlocking, whether it ran or was unregistered.
TEST(Context, CallbackOwningAChildContextIsDestroyedSafely) {
  for (bool cancelFirst : {true, false}) {
    Context ctx = Context::withCancel(Context::background());
    auto child = std::make_shared<Context>(Context::withCancel(ctx));
    Context::Registration reg = ctx.onCancel([child] { child->cancel(); });
    // A copy that still reports the child's state once child.reset() has left the callback holding
    // the last shared_ptr.
    Context observer = *child;
    child.reset();
    if (cancelFirst) {
      ctx.cancel();
      EXPECT_TRUE(observer.done());
    }
    reg.reset();
  }
}

// Every cancel() returns only after the descendants are cancelled, even when another
// thread is still running the callbacks.
TEST(Context, ConcurrentCancelWaitsForTheFirst) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::withCancel(Context::background());
    std::atomic<bool> inCallback{false};
    auto slow = ctx.onCancel([&] {
      inCallback = true;
      std::this_thread::sleep_for(2ms);
    });
    Context child = Context::withCancel(ctx);
    std::thread first([&] { ctx.cancel(); });
    while (!inCallback.load()) std::this_thread::yield();
    // The first thread is still inside the 2 ms callback here, so the child may not be cancelled
    // yet. Returning at once would let the next check fail.
    ctx.cancel();
    EXPECT_TRUE(child.done());
    first.join();
  }
}

}  // namespace
}  // namespace travik::base
