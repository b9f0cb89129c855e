// Events: the subscription to the harness server's global event stream, read by a thread
// of its own into a bounded channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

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

using base::trimSpace;

constexpr std::size_t kEventBuffer = 64;
constexpr std::size_t kMaxLineBytes = 4 << 20;
// One event's data lines joined: as much as one line may hold. Without a bound, a
// stream of data lines that never ends its event would grow without limit.
constexpr std::size_t kMaxEventDataBytes = kMaxLineBytes;
// How long a reader reads on after an error for the session's idle; the run's drain
// waits far less, and a reader whose subscriber never lets go stops here.
constexpr std::chrono::seconds kIdleWatchAfterError{5};
// How long Events() waits for the server's first event. The server sends one as soon as
// the subscription is in place (opencode and kilo: server.connected); a prompt sent
// before that can lose its first events, the assistant message's role among them. A
// server that sends nothing is followed anyway once this has passed.
constexpr std::chrono::seconds kFirstEventWait{2};

bool isTerminalType(std::string_view type) {
  return type == "session.error" || type == "session.complete" || type == "session.turn.close";
}

}  // namespace

// The event object of a data text: the object under "payload" when there is one.
const boost::json::object* envelopeOf(const boost::json::value& parsed) {
  const boost::json::object* object = parsed.if_object();
  if (object == nullptr) return nullptr;
  if (const boost::json::value* payload = object->if_contains("payload"); payload && payload->is_object()) {
    return &payload->get_object();
  }
  return object;
}

