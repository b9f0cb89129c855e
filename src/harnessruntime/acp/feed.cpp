/*
 * Batches events for one sink and settles which thread ends the stream. Flags change under mu_,
 * but the sink is called with the lock released, through a local shared_ptr that keeps it alive.
 * While busy_ is set, cancelled() only marks the end and leaves closed() to the thread inside the
 * sink.
 */
#include "harnessruntime/acp/feed.h"

namespace travik::harnessruntime::acp {

TurnFeed::~TurnFeed() {
  // The callback captures this, so it is unregistered before the state it uses goes away.
  onCancel_.reset();
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    if (sink_ && !closed_) {
      closed_ = true;
      sink = sink_;
    }
  }
  if (sink) sink->closed();
}

base::Status TurnFeed::subscribe(const base::Context& ctx, std::shared_ptr<EventSink> sink) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    if (sink_) return base::Error("the agent's events have a subscriber already");
    sink_ = std::move(sink);
  }
  // Registered after mu_ is released, because cancelled() locks that same non-recursive mutex.
  onCancel_ = ctx.onCancel([this] { cancelled(); });
  return base::okStatus();
}

bool TurnFeed::subscribed() const {
  std::lock_guard lock(mu_);
  return sink_ && !ending_ && !closed_;
}

void TurnFeed::post(RawEvent event) {
  // Output from before the subscription is nobody's, even when the subscription comes
  // before the batch is handed on.
  if (!subscribed()) return;
  batch_.push_back(std::move(event));
  if (batch_.size() >= kBatch) flush();
}

void TurnFeed::flush() {
  if (batch_.empty()) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    if (!sink_ || ending_ || closed_) {
      batch_.clear();
      return;
    }
    sink = sink_;
    busy_ = true;
  }
  std::vector<RawEvent> batch;
  batch.swap(batch_);
  const bool more = sink->deliver(std::move(batch));
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (!more) ending_ = true;
    // ending_ may come from the sink's false or from a cancel during deliver; setting closed_
    // under the lock lets one thread send closed().
    if (ending_ && !closed_) closeNow = closed_ = true;
  }
  if (closeNow) sink->closed();
}

void TurnFeed::fail(const base::Error& why) {
  flush();
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    // Kept even without a subscriber, so that a later subscribe() returns it.
    failed_ = why;
    if (!sink_ || ending_ || closed_) return;
    sink = sink_;
    ending_ = true;
    busy_ = true;
  }
  sink->failed(why);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    closed_ = true;
  }
  sink->closed();
}

void TurnFeed::cancelled() {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    // A sink call in progress sends closed() when it returns.
    if (busy_ || closed_ || !sink_) return;
    closed_ = true;
    sink = sink_;
  }
  sink->closed();
}

}  // namespace travik::harnessruntime::acp
