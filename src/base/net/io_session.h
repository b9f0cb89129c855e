// IoSession: runs one client exchange's asynchronous operations on the calling thread.
//
// The client API is blocking, so instead of sharing I/O threads every exchange owns a
// small io_context that the caller's thread runs while it waits: run() starts one
// operation and returns when it completes. A deadline timer and interruptions abort the
// operation in flight by calling the closer, which the owner points at whatever
// currently holds the socket. Interruptions come from the Context (cancel) or from
// BodyReader::close() on another thread; they are posted to the io_context, so the
// socket is only ever touched by the thread that runs it.
//
// Internal to src/base/net. Threads: interrupt() from any thread; everything else from
// the one thread that owns the exchange.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/net/any_stream.h"

namespace travik::base::net {

class IoSession {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stop { none, cancelled, closed, deadline };

  // Lets a wait outside the io_context (a name lookup) be woken by an interruption.
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };

  struct Outcome {
    ErrorCode ec;
    std::size_t bytes = 0;
  };

  explicit IoSession(const Context& ctx);
  IoSession(const IoSession&) = delete;
  IoSession& operator=(const IoSession&) = delete;
  ~IoSession();

  asio::io_context& ioContext() { return ioc_; }
  void setCloser(std::function<void()> closer) { closer_ = std::move(closer); }
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Starts an operation with a handler and runs the io_context until it completed.
  // When the session is stopped (see stop()) the operation is aborted, or not started.
  Outcome run(const std::function<void(AnyStream::IoHandler)>& start);

  // Why operations fail: interrupted, past the deadline, or none (a plain I/O error).
  Stop stop() const;
  // The error for a stop other than none: a ContextError, or the closed-body error.
  Error stopError() const;
  // Records that the deadline passed during a wait outside run().
  void markDeadlinePassed() { deadlinePassed_ = true; }

  // From any thread: stops the session and aborts the operation in flight.
  void interrupt(Stop why);

  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  asio::io_context ioc_{1};
  asio::steady_timer timer_{ioc_};
  std::function<void()> closer_;
  std::optional<Clock::time_point> deadline_;
  bool deadlinePassed_ = false;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::atomic<Stop> interrupted_{Stop::none};
  Context::Registration cancelRegistration_;  // last: unregistered before the rest goes
};

}  // namespace travik::base::net
