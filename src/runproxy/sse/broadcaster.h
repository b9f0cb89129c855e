// SSEBroadcaster: the run's server-sent-event stream. Every recorded event becomes one
// frame, formatted once and shared (as one immutable buffer) by the replay buffer and
// every subscriber. A subscriber is an HTTP stream of the server (ResponseStream): its
// frames are written by the server's I/O threads, so a subscriber costs no thread and
// Publish never waits for one.
//
// Frames:  event  "id: <seq>\nevent: <kind>\ndata: <compact payload JSON>\n\n"
//          done   "event: done\ndata: {}\n\n"
//          ping   "event: ping\ndata: {}\n\n"
//
// A subscriber may have at most 64 frames queued and not yet written. When a frame
// finds that queue full, the subscriber's stream writes what it already holds and then
// ends without a done frame: the browser reconnects with Last-Event-ID and gets the
// missed frames from the replay buffer (the newest 500 frames), instead of living on
// with a silent gap. Idle subscribers get a ping every pingInterval.
//
// Threads: Publish and PublishDone from any thread (the run loop calls them in sequence
// order); handler() runs on the server's I/O strands. mu_ is held for the append and the
// fan-out only; the streams' own locks, taken inside it, never call back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/net/http_server.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::sse {

struct BroadcasterOptions {
  std::chrono::milliseconds pingInterval = std::chrono::seconds(15);  // 0: no pings
  std::size_t maxBuffer = 500;
  std::size_t subscriberQueue = 64;
};

// The frame texts, exposed for tests and benchmarks.
std::string eventFrame(const harnessruntime::NormalizedEvent& event);
inline constexpr std::string_view kDoneFrame = "event: done\ndata: {}\n\n";
inline constexpr std::string_view kPingFrame = "event: ping\ndata: {}\n\n";

class SSEBroadcaster {
 public:
  explicit SSEBroadcaster(std::string allowedOrigin, BroadcasterOptions options = {});
  ~SSEBroadcaster();  // stops the pinger; open streams end with the server
  SSEBroadcaster(const SSEBroadcaster&) = delete;
  SSEBroadcaster& operator=(const SSEBroadcaster&) = delete;

  void Publish(const harnessruntime::NormalizedEvent& event);
  // Marks the run as over: every subscriber gets the done frame and its stream ends,
  // and later subscribers get their replay and the done frame at once. Idempotent.
  void PublishDone();

  // The /stream handler, for Server::routeStream. The broadcaster must outlive the
  // server's handling of requests.
  void ServeHTTP(base::http::ServerRequest& req, base::http::StreamResponder& responder);
  base::http::StreamHandler handler();

  std::size_t subscriberCount() const;

 private:
  struct BufferedEvent {
    int64_t seq;
    base::http::ResponseStream::Buffer data;
  };
  using StreamPtr = std::shared_ptr<base::http::ResponseStream>;

  // Offers one frame to every subscriber; ends the ones whose queue is full. Holds mu_.
  void fanOutLocked(const base::http::ResponseStream::Buffer& frame);
  void pingLoop();

  const std::string allowedOrigin_;
  const BroadcasterOptions options_;
  const base::http::ResponseStream::Buffer doneFrame_;
  const base::http::ResponseStream::Buffer pingFrame_;

  mutable std::mutex mu_;
  std::map<uint64_t, StreamPtr> subs_;  // guarded by mu_
  std::deque<BufferedEvent> buf_;       // guarded by mu_, oldest first
  bool done_ = false;                   // guarded by mu_
  uint64_t nextID_ = 1;                 // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::condition_variable stopCv_;
  std::thread pinger_;
};

}  // namespace travik::runproxy::sse
