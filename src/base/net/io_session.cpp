/*
 * Turns one asynchronous operation at a time into a blocking call: run() starts it, drives the
 * io_context on the calling thread and hands back the error code and byte count. The deadline
 * timer and interrupt() both end a wait through the closer, and stop() then tells why, an
 * interruption taking precedence over the deadline.
 */
#include "base/net/io_session.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace travik::base::net {

IoSession::IoSession(const Context& ctx) {
  cancelRegistration_ = ctx.onCancel([this] { interrupt(Stop::cancelled); });
}

IoSession::~IoSession() { cancelRegistration_.reset(); }

void IoSession::interrupt(Stop why) {
  Stop expected = Stop::none;
  // The first reason wins: a close after a cancel changes nothing and posts no second closer call.
  if (!interrupted_.compare_exchange_strong(expected, why)) return;
  {
    // Taking the lock orders this notification after a waiter's predicate check.
    std::lock_guard<std::mutex> lock(waker_->mu);
  }
  waker_->cv.notify_all();
  asio::post(ioc_, [this] {
    if (closer_) closer_();
  });
}

IoSession::Stop IoSession::stop() const {
  Stop s = interrupted_.load();
  if (s != Stop::none) return s;
  return deadlinePassed_ ? Stop::deadline : Stop::none;
}

Error IoSession::stopError() const {
  switch (stop()) {
    case Stop::cancelled:
      return Error::make<ContextError>(false);
    case Stop::deadline:
      return Error::make<ContextError>(true);
    case Stop::closed:
      return Error("http: read on closed response body");
    case Stop::none:
      break;
  }
  return Error("operation aborted");
}

IoSession::Outcome IoSession::run(const std::function<void(AnyStream::IoHandler)>& start) {
  Outcome out;
  if (stop() != Stop::none) {
    out.ec = asio::error::operation_aborted;
    return out;
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    deadlinePassed_ = true;
    out.ec = asio::error::timed_out;
    return out;
  }
  bool done = false;
  start([&](ErrorCode ec, std::size_t n) {
    done = true;
    out.ec = ec;
    out.bytes = n;
    // A timer still pending would keep ioc_.run() from returning until the deadline.
    timer_.cancel();
  });
  if (deadline_) {
    timer_.expires_at(*deadline_);
    timer_.async_wait([&](ErrorCode ec) {
      if (ec || done) return;
      deadlinePassed_ = true;
      if (closer_) closer_();
    });
  }
  // The previous run() left the io_context stopped, and without restart() ioc_.run() would return
  // at once.
  ioc_.restart();
  ioc_.run();
  return out;
}

}  // namespace travik::base::net
