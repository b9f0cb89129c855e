// WorkerPool: threads for blocking work (HTTP handlers) that grows on demand.
//
// submit() never waits: a task goes to an idle worker, or a new thread is started for
// it, so a handler streaming for minutes never holds up another request. Workers idle
// for a while exit; join() runs what was submitted to completion and joins them all.
//
// Threads: submit from any thread; join from one thread, after the last submit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace travik::base::net {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();  // join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  void join();

 private:
  void work();
  void reapLocked();

  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;       // guarded by mu_
  int idle_ = 0;                                   // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread::id> exited_;            // guarded by mu_: to be joined
};

}  // namespace travik::base::net
