// Cancellation and deadline context, passed to every blocking operation.
//
// A Context is a cheap, copyable handle to shared state. Children made with withCancel,
// withDeadline or withTimeout are cancelled when their parent is. A deadline is not
// enforced by a timer thread: blocking operations read deadline() and bound their own
// waits by it, and done()/err() report it once passed. Explicit cancellation runs the
// callbacks registered with onCancel (for example closing a socket or killing a child),
// so I/O in flight is aborted at once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace travik::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and all its descendants; idempotent.
  void cancel() const;

  // True once cancelled (here or in an ancestor) or past the deadline.
  bool done() const;
  bool cancelled() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (never negative), or nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;
  // "context canceled" or "context deadline exceeded" once done, else nullopt.
  std::optional<Error> err() const;

  // Owner of a cancellation callback. Its destructor unregisters the callback and, if
  // the callback is running on another thread, waits for it to return, so whatever
  // the callback touches may be destroyed right after the Registration.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

    struct State;  // internal

   private:
    friend class Context;
    Registration(std::shared_ptr<State> state, unsigned long id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };

  // Runs fn once when the context is cancelled (at once, on this thread, if it already
  // is). fn must not block for long and must not call back into this Context's
  // registration methods.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  // Sleeps for d, or less when the context is cancelled or its deadline passes.
  // Returns true when the whole duration elapsed.
  bool sleepFor(Clock::duration d) const;

  struct State;  // internal

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Type of the error returned when an operation ends because its context was cancelled
// or its deadline passed; callers test for it with Error::as<ContextError>().
class ContextError final : public ErrorNode {
 public:
  explicit ContextError(bool deadline) : deadline_(deadline) {}
  std::string text() const override { return deadline_ ? "context deadline exceeded" : "context canceled"; }
  bool deadlineExceeded() const { return deadline_; }

 private:
  bool deadline_;
};

}  // namespace travik::base
