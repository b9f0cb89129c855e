// SSEBroadcaster: the run's server-sent-event stream. Every recorded event becomes one
// frame, formatted once and shared (as one immutable buffer) by the replay buffer and
// every subscriber. A subscriber is an HTTP stream of the server (ResponseStream), so it
// costs no thread of its own.
//
// Frames:  event  "id: <seq>\nevent: <kind>\ndata: <compact payload JSON>\n\n"
//          done   "event: done\ndata: {}\n\n"
//          ping   "event: ping\ndata: {}\n\n"
//
// Publishing only appends the frame to the held frames and wakes the broadcaster's
// sender thread, so the run loop never waits for a subscriber. The sender waits up to
// gatherFor for a chunk to fill, then takes every held frame at once in chunks of at
// most chunkFrames frames (one shared buffer each), puts them in the replay buffer and
// offers them to every subscriber, all of a round's chunks in one write each. The more
// frames arrive while it is busy, the more go out per write: a subscriber's cost is paid
// per round, not per frame. A stream that starts sends the held frames on first, so its
// replay holds every frame published before it joined and it gets each later one live.
//
// A subscriber may have at most 64 frames queued and not yet taken by its socket (a
// chunk counts as its number of frames). When a frame finds that queue full, the
// subscriber gets the frames that fit, its stream writes what it holds and then ends
// without a done frame: the browser reconnects with Last-Event-ID and gets the missed
// frames, instead of living on with a silent gap. Idle subscribers get a ping every
// pingInterval.
//
// Replay from any point: a subscriber whose position is older than the oldest buffered
// frame gets the frames before it from the run's record (setReplay), read and sent in
// pieces by the broadcaster's replay thread: a piece is read only once the stream has
// written most of the one before, so a late subscriber of a long run holds one bounded
// queue of it in memory at a time. It joins the live subscribers once it has caught up
// with the buffer. A position that cannot be had (no record, or a record with a hole)
// gets an explicit gap frame naming the first and last missing seq before the stream goes
// on, never a silent hole:
//          gap    "id: <last missing>\nevent: gap\ndata: {\"firstSeq\":F,\"lastSeq\":L}\n\n"
//
// Threads: Publish, SendHeld and PublishDone from any thread (the run loop calls them in
// sequence order); handler() runs on the server's I/O strands. mu_ guards the held
// frames, the replay buffer and the subscriber set, and is held for appends and
// snapshots only; fanMu_ makes one fan-out at a time, so every stream gets its chunks in
// order. The streams' own locks, taken inside either, never call back.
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
#include "runproxy/sse/replay.h"

namespace travik::runproxy::sse {

struct BroadcasterOptions {
  std::chrono::milliseconds pingInterval = std::chrono::seconds(15);  // 0: no pings
  std::size_t maxBuffer = 500;
  std::size_t subscriberQueue = 64;
  // The most frames sent as one chunk (at most subscriberQueue).
  std::size_t chunkFrames = 32;
  // How long the sender waits for a chunk to fill once it has fewer frames than that (0:
  // it sends what it has at once).
  std::chrono::microseconds gatherFor{250};
  // A replay from the record reads its next piece (about replayPiece bytes of frames)
  // once its stream has fewer than replayPiece bytes waiting.
  std::size_t replayPiece = 256 * 1024;
};

// The frame texts, exposed for tests and benchmarks.
std::string eventFrame(const harnessruntime::NormalizedEvent& event);
// The payload's JSON within an event's compact JSON (harnessruntime::encodeJSON's form),
// as eventFrame writes it; empty when `eventJSON` is not of that form.
std::string_view payloadOfEventJSON(std::string_view eventJSON);
// Appends the event frame of an event's compact JSON (encodeJSON's form); false, with
// nothing appended, when the text is not of that form.
bool appendFrameOfEventJSON(std::string& out, std::string_view eventJSON);
std::string gapFrame(int64_t firstSeq, int64_t lastSeq);
inline constexpr std::string_view kDoneFrame = "event: done\ndata: {}\n\n";
inline constexpr std::string_view kPingFrame = "event: ping\ndata: {}\n\n";

class SSEBroadcaster {
 public:
  explicit SSEBroadcaster(std::string allowedOrigin, BroadcasterOptions options = {});
  ~SSEBroadcaster();  // stops the sender; open streams end with the server
  SSEBroadcaster(const SSEBroadcaster&) = delete;
  SSEBroadcaster& operator=(const SSEBroadcaster&) = delete;

