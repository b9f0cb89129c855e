#include "runproxy/sse/broadcaster.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/thread.h"
#include "runproxy/sse/cors.h"

namespace travik::runproxy::sse {
namespace {

void logRunProxy(const std::string& line) { base::logLine("run-proxy: " + line); }

base::http::ResponseStream::Buffer shared(std::string_view s) {
  return std::make_shared<const std::string>(s);
}

// The integer at the start of s (an optional sign, then digits); 0 when s does not
// start with one or it does not fit.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    const int d = s[i] - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (digits == 0) return 0;
  return negative ? -v : v;
}

// The last sequence the client has: Last-Event-ID when non-empty, else the first
// lastSeq query value when non-empty, else 0.
int64_t lastSeqOf(const base::http::ServerRequest& req) {
  const std::string header = req.headers.get("Last-Event-ID").value_or("");
  if (!header.empty()) return leadingInteger(header);
  auto params = boost::urls::parse_query(req.query);
  if (!params) return 0;
  for (const auto& param : *params) {
    const auto key = *param.key;
    if (std::string(key.begin(), key.end()) == "lastSeq") {
      const auto decoded = *param.value;
      const std::string value(decoded.begin(), decoded.end());
      return value.empty() ? 0 : leadingInteger(value);
    }
  }
  return 0;
}

}  // namespace

namespace {

void appendFrame(std::string& out, int64_t seq, std::string_view kind, std::string_view payloadJSON) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  out.append("id: ");
  out.append(digits, end);
  out.append("\nevent: ");
  out.append(kind);
  out.append("\ndata: ");
  out.append(payloadJSON);
  out.append("\n\n");
}

std::string payloadJSON(const harnessruntime::NormalizedEvent& event) {
  if (!event.Payload) return "null";
  base::json::Writer w;
  w.value(*event.Payload);
  return w.ok() ? w.take() : std::string("{}");
}

}  // namespace

// The event's JSON is {"seq":…,"kind":…,"payload":…,"createdAt":…}. Inside a JSON string
// a quote is always escaped, so the first `,"payload":` is the key, and the last
// `,"createdAt":` (whose value is a timestamp) ends the payload.
std::string_view payloadOfEventJSON(std::string_view json) {
  constexpr std::string_view kPayload = ",\"payload\":";
  constexpr std::string_view kCreatedAt = ",\"createdAt\":";
  const auto from = json.find(kPayload);
  const auto to = json.rfind(kCreatedAt);
  if (!json.starts_with("{\"seq\":") || from == std::string_view::npos || to == std::string_view::npos ||
      to <= from + kPayload.size())
    return {};
  return json.substr(from + kPayload.size(), to - from - kPayload.size());
}

bool appendFrameOfEventJSON(std::string& out, std::string_view json) {
  constexpr std::string_view kSeq = "{\"seq\":";
  constexpr std::string_view kKind = ",\"kind\":\"";
  const std::string_view payload = payloadOfEventJSON(json);
  if (payload.empty()) return false;
  int64_t seq = 0;
  const char* digits = json.data() + kSeq.size();
  const auto [end, ec] = std::from_chars(digits, json.data() + json.size(), seq);
  const std::string_view rest = json.substr(static_cast<std::size_t>(end - json.data()));
  if (ec != std::errc() || end == digits || !rest.starts_with(kKind)) return false;
  const std::size_t kindEnd = rest.find('"', kKind.size());
  if (kindEnd == std::string_view::npos) return false;
  std::string_view kind = rest.substr(kKind.size(), kindEnd - kKind.size());
  if (kind.find('\\') == std::string_view::npos) {
    appendFrame(out, seq, kind, payload);
    return true;
  }
  // A kind with escapes (never one of travik's own) is decoded the long way.
  auto event = harnessruntime::decodeNormalizedEvent(json);
  if (!event.ok()) return false;
  appendFrame(out, seq, event->Kind, payload);
  return true;
}

