// Channel<T>: a bounded, closable queue between threads, in the manner of a buffered Go
// channel.
//
// send() waits while the queue is full (back-pressure) until there is room, the channel
// is closed, or the Context ends; receive() waits until a value arrives or the channel is
// closed and drained. Values sent before close() are still received after it.
//
// Threads: every member may be called from any thread; any number of senders and
// receivers. Senders must not send after they closed the channel (send then fails).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace travik::base {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the value was not queued: the channel is closed or ctx ended first.
  // With wake false a waiting receiver is not woken for this value (it is still woken
  // before the sender blocks on a full channel): a producer that knows more values
  // follow at once sends them so and calls wake() after the last, saving a wake-up
  // per value.
  bool send(const Context& ctx, T value, bool wake = true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (queue_.size() < capacity_) {
        if (ctx.done()) return false;
        queue_.push_back(std::move(value));
        if (wake) wakeReceivers();
        return true;
      }
    }
    // The Context has no condition variable of its own: wake up on cancellation through
    // a registration, and bound the wait by its deadline. The registration is made
    // before the lock is taken and released after it (its callback takes the lock).
    Context::Registration onCancel = ctx.onCancel([this] {
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!closed_ && queue_.size() >= capacity_) {
      if (ctx.done()) return false;
      wakeReceivers();  // values sent without a wake-up must not stay unseen
      sendersWaiting_++;
      if (auto left = ctx.remaining()) {
        changed_.wait_for(lock, *left);
      } else {
        changed_.wait(lock);
      }
      sendersWaiting_--;
    }
    if (closed_ || ctx.done()) return false;
    queue_.push_back(std::move(value));
    if (wake) wakeReceivers();
    return true;
  }

  // The next value, or nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    receiversWaiting_++;
    changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
    receiversWaiting_--;
    return popLocked();
  }

  // Waits like receive(), then moves every queued value (up to `max`) to the end of
  // `out`, under one lock. Returns how many; 0 once the channel is closed and empty.
  std::size_t receiveAll(std::vector<T>& out, std::size_t max = SIZE_MAX) {
    std::unique_lock lock(mu_);
    receiversWaiting_++;
    changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
    receiversWaiting_--;
    std::size_t n = 0;
    while (n < max) {
      std::optional<T> v = popLocked();
      if (!v) break;
      out.push_back(std::move(*v));
      n++;
    }
    return n;
  }

  // Like receive(), but gives up after `timeout`; `timedOut` tells the two nullopts apart.
  std::optional<T> receiveFor(std::chrono::steady_clock::duration timeout, bool* timedOut = nullptr) {
    std::unique_lock lock(mu_);
    receiversWaiting_++;
    const bool ready = changed_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_; });
    receiversWaiting_--;
    if (timedOut) *timedOut = !ready;
    return popLocked();
  }

  // A value if one is queued now, without waiting.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Wakes receivers waiting for values sent with wake false.
  void wake() {
    std::lock_guard lock(mu_);
    wakeReceivers();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    // Only a sender blocked on a full queue needs waking, and only once half the room
    // is free again: it then refills in one go instead of being woken (a system call
    // on both sides) for every value taken.
    if (sendersWaiting_ > 0 && queue_.size() <= capacity_ / 2) changed_.notify_all();
    return v;
  }

  void wakeReceivers() {
    if (receiversWaiting_ > 0) changed_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // guarded by mu_
  // A fixed ring of `capacity_` slots: a busy stream allocates nothing per value here.
  class Ring {
   public:
    explicit Ring(std::size_t capacity) : slots_(capacity) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(T&& v) {
      slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
      count_++;
    }
    T& front() { return *slots_[head_]; }
    void pop_front() {
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
      count_--;
    }

   private:
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  Ring queue_{capacity_};
  bool closed_ = false;
  int sendersWaiting_ = 0;
  int receiversWaiting_ = 0;
};

}  // namespace travik::base