std::string_view stringMember(const boost::json::object* object, std::string_view key) {
  if (object == nullptr) return {};
  const boost::json::value* v = object->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

bool isTerminalEvent(std::string_view name, std::string_view data) {
  if (isTerminalType(name)) return true;
  // Every terminal type names a session event; most data does not, and is not parsed.
  if (data.find("session.") == std::string_view::npos) return false;
  auto parsed = base::json::parseStrict(data);
  if (!parsed.ok()) return false;
  return isTerminalType(stringMember(envelopeOf(*parsed), "type"));
}

std::string_view eventSessionID(const boost::json::object* properties) {
  if (properties == nullptr) return {};
  if (std::string_view id = stringMember(properties, "sessionID"); !id.empty()) return id;
  for (std::string_view key : {"info", "part"}) {
    const boost::json::value* inner = properties->if_contains(key);
    if (inner == nullptr || !inner->is_object()) continue;
    if (std::string_view id = stringMember(&inner->get_object(), "sessionID"); !id.empty()) return id;
  }
  return {};
}

bool TurnEndTracker::observe(std::string_view type, const boost::json::object* properties) {
  if (sessionID.empty() || stringMember(properties, "sessionID") != sessionID) return false;
  if (type == "session.status") {
    const boost::json::value* status = properties->if_contains("status");
    if (status != nullptr && status->is_object() && stringMember(&status->get_object(), "type") == "busy") {
      busySeen = true;
    }
    return false;
  }
  if (type == "session.idle" && busySeen) {
    busySeen = false;
    return true;
  }
  return false;
}

void Adapter::beginTurnTracking(const std::string& sessionID) {
  normalizeTurn_ = TurnEndTracker{sessionID, false};
  drivenSessionID_ = sessionID;
  turnText_.reset();
}

void Adapter::setTurnErrorWindow(std::chrono::milliseconds window) { errorWindow_ = window; }

// Set once the reader has seen its first event or stopped.
class FirstEventSignal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Adapter::Subscription {
  explicit Subscription(const base::Context& parent) : ctx(base::Context::withCancel(parent)) {}
  base::Context ctx;  // the caller's context, also cancelled when the adapter goes away
  std::thread thread;
  std::atomic<bool> finished{false};
  FirstEventSignal firstEvent;
};

namespace {

// Bounds a wait for the network: closes the body at `deadline` unless disarmed first,
// which makes a blocked read fail at once. One thread, for the lifetime of the wait.
class Watchdog {
 public:
  Watchdog(base::http::BodyReader& body, std::chrono::steady_clock::time_point deadline)
      : thread_([this, &body, deadline] {
          std::unique_lock lock(mu_);
          if (changed_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
          fired_ = true;
          lock.unlock();
          body.close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool disarmed_ = false;  // guarded by mu_
  bool fired_ = false;     // guarded by mu_
  std::thread thread_;     // last: it uses the members above
};

struct ReaderOptions {
  std::string sessionID;                   // the driven session; empty follows every session
  std::optional<TurnEndTracker> turnEnd;   // opencode: its turns end on an idle
  std::chrono::milliseconds errorWindow;   // read on after the closing idle for an error
  std::chrono::milliseconds idleWatch;     // read on after an error for the idle
  FirstEventSignal* firstEvent = nullptr;  // set at the first event
};

bool isStatusType(std::string_view type) { return type == "session.status" || type == "session.idle"; }

// What the reader makes of one raw event.
struct Seen {
  bool terminal = false;    // ends the subscription's events
  bool error = false;       // a session.error of the driven session (or of none named)
  bool closesTurn = false;  // opencode's closing idle
};

// One subscription's reader: lines to raw events until the stream ends, fails or the
// turn is over, following the driven session's status for the idle signal.
class Reader {
 public:
  Reader(const base::Context& ctx, base::http::BodyReader& body, const EventStream& stream,
         ReaderOptions options)
      : ctx_(ctx), body_(body), lines_(body, kMaxLineBytes), stream_(stream), options_(std::move(options)) {}

  // Returns the read failure to report, if any.
  std::optional<base::Error> run() {
    std::optional<RawEvent> held;  // opencode's closing idle, held back during the error window
    std::optional<Watchdog> window;
    std::string name;
    std::string data;
    bool haveData = false;
    bool unwoken = false;  // events queued without waking the subscriber
    for (;;) {
      // Events queued without a wake-up must be seen before the reader waits for the
      // network: the lines still buffered may not make another event (comments, a data
      // line whose blank line is yet to come).
      if (unwoken && !lines_.lineBuffered()) {
        stream_.events->wake();
        unwoken = false;
      }
      auto line = lines_.next();
      if (!line.ok()) {
        if (ctx_.done()) return std::nullopt;  // the subscriber let go; nothing to report
        if (window && window->fired()) {
          // The window passed without an error: the idle closes the turn.
          stream_.events->send(ctx_, std::move(*held));
          return std::nullopt;
        }
        return line.error();
      }
      if (!line->has_value()) {
        if (held) stream_.events->send(ctx_, std::move(*held));
        return std::nullopt;
      }
      std::string& text = **line;
      if (text.empty()) {
        if (haveData) {
          if (options_.firstEvent != nullptr) {
            options_.firstEvent->set();
            options_.firstEvent = nullptr;
          }
          RawEvent event{std::move(name), std::move(data)};
          const Seen seen = inspect(event);
          if (held) {
            // Inside the window after the closing idle: an error of the session ends the
            // turn as that error, any other end closes it as the idle does. Other events
            // come after the turn's end and are not delivered, as after any end.
            if (seen.error) {
              stream_.events->send(ctx_, std::move(event));
              return std::nullopt;
            }
            if (seen.terminal) {
              stream_.events->send(ctx_, std::move(*held));
              return std::nullopt;
            }
          } else if (seen.closesTurn) {
            held = std::move(event);
            try {
              window.emplace(body_, std::chrono::steady_clock::now() + options_.errorWindow);
            } catch (const std::system_error&) {
              // No thread for the window: close the turn now rather than wait unbounded.
              stream_.events->send(ctx_, std::move(*held));
              return std::nullopt;
            }
          } else {
            // The subscriber is woken once for a run of events that were already
            // buffered, not for every event (see the top of the loop); a terminal event
            // at once.
            if (!stream_.events->send(ctx_, std::move(event), seen.terminal)) return std::nullopt;
            if (seen.terminal) {
              if (seen.error) watchForIdle();
              return std::nullopt;
            }
            unwoken = true;
          }
        }
        name.clear();
        data.clear();
        haveData = false;
      } else if (text.starts_with("event:")) {
        name = trimSpace(std::string_view(text).substr(6));
      } else if (text.starts_with("data:")) {
        const std::string_view value = trimSpace(std::string_view(text).substr(5));
        if (haveData) {
          if (data.size() + 1 + value.size() > kMaxEventDataBytes) {
            return base::errorf("event data longer than the limit of %zu bytes", kMaxEventDataBytes);
          }
          data += '\n';
          data += value;
        } else {
          // The usual single data line: reuse the line's own buffer.
          const std::size_t offset = static_cast<std::size_t>(value.data() - text.data());
          const std::size_t length = value.size();
          text.resize(offset + length);
          text.erase(0, offset);
          data = std::move(text);
          haveData = true;
        }
      }
      // Anything else (comments, id:, retry:) carries nothing for us.
    }
  }

 private:
  // Most events (text deltas, tool parts) name no session event at all; only those that
  // do, in their data or their event line, are parsed here.
  Seen inspect(const RawEvent& event) {
    Seen seen;
    const bool named = isTerminalType(event.Type) || isStatusType(event.Type);
    if (!named && event.Data.find("session.") == std::string::npos) return seen;
    auto parsed = base::json::parseStrict(event.Data);
    if (!parsed.ok()) {
      // Nothing to read but the event line, which names no session.
      seen.terminal = isTerminalType(event.Type);
      seen.error = event.Type == "session.error";
      return seen;
    }
    const boost::json::object* envelope = envelopeOf(*parsed);
    std::string_view type = stringMember(envelope, "type");
    if (type.empty()) type = event.Type;
    const boost::json::value* p = envelope ? envelope->if_contains("properties") : nullptr;
    const boost::json::object* properties = p != nullptr ? p->if_object() : nullptr;
    const std::string_view session = eventSessionID(properties);
    if (!session.empty() && !options_.sessionID.empty() && session != options_.sessionID) return seen;

    seen.terminal = isTerminalType(event.Type) || isTerminalType(type);
    seen.error = seen.terminal && (type == "session.error" || event.Type == "session.error");
    if (seen.terminal) return seen;
    if (!session.empty()) noteStatus(type, properties);
    if (options_.turnEnd) seen.closesTurn = options_.turnEnd->observe(type, properties);
    return seen;
  }

  // Follows the driven session's status reports for the idle signal.
  void noteStatus(std::string_view type, const boost::json::object* properties) {
    if (type == "session.idle") {
      stream_.idle->report(true);
    } else if (type == "session.status") {
      const boost::json::value* status = properties->if_contains("status");
      const std::string_view kind =
          status != nullptr && status->is_object() ? stringMember(&status->get_object(), "type") : "";
      if (kind == "idle") {
        stream_.idle->report(true);
      } else if (!kind.empty()) {
        stream_.idle->report(false);
      }
    }
  }

  // After an error has ended the events: the subscriber has them all, and the reader
  // reads on, within its bound, only until the session reports idle.
  void watchForIdle() {
    stream_.errors->close();
    stream_.events->close();
    if (stream_.idle->idle()) return;
    std::optional<Watchdog> bound;
    try {
      bound.emplace(body_, std::chrono::steady_clock::now() + options_.idleWatch);
    } catch (const std::system_error&) {
      return;
    }
    std::string name;
    std::string data;
    for (;;) {
      auto line = lines_.next();
      if (!line.ok() || !line->has_value()) return;
      const std::string& text = **line;
      if (text.empty()) {
        if (!data.empty()) {
          inspect(RawEvent{std::move(name), std::move(data)});
          if (stream_.idle->idle()) return;
        }
        name.clear();
        data.clear();
      } else if (text.starts_with("event:")) {
        name = trimSpace(std::string_view(text).substr(6));
      } else if (text.starts_with("data:")) {
        if (data.size() > kMaxEventDataBytes) return;
        if (!data.empty()) data += '\n';
        data += trimSpace(std::string_view(text).substr(5));
      }
    }
  }

  const base::Context& ctx_;
  base::http::BodyReader& body_;
  base::http::LineReader lines_;
  const EventStream& stream_;
  ReaderOptions options_;
};

}  // namespace

EventStream Adapter::Events(const base::Context& ctx, const SessionRef& ref) {
  reapFinishedReaders();
  EventStream stream{std::make_shared<base::Channel<RawEvent>>(kEventBuffer),
                     std::make_shared<base::Channel<base::Error>>(1), std::make_shared<SessionIdleSignal>()};
  auto fail = [&](base::Error error) {
    stream.errors->send(base::Context::background(), std::move(error));
    stream.errors->close();
    stream.events->close();
    stream.idle->finish();
    return stream;
  };

  base::http::Request request;
  request.url = serverURL + "/global/event";
  request.headers.set("Accept", "text/event-stream");
  if (auto url = base::http::parseUrl(request.url); !url.ok()) return fail(url.error());

  auto subscription = std::make_shared<Subscription>(ctx);
  auto opened = httpClient->open(subscription->ctx, request);
  if (!opened.ok()) return fail(base::Error::wrap("open event stream", opened.error()));
  std::unique_ptr<base::http::BodyReader> body = std::move(*opened);
  if (body->status() >= 400) {
    // A read failure leaves what was read before it.
    std::string text;
    if (auto prefix = base::http::readPrefix(*body, kErrorBodyBytes + 1); prefix.ok())
      text = std::move(*prefix);
    body->close();
    return fail(base::errorf("event stream returned %d body=%s", body->status(),
                             truncateBytes(text, kErrorBodyBytes).c_str()));
  }

  // A new subscription is a new turn for Normalize as well as for the reader.
  ReaderOptions options{ref.ID, std::nullopt, errorWindow_, kIdleWatchAfterError, &subscription->firstEvent};
  if (harnessName == "opencode") options.turnEnd = TurnEndTracker{ref.ID, false};
  beginTurnTracking(ref.ID);
  auto started = base::startThread(
      "the event reader",
      [subscription = subscription.get(), body = std::move(body), stream,
       options = std::move(options)]() mutable {
        std::optional<base::Error> failure;
        // The streams are closed however the reader ends: their readers wait for that.
        try {
          failure = Reader(subscription->ctx, *body, stream, std::move(options)).run();
        } catch (...) {
          failure = base::Error("read event stream: " + base::currentExceptionText());
        }
        body->close();
        body.reset();
        if (failure) stream.errors->send(base::Context::background(), std::move(*failure));
        stream.errors->close();
        stream.events->close();
        stream.idle->finish();
        subscription->firstEvent.set();
        subscription->finished = true;
      },
      [](const std::string& line) { base::logLine("run-proxy: " + line); });
  // Sandboxes often cap the number of processes. The lambda, and the body with it, went
  // with the failed start: the connection is closed.
  if (!started.ok()) return fail(base::Error::wrap("open event stream", started.error()));
  subscription->thread = std::move(*started);
  {
    std::lock_guard lock(readersMu_);
    readers_.push_back(subscription);
  }
  // The subscription is only sure to be in place at the server once its first event
  // has come: a prompt sent earlier could lose the turn's first events.
  subscription->firstEvent.waitUntil(std::chrono::steady_clock::now() + kFirstEventWait);
  return stream;
}

void Adapter::reapFinishedReaders() {
  std::list<std::shared_ptr<Subscription>> done;
  {
    std::lock_guard lock(readersMu_);
    for (auto it = readers_.begin(); it != readers_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : done) s->thread.join();
}

Adapter::~Adapter() {
  stopRunStream();
  std::list<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard lock(readersMu_);
    all.swap(readers_);
  }
  // Cancelling ends a blocked read or a send waiting for room; the readers then close
  // their channels and return.
  for (auto& s : all) s->ctx.cancel();
  for (auto& s : all) s->thread.join();
}

}  // namespace travik::harnessruntime::opencode
