#include "base/net/worker_pool.h"

namespace travik::base::net {

WorkerPool::WorkerPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::reapLocked() {
  for (const std::thread::id& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // it has left work(); this returns at once
    threads_.erase(it);
  }
  exited_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  queue_.push_back(std::move(task));
  if (idle_ >= static_cast<int>(queue_.size())) {
    cv_.notify_one();
    return;
  }
  std::thread t([this] { work(); });
  threads_.emplace(t.get_id(), std::move(t));
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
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
    threads.swap(threads_);
    exited_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

}  // namespace travik::base::net
