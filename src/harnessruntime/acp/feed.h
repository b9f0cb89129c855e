// TurnFeed: where the ACP adapter's reader hands the agent's output to the run loop.
//
// This is the one place that knows how events reach the loop: the run's one EventSink
// (harnessruntime.h), given by Subscribe for the whole run. The reader posts raw events
// and, when the agent has ended, fail(); a subscription made after that fails at once.
// Output that arrives before the subscription (a loaded session's replay) is dropped:
// nobody asked for it.
//
// The reader posts each line's event and flushes whenever it has read all that had
// arrived, so a fast agent's events reach the sink in batches.
//
// Threads: subscribe() from the run loop; post, flush and fail from the reader, which also
// makes every sink call but one: when the subscription's context ends while the reader
// is not in a sink call, closed() comes from the cancelling thread. Either way the sink
// is never called concurrently, and closed() comes exactly once, last (the destructor
// sends it if nothing did).
#pragma once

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

  // Every event goes to `sink` until ctx ends. Fails when the agent has ended already, or
  // for a second subscription (the sink is then not called).
  base::Status subscribe(const base::Context& ctx, std::shared_ptr<EventSink> sink);
  // A subscriber takes events now.
  bool subscribed() const;
  // Queues an event; flush() hands the queue to the sink (at most kBatch wait: a full
  // queue is handed on at once). Waits while the sink holds as many events as it takes.
  void post(RawEvent event);
  void flush();
  // Flushes, then reports the failure.
  void fail(const base::Error& why);

  static constexpr std::size_t kBatch = 256;

 private:
  void cancelled();
  std::vector<RawEvent> batch_;  // the reader's own

  mutable std::mutex mu_;
  std::shared_ptr<EventSink> sink_;    // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  bool busy_ = false;                  // a sink call is running; guarded by mu_
  bool ending_ = false;                // closed() is due; guarded by mu_
  bool closed_ = false;                // closed() was called; guarded by mu_
  base::Context::Registration onCancel_;
};

}  // namespace travik::harnessruntime::acp
