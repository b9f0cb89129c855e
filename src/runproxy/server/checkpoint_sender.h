// CheckpointSender: the run's one thread that sends checkpoints, so that a slow platform
// never holds up the run loop. The loop asks for a checkpoint (request) and goes on; the
// sender sends them one at a time, in the order asked, each with the events pending
// when it starts (one batch: at most 100 events, under 1 MiB), and then one more while
// a full batch is pending. Every answer is posted back to the loop with what the
// checkpoint was asked for (its trigger), and the loop acts on a stop directive as that
// trigger says. Requests asked for while an equal one waits are the same checkpoint.
//
// Threads: request, idle waits and stop from the loop's thread; the flush function and
// the answer callback run on the sender's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runproxy/checkpoint/wire.h"

namespace travik::runproxy::server {

// Why a checkpoint is sent; the run loop's answer to a stop directive depends on it.
enum class FlushTrigger {
  tick,            // every 30 s while the agent works
  pending,         // 100 events pending
  prompt,          // a command's prompt was sent
  turnComplete,    // an interactive turn completed
  question,        // a question was registered
  replyDelivered,  // a question reply was delivered
  replyFailed,     // a native question reply failed
  queueChange,     // a status change made by a request
};

// One sent checkpoint: its answer, when the platform gave one.
struct FlushResult {
  std::optional<checkpoint::CheckpointResponse> answer;
  bool fullBatchLeft = false;  // a full batch is pending after it
};

class CheckpointSender {
 public:
  using Flush = std::function<FlushResult(const std::string& phase)>;
  using Answered =
      std::function<void(FlushTrigger trigger, std::vector<checkpoint::CheckpointResponse> answers)>;

  CheckpointSender(Flush flush, Answered answered);
  ~CheckpointSender();  // stop()
  CheckpointSender(const CheckpointSender&) = delete;
  CheckpointSender& operator=(const CheckpointSender&) = delete;

  base::Status start();
  void request(const std::string& phase, FlushTrigger trigger);
  // Whether a checkpoint of `trigger` waits or is under way.
  bool outstanding(FlushTrigger trigger) const;
  // Waits until nothing is sent or waits to be sent.
  void waitIdle();
  // Drops the requests not yet started, waits for the one under way, ends the thread.
  void stop();

 private:
  struct Request {
    std::string phase;
    FlushTrigger trigger;
  };
  void run();

  const Flush flush_;
  const Answered answered_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Request> queue_;             // guarded by mu_
  std::optional<FlushTrigger> inFlight_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
};

}  // namespace travik::runproxy::server