std::string gapFrame(int64_t firstSeq, int64_t lastSeq) {
  base::json::Writer w;
  w.beginObject();
  w.key("firstSeq");
  w.integer(firstSeq);
  w.key("lastSeq");
  w.integer(lastSeq);
  w.endObject();
  std::string frame;
  appendFrame(frame, lastSeq, "gap", w.view());
  return frame;
}

std::string eventFrame(const harnessruntime::NormalizedEvent& event) {
  std::string frame;
  appendFrame(frame, event.Seq, event.Kind, payloadJSON(event));
  return frame;
}

SSEBroadcaster::SSEBroadcaster(std::string allowedOrigin, BroadcasterOptions options)
    : allowedOrigin_(std::move(allowedOrigin)),
      options_(options),
      doneFrame_(shared(kDoneFrame)),
      pingFrame_(shared(kPingFrame)) {
  auto started = base::startThread(
      "the stream sender", [this] { senderLoop(); }, logRunProxy);
  if (!started.ok()) {
    logRunProxy("warning: " + started.error().text() +
                "; publishers send the frames themselves, without pings");
    return;
  }
  sender_ = std::move(*started);
}

SSEBroadcaster::~SSEBroadcaster() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  {
    std::lock_guard<std::mutex> lock(replayMu_);
    replayStopping_ = true;
  }
  replayWake_.notify_all();
  if (replayer_.joinable()) replayer_.join();
}

void SSEBroadcaster::setReplay(ReplayOpener opener) {
  std::lock_guard<std::mutex> lock(replayMu_);
  opener_ = std::move(opener);
}

void SSEBroadcaster::Publish(const harnessruntime::NormalizedEvent& event) {
  PublishFrame(event.Seq, event.Kind, payloadJSON(event));
}

void SSEBroadcaster::PublishFrame(int64_t seq, std::string_view kind, std::string_view payload) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t at = heldText_.size();
    appendFrame(heldText_, seq, kind, payload);
    held_.push_back({seq, static_cast<uint32_t>(at), static_cast<uint32_t>(heldText_.size() - at)});
    lastPublished_ = seq;
    if (senderWaiting_ || (senderGathering_ && held_.size() == chunkLimit())) {
      senderWaiting_ = false;  // one wake-up is enough: the sender takes every held frame
      senderGathering_ = false;
      wake_.notify_one();
    }
  }
  // Set only by the constructor.
  if (!sender_.joinable()) SendHeld();
}

std::size_t SSEBroadcaster::chunkLimit() const {
  return std::max<std::size_t>(
      1, std::min(options_.chunkFrames, std::max<std::size_t>(1, options_.subscriberQueue)));
}

void SSEBroadcaster::takeHeldLocked(std::vector<Chunk>& out) {
  const std::size_t used = heldText_.size();
  const std::size_t limit = chunkLimit();
  std::size_t first = 0;
  while (first < held_.size()) {
    const std::size_t count = std::min(limit, held_.size() - first);
    const std::size_t from = held_[first].offset;
    const HeldFrame& last = held_[first + count - 1];
    const std::size_t to = last.offset + last.length;
    Chunk chunk;
    chunk.frames = count;
    chunk.ends.reserve(count);
    if (first == 0 && count == held_.size()) {
      chunk.text = std::make_shared<const std::string>(std::move(heldText_));
    } else {
      chunk.text = std::make_shared<const std::string>(heldText_, from, to - from);
    }
    for (std::size_t i = first; i < first + count; ++i) {
      const uint32_t offset = static_cast<uint32_t>(held_[i].offset - from);
      buf_.push_back({held_[i].seq, chunk.text, offset, held_[i].length});
      chunk.ends.push_back(offset + held_[i].length);
    }
    out.push_back(std::move(chunk));
    first += count;
  }
  while (buf_.size() > options_.maxBuffer) buf_.pop_front();
  heldText_.clear();
  heldText_.reserve(std::clamp<std::size_t>(used, 4096, 64 * 1024));
  held_.clear();
}

