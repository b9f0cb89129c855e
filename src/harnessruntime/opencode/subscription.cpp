// Subscribe: the run's one subscription to the harness server's global event stream. A
// reader thread turns the stream's lines into raw events and posts them into the run's
// sink; when the server ends the stream, the reader opens it again.
//
// opencode ends a turn with a session.idle, and a broken instance reports its error only
// after that idle: the reader holds a driven session's session.idle back for a short
// window, so that an error of the session that follows reaches Normalize first. A helper
// thread (one per run) lets a held idle go when the window passes without an event.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/net/json_body.h"
#include "base/net/line_reader.h"
#include "base/net/url.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/thread.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

void logRunProxy(const std::string& line) { base::logLine("run-proxy: " + line); }

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLineBytes = 4 << 20;
constexpr std::size_t kMaxBatch = 256;
// How long Subscribe waits for the server's first event (server.connected on opencode
// and kilo), after which the subscription is in place at the server.
constexpr std::chrono::seconds kFirstEventWait{2};
// Waits before the attempts to open a stream the server ended (then the run is told).
constexpr std::chrono::milliseconds kReopenWaits[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(1000)};

// The harness type of a raw event and whether it is about `session` (or names none),
// parsed only for events that name a session event at all.
struct Classified {
  std::string type;
  bool driven = false;
};
Classified classify(const RawEvent& event, const std::string& session) {
  Classified c;
  const bool named = event.Type.starts_with("session.");
  if (!named && event.Data.find("\"session.") == std::string::npos) return c;
  c.type = event.Type;
  auto parsed = base::json::parseStrict(event.Data);
  if (!parsed.ok()) {
    c.driven = true;
    return c;
  }
  const boost::json::object* envelope = envelopeOf(*parsed);
  if (std::string_view t = stringMember(envelope, "type"); !t.empty()) c.type = std::string(t);
  const boost::json::value* p = envelope ? envelope->if_contains("properties") : nullptr;
  const std::string_view id = eventSessionID(p != nullptr ? p->if_object() : nullptr);
  c.driven = id.empty() || session.empty() || id == session;
  return c;
}

}  // namespace

struct Adapter::RunStream {
  RunStream(const Adapter& adapter, const base::Context& parent, std::string session,
            std::shared_ptr<EventSink> sink, bool holdIdle, std::chrono::milliseconds window)
      : adapter(adapter),
        ctx(base::Context::withCancel(parent)),
        session(std::move(session)),
        sink(std::move(sink)),
        holdIdle(holdIdle),
        window(window) {}

  const Adapter& adapter;
  base::Context ctx;
  const std::string session;
  const std::shared_ptr<EventSink> sink;
  const bool holdIdle;
  const std::chrono::milliseconds window;
  std::thread reader;
  std::thread windowThread;

  std::mutex mu_;  // orders the sink's calls between the reader and the window thread
  std::condition_variable changed_;
  std::optional<RawEvent> held_;  // guarded by mu_
  Clock::time_point heldUntil_;   // guarded by mu_
  bool stopped_ = false;          // guarded by mu_ (the sink wants no more, or the end)
  bool firstEvent_ = false;       // guarded by mu_

  base::Result<std::unique_ptr<base::http::BodyReader>> open() {
    base::http::Request request;
    request.url = adapter.serverURL + "/global/event";
    request.headers.set("Accept", "text/event-stream");
    if (auto url = base::http::parseUrl(request.url); !url.ok()) return url.error();
    auto opened = adapter.httpClient->open(ctx, request);
    if (!opened.ok()) return base::Error::wrap("open event stream", opened.error());
    std::unique_ptr<base::http::BodyReader> body = std::move(*opened);
    if (body->status() >= 400) {
      std::string text;
      if (auto prefix = base::http::readPrefix(*body, kErrorBodyBytes + 1); prefix.ok())
        text = std::move(*prefix);
      body->close();
      return base::errorf("event stream returned %d body=%s", body->status(),
                          truncateBytes(text, kErrorBodyBytes).c_str());
    }
    return body;
  }

  // Under mu_: delivers `events` unless the sink already let go.
  bool deliverLocked(std::vector<RawEvent>& events) {
    if (stopped_ || events.empty()) return !stopped_;
    if (!sink->deliver(std::move(events))) stopped_ = true;
    events.clear();
    return !stopped_;
  }

  // Takes one raw event from the reader: holds a closing idle, lets a held one go
  // before the next event (after it when that event is the session's error).
  bool take(RawEvent event, std::vector<RawEvent>& batch) {
    std::unique_lock lock(mu_);
    if (!firstEvent_) {
      firstEvent_ = true;
      changed_.notify_all();
    }
    Classified c;
    if (holdIdle) c = classify(event, session);
    if (held_) {
      if (c.driven && c.type == "session.error") {
        batch.push_back(std::move(event));
        batch.push_back(std::move(*held_));
      } else {
        batch.push_back(std::move(*held_));
        batch.push_back(std::move(event));
      }
      held_.reset();
      return deliverLocked(batch);
    }
    if (c.driven && c.type == "session.idle") {
      if (!deliverLocked(batch)) return false;
      held_ = std::move(event);
      heldUntil_ = Clock::now() + window;
      changed_.notify_all();
      return true;
    }
    batch.push_back(std::move(event));
    return batch.size() < kMaxBatch || deliverLocked(batch);
  }

