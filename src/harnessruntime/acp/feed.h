// TurnFeed: where the ACP adapter's reader hands the agent's output to the run loop.
//
// This is the one place that knows how events reach the loop. Two ways, one at a time:
//   - subscribe(): the run's one EventSink (harnessruntime.h), for the whole run;
//   - open(): the channels of a per-prompt Events() subscription, which end() closes
//     after the turn's last event; a new open() closes the one before.
// The reader posts raw events; end() delivers a turn's last event; fail() reports the
// end of the agent (also to subscriptions opened afterwards, which fail at once); a
// per-prompt subscription's events channel then stays open until its context ends, so
// the error is what its subscriber sees.
// Output that arrives while nothing is subscribed (before the first subscription, or
// between two per-prompt ones) is dropped: nobody asked for it.
//
// Threads: open() and subscribe() from the run loop; post/end/fail from the reader.
// Posting waits for room (back-pressure) until the subscription's context ends; no lock
// is held meanwhile. The sink is never called concurrently: its closed() comes from
// whichever thread sees the end last (the reader, or the context's cancellation).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::harnessruntime::acp {

class TurnFeed {
 public:
  TurnFeed() = default;
  ~TurnFeed();
  TurnFeed(const TurnFeed&) = delete;
  TurnFeed& operator=(const TurnFeed&) = delete;

  // A per-prompt subscription in place of the previous one, which is closed.
  EventStream open(const base::Context& ctx);
  // The run's subscription: every event goes to `sink` until ctx ends. Fails when the
  // agent has ended already (the sink is then not called).
  base::Status subscribe(const base::Context& ctx, std::shared_ptr<EventSink> sink);
  // The number of the open subscription (counting from 1), 0 when none is open.
  uint64_t current() const;
  void post(RawEvent event);
  // Delivers `last`, the end of a turn that began on subscription `id`. A per-prompt
  // subscription is closed after it (nothing is delivered when another one is open).
  void end(RawEvent last, uint64_t id);
  void fail(const base::Error& why);

 private:
  struct Channels {
    uint64_t id = 0;
    EventStream stream;
    base::Context ctx = base::Context::background();
  };
  std::optional<Channels> peekChannels() const;
  // The sink's side: deliver, failed, closed, serialised by the state below.
  bool sinkDeliver(RawEvent event);
  void sinkFail(const base::Error& why);
  void sinkCancelled();

  mutable std::mutex mu_;
  std::optional<Channels> channels_;   // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  uint64_t opened_ = 0;                // guarded by mu_
  std::shared_ptr<EventSink> sink_;    // guarded by mu_
  uint64_t sinkID_ = 0;                // guarded by mu_
  bool sinkBusy_ = false;              // a sink call is running; guarded by mu_
  bool sinkEnding_ = false;            // closed() is due; guarded by mu_
  bool sinkClosed_ = false;            // closed() was called; guarded by mu_
  base::Context::Registration sinkCancel_;
  // Close each per-prompt subscription's channels when its context ends. guarded by mu_
  std::vector<std::shared_ptr<base::Context::Registration>> closers_;
};

}  // namespace travik::harnessruntime::acp