void SSEBroadcaster::offer(const std::vector<Chunk>& chunks, const std::vector<Target>& targets,
                           std::vector<uint64_t>& gone) {
  using R = base::http::ResponseStream::SendResult;
  if (chunks.empty()) return;
  std::vector<base::http::ResponseStream::Piece> pieces;
  pieces.reserve(chunks.size());
  for (const Chunk& chunk : chunks) pieces.push_back({chunk.text, chunk.frames});
  for (const auto& [id, stream] : targets) {
    const auto [queued, next] = stream->send(std::span<const base::http::ResponseStream::Piece>(pieces));
    if (queued == pieces.size()) continue;
    if (next == R::full) {
      // The frames that still fit go out, the rest is missed on this connection: the
      // subscriber gets what it holds and reconnects for the rest.
      const Chunk& chunk = chunks[queued];
      const std::size_t room = std::min(stream->unitRoom(), chunk.frames);
      if (room > 0)
        (void)stream->send(std::make_shared<const std::string>(*chunk.text, 0, chunk.ends[room - 1]), room);
      stream->close();
    }
    // Full, or closed: the client went away and the close callback has not removed it yet.
    gone.push_back(id);
  }
}

void SSEBroadcaster::SendHeld() {
  std::lock_guard<std::mutex> fan(fanMu_);
  std::lock_guard<std::mutex> lock(mu_);
  sendHeldLocked();
}

void SSEBroadcaster::sendHeldLocked() {
  if (held_.empty()) return;
  std::vector<Chunk> chunks;
  std::vector<Target> targets(subs_.begin(), subs_.end());
  std::vector<uint64_t> gone;
  takeHeldLocked(chunks);
  offer(chunks, targets, gone);
  for (uint64_t id : gone) subs_.erase(id);
}

void SSEBroadcaster::PublishDone() {
  std::lock_guard<std::mutex> fan(fanMu_);
  std::lock_guard<std::mutex> lock(mu_);
  sendHeldLocked();
  for (auto& [id, stream] : subs_) {
    (void)stream->send(doneFrame_);
    stream->close();
  }
  subs_.clear();
  done_ = true;
}

void SSEBroadcaster::senderLoop() {
  using Clock = std::chrono::steady_clock;
  const bool pings = options_.pingInterval.count() > 0;
  Clock::time_point nextPing = Clock::now() + options_.pingInterval;
  std::vector<Chunk> chunks;
  std::vector<Target> targets;
  std::vector<uint64_t> gone;
  for (;;) {
    std::unique_lock<std::mutex> fan(fanMu_, std::defer_lock);
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stopping_ && held_.empty() && !(pings && Clock::now() >= nextPing)) {
        senderWaiting_ = true;
        if (pings) {
          wake_.wait_until(lock, nextPing);
        } else {
          wake_.wait(lock);
        }
        senderWaiting_ = false;
      }
      if (stopping_) return;
      // A few frames wait a moment for more, so that a burst goes out in full chunks
      // rather than a write per subscriber for every frame or two.
      if (!held_.empty() && held_.size() < chunkLimit() && options_.gatherFor.count() > 0) {
        senderGathering_ = true;
        wake_.wait_for(lock, options_.gatherFor,
                       [this] { return stopping_ || held_.size() >= chunkLimit(); });
        senderGathering_ = false;
        if (stopping_) return;
      }
    }
    fan.lock();
    bool ping = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      takeHeldLocked(chunks);
      if (pings && Clock::now() >= nextPing) {
        ping = true;
        nextPing = Clock::now() + options_.pingInterval;
      }
      if (!chunks.empty() || ping) targets.assign(subs_.begin(), subs_.end());
    }
    offer(chunks, targets, gone);
    if (ping) {
      // A subscriber with bytes still on their way is not idle and needs no ping; a ping
      // must not take the room of an event frame either.
      for (const auto& [id, stream] : targets) {
        if (stream->queuedBytes() == 0 &&
            stream->send(pingFrame_) == base::http::ResponseStream::SendResult::closed)
          gone.push_back(id);
      }
    }
    if (!gone.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      for (uint64_t id : gone) subs_.erase(id);
    }
    chunks.clear();
    targets.clear();
    gone.clear();
  }
}

