// TurnFeed: where the ACP adapter's reader hands the agent's output to the run loop.
//
// This is the one place that knows how events reach the loop (today: the channels of
// the newest Events() subscription). The reader posts raw events; end() delivers a
// turn's last event and closes the subscription; fail() reports the end of the agent
// (also to subscriptions opened afterwards, which then fail at once). Output that
// arrives while no subscription is open (between turns, a session load's replay) is
// dropped: nobody asked for it.
//
// Threads: open() from the run loop; post/end/fail from the reader. post() waits for
// room in the subscription's channel (back-pressure) until the subscription's context
// ends; no lock is held while it waits.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::harnessruntime::acp {

class TurnFeed {
 public:
  // Opens a subscription in place of the previous one, which is closed.
  EventStream open(const base::Context& ctx);
  // The number of the open subscription (counting from 1), 0 when none is open.
  uint64_t current() const;
  void post(RawEvent event);
  // Delivers `last` to subscription `id` and closes it; nothing when another is open.
  void end(RawEvent last, uint64_t id);
  void fail(const base::Error& why);

 private:
  struct Current {
    uint64_t id = 0;
    EventStream stream;
    base::Context ctx = base::Context::background();
  };
  std::optional<Current> peek() const;

  mutable std::mutex mu_;
  std::optional<Current> current_;  // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  uint64_t opened_ = 0;                // guarded by mu_
};

}  // namespace travik::harnessruntime::acp
