#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace travik::base {

// Registrations live in the State of the context they were made on; they refer to it
// by a shared pointer so that a Registration may outlive every Context handle.
struct Context::Registration::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                                    // guarded by mu
  unsigned long nextId = 1;                                  // guarded by mu
  std::map<unsigned long, std::function<void()>> callbacks;  // guarded by mu
  unsigned long running = 0;                                 // guarded by mu
  std::thread::id runningThread;                             // guarded by mu
  bool callbacksDone = false;                                // guarded by mu; set once cancel ran them all
  std::thread::id cancellingThread;                          // guarded by mu
};

struct Context::State {
  std::shared_ptr<Context::Registration::State> reg = std::make_shared<Context::Registration::State>();
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // earliest of the chain, fixed at creation
  Registration parentLink;                    // cancels this state when the parent is cancelled
};

namespace {

void cancelState(const std::shared_ptr<Context::Registration::State>& reg) {
  std::vector<unsigned long> ids;
  {
    std::unique_lock<std::mutex> lock(reg->mu);
    if (reg->cancelled) {
      // A concurrent cancel returns only once every callback (and so every child) has run.
      if (reg->cancellingThread != std::this_thread::get_id()) {
        reg->cv.wait(lock, [&] { return reg->callbacksDone; });
      }
      return;
    }
    reg->cancelled = true;
    reg->cancellingThread = std::this_thread::get_id();
    for (auto& [id, fn] : reg->callbacks) ids.push_back(id);
    reg->cv.notify_all();
  }
  for (unsigned long id : ids) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(reg->mu);
      auto it = reg->callbacks.find(id);
      if (it == reg->callbacks.end()) continue;
      fn = std::move(it->second);
      reg->callbacks.erase(it);
      reg->running = id;
      reg->runningThread = std::this_thread::get_id();
    }
    fn();
    // The closure may own what a waiting Registration protects: destroy it before the
    // waiter is released.
    fn = nullptr;
    {
      std::lock_guard<std::mutex> lock(reg->mu);
      reg->running = 0;
      reg->cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(reg->mu);
  reg->callbacksDone = true;
  reg->cv.notify_all();
}

}  // namespace

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed after the lock is released: it may own contexts
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (auto it = state_->callbacks.find(id_); it != state_->callbacks.end()) {
      dropped = std::move(it->second);
      state_->callbacks.erase(it);
    }
    state_->cv.wait(
        lock, [&] { return state_->running != id_ || state_->runningThread == std::this_thread::get_id(); });
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::withCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  std::weak_ptr<Registration::State> weak = state->reg;
  state->parentLink = parent.onCancel([weak] {
    if (auto reg = weak.lock()) cancelState(reg);
  });
  return Context(state);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = withCancel(parent);
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { cancelState(state_->reg); }

bool Context::cancelled() const {
  std::lock_guard<std::mutex> lock(state_->reg->mu);
  return state_->reg->cancelled;
}

bool Context::done() const { return err().has_value(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::optional<Error> Context::err() const {
  if (cancelled()) return Error::make<ContextError>(false);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::make<ContextError>(true);
  return std::nullopt;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  auto& reg = state_->reg;
  {
    std::lock_guard<std::mutex> lock(reg->mu);
    if (!reg->cancelled) {
      unsigned long id = reg->nextId++;
      reg->callbacks.emplace(id, std::move(fn));
      return Registration(reg, id);
    }
  }
  fn();
  return Registration();
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    cut = true;
  }
  auto& reg = state_->reg;
  std::unique_lock<std::mutex> lock(reg->mu);
  bool cancelled = reg->cv.wait_until(lock, until, [&] { return reg->cancelled; });
  return !cancelled && !cut;
}

}  // namespace travik::base