void SSEBroadcaster::ServeHTTP(base::http::ServerRequest& req, base::http::StreamResponder& responder) {
  base::http::Headers& h = responder.headers();
  setCORSHeaders(h, req.headers, allowedOrigin_);
  if (req.method == "OPTIONS") {
    h.set("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Last-Event-ID");
    h.set("Access-Control-Max-Age", "600");
    responder.respond(204, "");
    return;
  }
  if (req.method != "GET") {
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    responder.respond(405, "method not allowed\n");
    return;
  }
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache, no-transform");
  h.set("X-Accel-Buffering", "no");
  h.set("Connection", "keep-alive");
  const int64_t lastSeq = lastSeqOf(req);

  base::http::StreamOptions streamOptions;
  streamOptions.maxQueuedBuffers = options_.subscriberQueue;
  streamOptions.maxQueuedBytes = std::numeric_limits<std::size_t>::max() / 2;  // frames bound it
  streamOptions.overflow = base::http::StreamOptions::OverflowPolicy::reportFull;
  auto id = std::make_shared<uint64_t>(0);
  streamOptions.onClose = [this, id] {
    std::lock_guard<std::mutex> lock(mu_);
    if (*id != 0) subs_.erase(*id);
  };
  StreamPtr stream = responder.startStream(200, std::move(streamOptions));
  if (!stream) return;

  // A position older than the buffer is caught up from the record first, on the
  // replay thread; the stream joins the live subscribers from there.
  const int64_t after = std::max<int64_t>(lastSeq, 0);
  bool older = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    older = after + 1 < oldestBufferedLocked();
  }
  if (older) {
    // Checked again by the replay thread, under mu_, before the stream joins.
    std::unique_lock<std::mutex> replay(replayMu_);
    std::unique_ptr<ReplayReader> reader = opener_ ? opener_() : nullptr;
    if (reader && !replayer_.joinable()) {
      auto started = base::startThread(
          "the replay thread", [this] { replayLoop(); }, logRunProxy);
      if (started.ok()) {
        replayer_ = std::move(*started);
      } else {
        logRunProxy("warning: " + started.error().text() + "; a gap frame stands for the older events");
      }
    }
    if (reader && replayer_.joinable()) {
      replays_.push_back(Replay{std::move(stream), id, std::move(reader), after});
      replay.unlock();
      replayWake_.notify_one();
      return;
    }
  }
  std::lock_guard<std::mutex> fan(fanMu_);
  std::lock_guard<std::mutex> lock(mu_);
  sendHeldLocked();
  const int64_t oldest = oldestBufferedLocked();
  if (after + 1 < oldest) (void)stream->send(shared(gapFrame(after + 1, oldest - 1)), 0);
  joinLocked(std::move(stream), id, std::max(after, oldest - 1));
}

int64_t SSEBroadcaster::oldestBufferedLocked() const {
  // Held frames are newer than every buffered one, and go to the buffer first.
  if (!buf_.empty()) return buf_.front().seq;
  if (!held_.empty()) return held_.front().seq;
  return lastPublished_ + 1;
}

