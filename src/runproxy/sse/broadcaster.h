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
// Frames published between BeginBatch and EndBatch (the run loop brackets each batch of
// raw events with them) go out in chunks of at most chunkFrames frames: each chunk is one
// shared buffer, offered to every subscriber as one queue entry that counts as its number
// of frames against the subscriber's bound. So the cost of a frame per subscriber (a
// lock, a queue entry, a wake-up of its writer) is paid once per chunk, and a subscriber
// that keeps up gets the chunk in one write. A chunk reaches the replay buffer and the
// subscribers together, when it is sent: a stream that starts in between gets its frames
// live, not in its replay as well.
//
// Threads: Publish, PublishDone and the batch calls from any thread (the run loop calls
// them in sequence order); handler() runs on the server's I/O strands. mu_ is held for
// the append and the fan-out only; the streams' own locks, taken inside it, never call
// back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net/http_server.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::sse {

struct BroadcasterOptions {
  std::chrono::milliseconds pingInterval = std::chrono::seconds(15);  // 0: no pings
  std::size_t maxBuffer = 500;
  std::size_t subscriberQueue = 64;
  // The most frames of a batch sent as one chunk (at most subscriberQueue).
  std::size_t chunkFrames = 16;
};

// The frame texts, exposed for tests and benchmarks.
std::string eventFrame(const harnessruntime::NormalizedEvent& event);
// The payload's JSON within an event's compact JSON (harnessruntime::encodeJSON's form),
// as eventFrame writes it; empty when `eventJSON` is not of that form.
std::string_view payloadOfEventJSON(std::string_view eventJSON);
inline constexpr std::string_view kDoneFrame = "event: done\ndata: {}\n\n";
inline constexpr std::string_view kPingFrame = "event: ping\ndata: {}\n\n";

class SSEBroadcaster {
 public:
  explicit SSEBroadcaster(std::string allowedOrigin, BroadcasterOptions options = {});
  ~SSEBroadcaster();  // stops the pinger; open streams end with the server
  SSEBroadcaster(const SSEBroadcaster&) = delete;
  SSEBroadcaster& operator=(const SSEBroadcaster&) = delete;

  void Publish(const harnessruntime::NormalizedEvent& event);
  // The same frame from its parts: `payloadJSON` is the compact JSON of the payload (as
  // eventFrame writes it), for a caller that has it already.
  void PublishFrame(int64_t seq, std::string_view kind, std::string_view payloadJSON);
  // Holds the frames published from here on until EndBatch (or a full chunk, or
  // PublishDone), to send them in chunks. Not nested.
  void BeginBatch();
  void EndBatch();
  // Sends the held frames now and goes on holding (before the caller waits on something).
  void SendHeld();
  // Marks the run as over: every subscriber gets the done frame and its stream ends,
  // and later subscribers get their replay and the done frame at once. Idempotent.
  void PublishDone();

  // The /stream handler, for Server::routeStream. The broadcaster must outlive the
  // server's handling of requests.
  void ServeHTTP(base::http::ServerRequest& req, base::http::StreamResponder& responder);
  base::http::StreamHandler handler();

  std::size_t subscriberCount() const;

 private:
  // A frame of the replay buffer: its bytes within a shared chunk of one or more frames.
  struct BufferedEvent {
    int64_t seq;
    base::http::ResponseStream::Buffer chunk;
    uint32_t offset;
    uint32_t length;
  };
  struct HeldFrame {
    int64_t seq;
    uint32_t offset;
    uint32_t length;
  };
  using StreamPtr = std::shared_ptr<base::http::ResponseStream>;

  // Offers a chunk of `frames` frames to every subscriber; ends the ones whose queue is
  // full. Holds mu_.
  void fanOutLocked(const base::http::ResponseStream::Buffer& chunk, std::size_t frames);
  // Sends the held frames as one chunk (replay buffer and subscribers). Holds mu_.
  void sendHeldLocked();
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
  bool batching_ = false;               // guarded by mu_
  std::string heldText_;                // guarded by mu_: the held frames' bytes
  std::vector<HeldFrame> held_;         // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::condition_variable stopCv_;
  std::thread pinger_;
};

}  // namespace travik::runproxy::sse
