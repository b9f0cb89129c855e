/*
 * Runs checkpoint flushes on a thread of its own, fed by a queue of requests. request() adds an
 * entry and signals; run() takes the oldest, flushes without the lock, hands over the answers and
 * only then clears inFlight_. One condition variable serves both sides: it wakes the sender for
 * work or stopping, and waitIdle() when a request is done.
 */
#include "runproxy/server/checkpoint_sender.h"

#include <system_error>

#include "base/log.h"
#include "base/thread.h"

namespace travik::runproxy::server {
namespace {

void logRunProxy(const std::string& line) { base::logLine("run-proxy: " + line); }

}  // namespace

CheckpointSender::CheckpointSender(Flush flush, Answered answered)
    : flush_(std::move(flush)), answered_(std::move(answered)) {}

CheckpointSender::~CheckpointSender() { stop(); }

base::Status CheckpointSender::start() {
  TRAVIK_TRY_ASSIGN(thread_, base::startThread(
                                 "the checkpoint sender", [this] { run(); }, logRunProxy));
  return base::okStatus();
}

void CheckpointSender::request(const std::string& phase, FlushTrigger trigger) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (const Request& r : queue_) {
      // Only waiting requests are compared. One equal to the flush under way is queued, since that
      // flush may have begun before the newest events.
      if (r.phase == phase && r.trigger == trigger) return;
    }
    queue_.push_back(Request{phase, trigger});
  }
  changed_.notify_all();
}

bool CheckpointSender::outstanding(FlushTrigger trigger) const {
  std::lock_guard lock(mu_);
  if (inFlight_ == trigger) return true;
  for (const Request& r : queue_) {
    if (r.trigger == trigger) return true;
  }
  return false;
}

void CheckpointSender::waitIdle() {
  std::unique_lock lock(mu_);
  // Without a running thread nothing would empty the queue, so before start() or after stop() this
  // returns at once.
  changed_.wait(lock, [&] { return (queue_.empty() && !inFlight_) || !thread_.joinable(); });
}

void CheckpointSender::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Joined outside the lock, which run() needs to finish. A second call finds nothing to join, so
  // the destructor may follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void CheckpointSender::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = r.trigger;
    lock.unlock();
    std::vector<checkpoint::CheckpointResponse> answers;
    // A flush that throws ends this request, not the sender: waitIdle() still returns.
    try {
      for (;;) {
        FlushResult result = flush_(r.phase);
        if (result.answer) answers.push_back(std::move(*result.answer));
        // A backlog of full batches goes on at once, unless the run is ending.
        if (!result.answer || !result.fullBatchLeft) break;
        std::lock_guard check(mu_);
        if (stopping_) break;
      }
    } catch (...) {
      logRunProxy("checkpoint flush (" + r.phase +
                  ") ended by an exception: " + base::currentExceptionText());
    }
    // Called even with no answers or after an exception, with those gathered so far. As inFlight_
    // is still set, waitIdle() cannot return before this callback has.
    answered_(r.trigger, std::move(answers));
    lock.lock();
    inFlight_.reset();
    changed_.notify_all();
  }
}

}  // namespace travik::runproxy::server