void SSEBroadcaster::joinLocked(StreamPtr stream, const std::shared_ptr<uint64_t>& id, int64_t lastSeq) {
  // Held frames go out first (sendHeldLocked, by the caller), so that the replay buffer
  // holds every frame published before this stream joins and the stream gets each later
  // one live. The replay is not held to the live queue's bound (it counts as no frames),
  // and snapshot and subscription happen under one lock, so no frame is lost or repeated
  // between replay and live delivery. Whole chunks are shared as they are; only a chunk
  // the replay starts inside of is copied from there.
  const base::http::ResponseStream::Buffer* chunk = nullptr;
  std::size_t from = 0;
  std::size_t to = 0;
  auto sendRun = [&] {
    if (chunk == nullptr) return;
    if (from == 0 && to == (*chunk)->size()) {
      (void)stream->send(*chunk, 0);
    } else {
      (void)stream->send(std::make_shared<const std::string>((*chunk)->substr(from, to - from)), 0);
    }
  };
  for (const BufferedEvent& e : buf_) {
    if (e.seq <= lastSeq) continue;
    if (chunk != nullptr && chunk->get() == e.chunk.get() && to == e.offset) {
      to += e.length;
      continue;
    }
    sendRun();
    chunk = &e.chunk;
    from = e.offset;
    to = e.offset + e.length;
  }
  sendRun();
  if (done_) (void)stream->send(doneFrame_, 0);
  if (done_) {
    stream->close();
    return;
  }
  if (stream->closed()) return;
  *id = nextID_++;
  subs_.emplace(*id, std::move(stream));
}

SSEBroadcaster::ReplayStep SSEBroadcaster::replayStep(Replay& r) {
  if (r.stream->closed()) return ReplayStep::over;
  if (r.stream->queuedBytes() >= options_.replayPiece) return ReplayStep::waiting;  // still writing
  std::string piece;
  auto read = r.reader->appendFrames(r.after, options_.replayPiece, piece);
  const ReplayPiece got = read.ok() ? *read : ReplayPiece{r.after, 0};
  if (got.resumesAt > got.last + 1) {
    // A hole in the record: named, and the replay goes on after it.
    piece += gapFrame(got.last + 1, got.resumesAt - 1);
  }
  if (!piece.empty()) (void)r.stream->send(shared(piece), 0);
  const int64_t reached = got.resumesAt > got.last + 1 ? got.resumesAt - 1 : got.last;
  const bool progressed = reached > r.after;
  r.after = reached;
  std::lock_guard<std::mutex> fan(fanMu_);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t oldest = oldestBufferedLocked();
  if (r.after + 1 < oldest && progressed) return ReplayStep::read;  // more to read from the record
  sendHeldLocked();
  const int64_t first = oldestBufferedLocked();
  if (r.after + 1 < first) {
    // The record has nothing more, yet the buffer starts later: a hole, named.
    (void)r.stream->send(shared(gapFrame(r.after + 1, first - 1)), 0);
    r.after = first - 1;
  }
  joinLocked(std::move(r.stream), r.id, r.after);
  return ReplayStep::over;
}

void SSEBroadcaster::replayLoop() {
  std::unique_lock<std::mutex> lock(replayMu_);
  while (!replayStopping_) {
    if (replays_.empty()) {
      replayWake_.wait(lock);
      continue;
    }
    std::vector<Replay> work = std::move(replays_);
    replays_.clear();
    lock.unlock();
    std::vector<Replay> going;
    bool read = false;
    for (Replay& r : work) {
      const ReplayStep step = replayStep(r);
      if (step == ReplayStep::over) continue;
      read = read || step == ReplayStep::read;
      going.push_back(std::move(r));
    }
    lock.lock();
    for (Replay& r : going) replays_.push_back(std::move(r));
    // Streams that are all still writing their last piece are looked at again shortly.
    if (!read && !replays_.empty()) replayWake_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

base::http::StreamHandler SSEBroadcaster::handler() {
  return [this](base::http::ServerRequest& req, base::http::StreamResponder& responder) {
    ServeHTTP(req, responder);
  };
}

std::size_t SSEBroadcaster::subscriberCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

}  // namespace travik::runproxy::sse
