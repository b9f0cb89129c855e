#include "harnessruntime/acp/feed.h"

namespace travik::harnessruntime::acp {
namespace {

constexpr std::size_t kEventBuffer = 64;

void closeStream(const EventStream& s) {
  s.errors->close();
  s.events->close();
}

}  // namespace

TurnFeed::~TurnFeed() {
  sinkCancel_.reset();
  std::vector<std::shared_ptr<base::Context::Registration>> closers;
  {
    std::lock_guard lock(mu_);
    closers.swap(closers_);
    if (channels_) closeStream(channels_->stream);
  }
  closers.clear();
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    if (sink_ && !sinkClosed_) {
      sinkClosed_ = true;
      sink = sink_;
    }
  }
  if (sink) sink->closed();
}

EventStream TurnFeed::open(const base::Context& ctx) {
  EventStream stream{std::make_shared<base::Channel<RawEvent>>(kEventBuffer),
                     std::make_shared<base::Channel<base::Error>>(1), nullptr};
  // The subscription's end closes its channels whatever else happened.
  auto closer = std::make_shared<base::Context::Registration>(ctx.onCancel([stream] { closeStream(stream); }));
  std::optional<Channels> previous;
  {
    std::lock_guard lock(mu_);
    closers_.push_back(closer);
    if (failed_) {
      // The events channel stays open until the subscription ends, so that the
      // subscriber takes the error, not the end of the events, as what happened.
      (void)stream.errors->send(base::Context::background(), *failed_);
      stream.errors->close();
      return stream;
    }
    previous = std::move(channels_);
    channels_ = Channels{++opened_, stream, ctx};
  }
  if (previous) closeStream(previous->stream);
  return stream;
}

base::Status TurnFeed::subscribe(const base::Context& ctx, std::shared_ptr<EventSink> sink) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    if (sink_) return base::Error("the agent's events have a subscriber already");
    sink_ = std::move(sink);
    sinkID_ = ++opened_;
  }
  sinkCancel_ = ctx.onCancel([this] { sinkCancelled(); });
  return base::okStatus();
}

uint64_t TurnFeed::current() const {
  std::lock_guard lock(mu_);
  if (sink_) return sinkEnding_ || sinkClosed_ ? 0 : sinkID_;
  return channels_ && !channels_->ctx.done() ? channels_->id : 0;
}

std::optional<TurnFeed::Channels> TurnFeed::peekChannels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

bool TurnFeed::sinkDeliver(RawEvent event) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    if (!sink_ || sinkEnding_ || sinkClosed_) return false;
    sink = sink_;
    sinkBusy_ = true;
  }
  std::vector<RawEvent> batch;
  batch.push_back(std::move(event));
  const bool more = sink->deliver(std::move(batch));
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    sinkBusy_ = false;
    if (!more) sinkEnding_ = true;
    if (sinkEnding_ && !sinkClosed_) closeNow = sinkClosed_ = true;
  }
  if (closeNow) sink->closed();
  return true;
}

void TurnFeed::sinkFail(const base::Error& why) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    if (sinkEnding_ || sinkClosed_) return;
    sink = sink_;
    sinkEnding_ = true;
    sinkBusy_ = true;
  }
  sink->failed(why);
  {
    std::lock_guard lock(mu_);
    sinkBusy_ = false;
    sinkClosed_ = true;
  }
  sink->closed();
}

void TurnFeed::sinkCancelled() {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mu_);
    sinkEnding_ = true;
    // A call in progress sends closed() when it returns.
    if (sinkBusy_ || sinkClosed_ || !sink_) return;
    sinkClosed_ = true;
    sink = sink_;
  }
  sink->closed();
}

void TurnFeed::post(RawEvent event) {
  bool toSink = false;
  {
    std::lock_guard lock(mu_);
    toSink = sink_ != nullptr;
  }
  if (toSink) {
    (void)sinkDeliver(std::move(event));
    return;
  }
  if (auto c = peekChannels()) (void)c->stream.events->send(c->ctx, std::move(event));
}

void TurnFeed::end(RawEvent last, uint64_t id) {
  std::optional<Channels> c;
  {
    std::lock_guard lock(mu_);
    if (sink_) {
      c.reset();
    } else {
      if (!channels_ || channels_->id != id) return;
      c = std::move(channels_);
      channels_.reset();
    }
  }
  if (!c) {
    (void)sinkDeliver(std::move(last));
    return;
  }
  (void)c->stream.events->send(c->ctx, std::move(last));
  closeStream(c->stream);
}

void TurnFeed::fail(const base::Error& why) {
  std::optional<Channels> c;
  bool toSink = false;
  {
    std::lock_guard lock(mu_);
    failed_ = why;
    toSink = sink_ != nullptr;
    c = std::move(channels_);
    channels_.reset();
  }
  if (toSink) sinkFail(why);
  if (c) {
    (void)c->stream.errors->send(base::Context::background(), why);
    c->stream.errors->close();
  }
}

}  // namespace travik::harnessruntime::acp
