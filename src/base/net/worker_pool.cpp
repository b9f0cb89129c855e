#include "base/net/worker_pool.h"

#include <system_error>

#include "base/log.h"
#include "base/thread.h"

namespace travik::base::net {

WorkerPool::WorkerPool(int maxThreads, std::size_t maxQueued, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), maxQueued_(maxQueued), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::setLimits(int maxThreads, std::size_t maxQueued) {
  std::lock_guard<std::mutex> lock(mu_);
  maxThreads_ = maxThreads < 1 ? 1 : maxThreads;
  maxQueued_ = maxQueued;
}

void WorkerPool::setThreadFactory(ThreadFactory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  factory_ = std::move(factory);
}

void WorkerPool::reapLocked() {
  for (const std::thread::id& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // it has left work(); this returns at once
    threads_.erase(it);
  }
  exited_.clear();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  reapLocked();
  // Tasks already waiting are taken by idle workers first.
  if (idle_ > static_cast<int>(queue_.size())) {
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  if (static_cast<int>(threads_.size()) < maxThreads_) {
    auto started = startThread(
        "an HTTP worker", [this] { work(); }, factory_);
    if (started.ok()) {
      const std::thread::id id = started->get_id();
      threads_.emplace(id, std::move(*started));
      queue_.push_back(std::move(task));
      return true;
    }
    // No thread now (a process limit): a running worker may still take it later.
    if (threads_.empty()) return false;
  }
  if (queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(task));
  return true;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A task that throws is a bug; the worker survives it.
      try {
        task();
      } catch (...) {
        logLine("http: a worker task threw: " + currentExceptionText());
      }
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = cv_.wait_for(lock, idleExit_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  exited_.push_back(std::this_thread::get_id());
}

void WorkerPool::join() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Workers need mu_ to finish, so they are joined outside the lock; a repeated call finds an
    // empty map.
    threads.swap(threads_);
    exited_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

}  // namespace travik::base::net
