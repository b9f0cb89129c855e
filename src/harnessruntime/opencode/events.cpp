// Events: the subscription to the harness server's global event stream, read by a thread
// of its own into a bounded channel.
#include <atomic>
#include <system_error>

#include "base/net/json_body.h"
#include "base/net/line_reader.h"
#include "base/net/url.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

using base::trimSpace;

constexpr std::size_t kEventBuffer = 64;
constexpr std::size_t kMaxLineBytes = 4 << 20;
// One event's data lines joined: as much as one line may hold. Without a bound, a
// stream of data lines that never ends its event would grow without limit.
constexpr std::size_t kMaxEventDataBytes = kMaxLineBytes;

bool isTerminalType(std::string_view type) {
  return type == "session.error" || type == "session.complete" || type == "session.turn.close";
}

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

}  // namespace

bool isTerminalEvent(std::string_view name, std::string_view data) {
  if (isTerminalType(name)) return true;
  // Every terminal type names a session event; most data does not, and is not parsed.
  if (data.find("session.") == std::string_view::npos) return false;
  auto parsed = base::json::parseStrict(data);
  if (!parsed.ok()) return false;
  return isTerminalType(stringMember(envelopeOf(*parsed), "type"));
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
}

struct Adapter::Subscription {
  explicit Subscription(const base::Context& parent) : ctx(base::Context::withCancel(parent)) {}
  base::Context ctx;  // the caller's context, also cancelled when the adapter goes away
  std::thread thread;
  std::atomic<bool> finished{false};
};

namespace {

// The reader's loop: lines to raw events until the stream ends, fails or a terminal
// event has been delivered. Returns the read failure to report, if any.
std::optional<base::Error> readEvents(const base::Context& ctx, base::http::BodyReader& body,
                                      base::Channel<RawEvent>& events, TurnEndTracker* turnEnd) {
  base::http::LineReader lines(body, kMaxLineBytes);
  std::string name;
  std::string data;
  bool haveData = false;
  bool unwoken = false;  // events queued without waking the subscriber
  for (;;) {
    // Events queued without a wake-up must be seen before the reader waits for the
    // network: the lines still buffered may not make another event (comments, a data
    // line whose blank line is yet to come).
    if (unwoken && !lines.lineBuffered()) {
      events.wake();
      unwoken = false;
    }
    auto line = lines.next();
    if (!line.ok()) {
      if (ctx.done()) return std::nullopt;  // the subscriber let go; nothing to report
      return line.error();
    }
    if (!line->has_value()) return std::nullopt;
    std::string& text = **line;
    if (text.empty()) {
      if (haveData) {
        RawEvent event{std::move(name), std::move(data)};
        // Most events (text deltas, tool parts) name no session event at all; only
        // those that do, in their data or their event line, are parsed here.
        const bool sessionEvent = event.Data.find("session.") != std::string::npos;
        bool terminal =
            isTerminalType(event.Type) || (sessionEvent && isTerminalEvent(event.Type, event.Data));
        if (!terminal && turnEnd != nullptr &&
            (event.Type == "session.status" || event.Type == "session.idle" ||
             (sessionEvent && (event.Data.find("session.status") != std::string::npos ||
                               event.Data.find("session.idle") != std::string::npos)))) {
          if (auto parsed = base::json::parseStrict(event.Data); parsed.ok()) {
            const boost::json::object* envelope = envelopeOf(*parsed);
            std::string_view type = stringMember(envelope, "type");
            if (type.empty()) type = event.Type;
            const boost::json::value* props = envelope ? envelope->if_contains("properties") : nullptr;
            terminal = turnEnd->observe(type, props && props->is_object() ? &props->get_object() : nullptr);
          }
        }
        // The subscriber is woken once for a run of events that were already buffered,
        // not for every event (see the top of the loop); a terminal event at once.
        if (!events.send(ctx, std::move(event), terminal)) return std::nullopt;
        if (terminal) return std::nullopt;
        unwoken = true;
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

}  // namespace

EventStream Adapter::Events(const base::Context& ctx, const SessionRef& ref) {
  reapFinishedReaders();
  EventStream stream{std::make_shared<base::Channel<RawEvent>>(kEventBuffer),
                     std::make_shared<base::Channel<base::Error>>(1)};
  auto fail = [&](base::Error error) {
    stream.errors->send(base::Context::background(), std::move(error));
    stream.errors->close();
    stream.events->close();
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
  std::optional<TurnEndTracker> turnEnd;
  if (harnessName == "opencode") {
    turnEnd = TurnEndTracker{ref.ID, false};
    beginTurnTracking(ref.ID);
  }
  try {
    subscription->thread =
        std::thread([subscription = subscription.get(), body = std::move(body), stream, turnEnd]() mutable {
          std::optional<base::Error> failure =
              readEvents(subscription->ctx, *body, *stream.events, turnEnd ? &*turnEnd : nullptr);
          body->close();
          body.reset();
          if (failure) stream.errors->send(base::Context::background(), std::move(*failure));
          stream.errors->close();
          stream.events->close();
          subscription->finished = true;
        });
  } catch (const std::system_error& e) {
    // Sandboxes often cap the number of processes. The lambda, and the body with it,
    // went with the failed construction: the connection is closed.
    return fail(base::Error("open event stream: start reader: " + base::errnoText(e.code().value())));
  }
  std::lock_guard lock(readersMu_);
  readers_.push_back(std::move(subscription));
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
