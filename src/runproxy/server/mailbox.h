// Mailbox: the one queue the run loop waits on. Every source of the loop (the harness's
// raw events and errors, the command queue's signals, the run context's end) posts a
// Mail here from its own thread; the loop takes them in arrival order, or waits until a
// deadline of its own (ticker, wall time).
//
// Threads: post from any thread; take and takeFor from the loop's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/replies/queue.h"

namespace travik::runproxy::server {

struct Mail {
  enum class Kind { rawEvents, eventsClosed, harnessError, errorsClosed, notify, action, cancelled };
  Kind kind = Kind::notify;
  uint64_t subscription = 0;  // for the four harness kinds
  std::vector<harnessruntime::RawEvent> raw;
  std::optional<base::Error> error;
  std::optional<replies::QueueItem> item;
};

class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;

  void post(Mail mail) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(mail));
    }
    cv_.notify_one();
  }

  // The oldest mail that `match` accepts (every mail without one), waiting until
  // `until`; nullopt when the time came first. Mails passed over stay queued, in order.
  std::optional<Mail> take(Clock::time_point until, const std::function<bool(const Mail&)>& match = nullptr) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!match || match(*it)) {
          Mail m = std::move(*it);
          queue_.erase(it);
          return m;
        }
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (!match || match(*it)) {
            Mail m = std::move(*it);
            queue_.erase(it);
            return m;
          }
        }
        return std::nullopt;
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Mail> queue_;  // guarded by mu_
};

}  // namespace travik::runproxy::server