  void Publish(const harnessruntime::NormalizedEvent& event);
  // The same frame from its parts: `payloadJSON` is the compact JSON of the payload (as
  // eventFrame writes it), for a caller that has it already.
  void PublishFrame(int64_t seq, std::string_view kind, std::string_view payloadJSON);
  // Offers every frame published so far to the subscribers before it returns, on the
  // caller's thread (the sender thread does this on its own soon after any publish).
  void SendHeld();
  // Marks the run as over: every subscriber gets the done frame and its stream ends,
  // and later subscribers get their replay and the done frame at once. Idempotent.
  void PublishDone();
  // Where frames older than the buffer are read from (none: such a position gets a gap
  // frame). Set before the first subscriber comes.
  void setReplay(ReplayOpener opener);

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

  struct Chunk {
    base::http::ResponseStream::Buffer text;
    std::size_t frames;
    std::vector<uint32_t> ends;  // where each frame ends in text
  };
  using Target = std::pair<uint64_t, StreamPtr>;

  std::size_t chunkLimit() const;
  // Moves the held frames into chunks and the replay buffer. Holds mu_.
  void takeHeldLocked(std::vector<Chunk>& out);
  // Offers the chunks, in order, to each target; a target whose queue is full gets the
  // frames that fit and is ended, and its id goes to `gone`. Holds fanMu_.
  void offer(const std::vector<Chunk>& chunks, const std::vector<Target>& targets,
             std::vector<uint64_t>& gone);
  // Takes the held frames and offers them to every subscriber. Holds fanMu_ and mu_.
  void sendHeldLocked();
  void senderLoop();
  // A subscriber catching up from the record before it joins subs_.
  struct Replay {
    StreamPtr stream;
    std::shared_ptr<uint64_t> id;  // the subscriber id its onClose removes
    std::unique_ptr<ReplayReader> reader;
    int64_t after;  // the last seq sent
  };
  // Sends the buffered frames after `after` (and the done frame once done) and adds the
  // stream to subs_. Holds fanMu_ and mu_.
  void joinLocked(StreamPtr stream, const std::shared_ptr<uint64_t>& id, int64_t after);
  // The seq of the oldest frame a new subscriber can still get from the buffer. Holds mu_.
  int64_t oldestBufferedLocked() const;
  // One round of a replay: it read a piece, waits for its stream to write the last one,
  // or is over (joined the live subscribers, or its client went away).
  enum class ReplayStep { read, waiting, over };
  ReplayStep replayStep(Replay& r);
  void replayLoop();
  const std::string allowedOrigin_;
  const BroadcasterOptions options_;
  const base::http::ResponseStream::Buffer doneFrame_;
  const base::http::ResponseStream::Buffer pingFrame_;

  std::mutex fanMu_;  // one fan-out at a time, taken before mu_
  mutable std::mutex mu_;
  std::map<uint64_t, StreamPtr> subs_;  // guarded by mu_
  std::deque<BufferedEvent> buf_;       // guarded by mu_, oldest first
  bool done_ = false;                   // guarded by mu_
  uint64_t nextID_ = 1;                 // guarded by mu_
  std::string heldText_;                // guarded by mu_: the held frames' bytes
  std::vector<HeldFrame> held_;         // guarded by mu_
  bool senderWaiting_ = false;          // guarded by mu_: the sender sleeps on wake_
  bool senderGathering_ = false;        // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  int64_t lastPublished_ = 0;           // guarded by mu_
  std::condition_variable wake_;
  std::thread sender_;

  std::mutex replayMu_;          // never held with fanMu_ or mu_
  ReplayOpener opener_;          // guarded by replayMu_
  std::vector<Replay> replays_;  // guarded by replayMu_
  bool replayStopping_ = false;  // guarded by replayMu_
  std::condition_variable replayWake_;
  std::thread replayer_;  // started with the first replay
};

}  // namespace travik::runproxy::sse
