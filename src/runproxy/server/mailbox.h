// Mailbox: the one queue the run loop waits on. Every source of the loop (the harness's
// raw events and errors, posted by the adapter's reader through the sink; the command
// queue's wake-up; the checkpoint sender's answers; the run context's end) posts a Mail
// here from its own thread; the loop takes them in arrival order, or waits until a
// deadline of its own (ticker, wall time, a held interrupt).
//
// Raw harness events are bounded: postRaw waits while the mailbox holds `limit` of them,
// so a harness that streams faster than the loop records is held back (through the
// adapter's channel and the socket) instead of queueing the whole stream in memory.
//
// Threads: post, postRaw and wake from any thread; take from the loop's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/checkpoint/wire.h"

namespace travik::runproxy::server {

struct Mail {
  enum class Kind { rawEvents, harnessError, eventsClosed, queueChanged, checkpointAnswer, cancelled };
  Kind kind = Kind::queueChanged;
  std::vector<harnessruntime::RawEvent> raw;
  std::optional<base::Error> error;
  // checkpointAnswer: what the checkpoint was for (a FlushTrigger) and its answers.
  int trigger = 0;
  std::vector<checkpoint::CheckpointResponse> answers;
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

  // Posts a mail of raw events once fewer than `limit` raw events are queued; false,
  // without posting, once `ctx` is done (whoever cancels it must then call wake()).
  bool postRaw(Mail mail, std::size_t limit, const base::Context& ctx) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return rawQueued_ < limit || ctx.done(); });
      if (ctx.done()) return false;
      rawQueued_ += mail.raw.size();
      queue_.push_back(std::move(mail));
    }
    cv_.notify_one();
    return true;
  }
  // Wakes the postRaw calls that wait, to look at their contexts again.
  void wake() {
    std::lock_guard lock(mu_);
    room_.notify_all();
  }

  // The oldest mail that `match` accepts (every mail without one), waiting until
  // `until`; nullopt when the time came first. Mails passed over stay queued, in order.
  std::optional<Mail> take(Clock::time_point until, const std::function<bool(const Mail&)>& match = nullptr) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!match || match(*it)) return takeLocked(it);
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (!match || match(*it)) return takeLocked(it);
        }
        return std::nullopt;
      }
    }
  }

 private:
  Mail takeLocked(std::deque<Mail>::iterator it) {
    Mail m = std::move(*it);
    queue_.erase(it);
    if (!m.raw.empty()) {
      rawQueued_ -= m.raw.size();
      room_.notify_all();
    }
    return m;
  }

  std::mutex mu_;
  std::condition_variable cv_;    // with mu_: a mail was posted
  std::condition_variable room_;  // with mu_: raw events were taken, or a context ended
  std::deque<Mail> queue_;        // guarded by mu_
  std::size_t rawQueued_ = 0;     // raw events in queue_; guarded by mu_
};

}  // namespace travik::runproxy::server