  bool flush(std::vector<RawEvent>& batch) {
    std::lock_guard lock(mu_);
    return deliverLocked(batch);
  }

  // Reads one opened stream to its end; the read failure to report, if any.
  std::optional<base::Error> readStream(base::http::BodyReader& body) {
    base::http::LineReader lines(body, kMaxLineBytes);
    std::vector<RawEvent> batch;
    std::string name;
    std::string data;
    bool haveData = false;
    for (;;) {
      // What was read is posted before the reader waits for the network again.
      if (!batch.empty() && !lines.lineBuffered() && !flush(batch)) return std::nullopt;
      auto line = lines.next();
      if (!line.ok()) {
        (void)flush(batch);
        return ctx.done() ? std::nullopt : std::optional<base::Error>(line.error());
      }
      if (!line->has_value()) {
        (void)flush(batch);
        return std::nullopt;
      }
      std::string& text = **line;
      if (text.empty()) {
        if (haveData) {
          if (!take(RawEvent{std::move(name), std::move(data)}, batch)) return std::nullopt;
        }
        name.clear();
        data.clear();
        haveData = false;
      } else if (text.starts_with("event:")) {
        name = base::trimSpace(std::string_view(text).substr(6));
      } else if (text.starts_with("data:")) {
        const std::string_view value = base::trimSpace(std::string_view(text).substr(5));
        if (haveData) {
          if (data.size() + 1 + value.size() > kMaxLineBytes) {
            return base::errorf("event data longer than the limit of %zu bytes", kMaxLineBytes);
          }
          data += '\n';
          data += value;
        } else {
          data = std::string(value);
          haveData = true;
        }
      }
    }
  }

  void run(std::unique_ptr<base::http::BodyReader> body) {
    std::optional<base::Error> failure;
    while (body) {
      try {
        failure = readStream(*body);
      } catch (...) {
        failure = base::Error("read event stream: " + base::currentExceptionText());
      }
      body->close();
      body.reset();
      if (failure || ctx.done() || wantsNoMore()) break;
      // The server ended the stream: open it again.
      for (auto wait : kReopenWaits) {
        if (!ctx.sleepFor(wait)) break;
        auto opened = open();
        if (opened.ok()) {
          body = std::move(*opened);
          failure.reset();
          break;
        }
        failure = opened.error();
      }
    }
    std::unique_lock lock(mu_);
    if (held_ && !stopped_) {
      std::vector<RawEvent> last{std::move(*held_)};
      held_.reset();
      (void)deliverLocked(last);
    }
    if (failure && !ctx.done() && !stopped_) sink->failed(std::move(*failure));
    stopped_ = true;
    firstEvent_ = true;
    changed_.notify_all();
    sink->closed();
  }

  bool wantsNoMore() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void runWindow() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || held_; });
      if (stopped_) return;
      if (changed_.wait_until(lock, heldUntil_, [&] { return stopped_ || !held_; })) continue;
      std::vector<RawEvent> idle{std::move(*held_)};
      held_.reset();
      (void)deliverLocked(idle);
    }
  }

  void waitFirstEvent() {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, Clock::now() + kFirstEventWait, [&] { return firstEvent_; });
  }

  void stop() {
    ctx.cancel();
    {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    }
    if (reader.joinable()) reader.join();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (windowThread.joinable()) windowThread.join();
  }
};

base::Status Adapter::Subscribe(const base::Context& ctx, const SessionRef& ref,
                                std::shared_ptr<EventSink> sink) {
  if (runStream_) return base::Error("event stream: already subscribed");
  beginTurnTracking(ref.ID);
  std::unique_ptr<RunStream, RunStreamStop> stream(
      new RunStream(*this, ctx, ref.ID, std::move(sink), harnessName == "opencode", errorWindow_));
  auto opened = stream->open();
  if (!opened.ok()) return opened.error();
  RunStream* s = stream.get();
  auto window = base::startThread(
      "the event window", [s] { s->runWindow(); }, logRunProxy);
  if (!window.ok()) return base::Error::wrap("open event stream", window.error());
  stream->windowThread = std::move(*window);
  auto reader = base::startThread(
      "the event reader", [s, body = std::move(*opened)]() mutable { s->run(std::move(body)); }, logRunProxy);
  if (!reader.ok()) return base::Error::wrap("open event stream", reader.error());
  stream->reader = std::move(*reader);
  stream->waitFirstEvent();
  runStream_ = std::move(stream);
  // The server's model list, once, before the first prompt: an abort that lands while a
  // fresh server still looks up its models leaves its instance broken.
  warmUp(ctx);
  return base::okStatus();
}

void Adapter::warmUp(const base::Context& ctx) {
  base::http::Request request;
  request.url = serverURL + "/config/providers";
  auto answer =
      exchange(*httpClient, base::Context::withTimeout(ctx, std::chrono::seconds(30)), request, false);
  if (!answer.ok()) {
    base::logLine("run-proxy: " + harnessName +
                  " model list before the first prompt failed: " + answer.error().text());
  } else if (answer->status >= 400) {
    base::logLine("run-proxy: " + harnessName + " model list before the first prompt returned " +
                  std::to_string(answer->status));
  }
}

void Adapter::RunStreamStop::operator()(RunStream* stream) const {
  stream->stop();
  delete stream;
}

void Adapter::stopRunStream() { runStream_.reset(); }

}  // namespace travik::harnessruntime::opencode
