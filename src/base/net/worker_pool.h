// WorkerPool: a capped set of threads for blocking work (HTTP handlers).
//
// submit() never waits: a task goes to an idle worker, or a new thread is started for
// it while fewer than maxThreads run, or it waits in a queue of at most maxQueued tasks.
// When none of these is possible (the queue is full, or no thread can be created and
// none runs to take the task later) submit() refuses the task and returns false, so the
// caller can answer "busy" instead of leaving a connection stuck. Sandboxes commonly
// limit the number of processes, so a failure to create a thread is expected, not fatal.
// Workers idle for a while exit; join() runs what was submitted to completion and joins
// them all.
//
// Threads: submit from any thread; join from one thread, after the last submit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace travik::base::net {

class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads = 64, std::size_t maxQueued = 256,
                      std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();  // join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Before the first submit.
  void setLimits(int maxThreads, std::size_t maxQueued);
  [[nodiscard]] bool submit(std::function<void()> task);
  void join();

  // For tests: starts threads with this function instead of std::thread's constructor.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;
  void setThreadFactory(ThreadFactory factory);

 private:
  void work();
  void reapLocked();

  int maxThreads_;
  std::size_t maxQueued_;
  const std::chrono::milliseconds idleExit_;
  ThreadFactory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;         // guarded by mu_
  int idle_ = 0;                                    // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread::id> exited_;             // guarded by mu_: to be joined
};

}  // namespace travik::base::net
