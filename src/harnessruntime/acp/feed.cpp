#include "harnessruntime/acp/feed.h"

namespace travik::harnessruntime::acp {
namespace {

constexpr std::size_t kEventBuffer = 64;

void closeStream(const EventStream& s) {
  s.errors->close();
  s.events->close();
}

}  // namespace

EventStream TurnFeed::open(const base::Context& ctx) {
  EventStream stream{std::make_shared<base::Channel<RawEvent>>(kEventBuffer),
                     std::make_shared<base::Channel<base::Error>>(1), nullptr};
  std::optional<Current> previous;
  {
    std::lock_guard lock(mu_);
    if (failed_) {
      (void)stream.errors->send(base::Context::background(), *failed_);
      closeStream(stream);
      return stream;
    }
    previous = std::move(current_);
    current_ = Current{++opened_, stream, ctx};
  }
  if (previous) closeStream(previous->stream);
  return stream;
}

uint64_t TurnFeed::current() const {
  std::lock_guard lock(mu_);
  return current_ && !current_->ctx.done() ? current_->id : 0;
}

std::optional<TurnFeed::Current> TurnFeed::peek() const {
  std::lock_guard lock(mu_);
  return current_;
}

void TurnFeed::post(RawEvent event) {
  if (auto c = peek()) (void)c->stream.events->send(c->ctx, std::move(event));
}

void TurnFeed::end(RawEvent last, uint64_t id) {
  std::optional<Current> c;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->id != id) return;
    c = std::move(current_);
    current_.reset();
  }
  if (c) {
    (void)c->stream.events->send(c->ctx, std::move(last));
    closeStream(c->stream);
  }
}

void TurnFeed::fail(const base::Error& why) {
  std::optional<Current> c;
  {
    std::lock_guard lock(mu_);
    failed_ = why;
    c = std::move(current_);
    current_.reset();
  }
  if (c) {
    (void)c->stream.errors->send(base::Context::background(), why);
    closeStream(c->stream);
  }
}

}  // namespace travik::harnessruntime::acp
