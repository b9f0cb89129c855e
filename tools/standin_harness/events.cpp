/*
 * Turns harness events into server-sent event bytes and fans them out to connected clients.
 * publish() appends the bytes to each subscriber's queue and wakes its serve() loop, which does
 * the writing on its own thread, so a slow client delays no other. Where both locks are needed,
 * the hub's mu_ is taken before a subscriber's mu; keep that order to avoid deadlock.
 */
#include "events.h"

#include <algorithm>

#include "base/json.h"

namespace travik::tools {

std::optional<Framing> parseFraming(std::string_view name) {
  if (name == "payload") return Framing::payload;
  if (name == "plain") return Framing::plain;
  if (name == "event-lines") return Framing::eventLines;
  return std::nullopt;
}

EventHub::EventHub(std::chrono::milliseconds heartbeat, std::string directory, std::string project)
    : heartbeat_(heartbeat), directory_(std::move(directory)), project_(std::move(project)) {}

std::string EventHub::frame(Framing framing, std::string_view type,
                            const boost::json::value& properties) const {
  base::json::Writer w;
  w.beginObject();
  // Only this framing wraps the event, and directory and project then go beside the inner object,
  // not inside it. The same condition must guard the opening and the closing half.
  if (framing == Framing::payload) {
    w.key("payload");
    w.beginObject();
  }
  w.key("type");
  w.string(type);
  w.key("properties");
  w.value(properties);
  if (framing == Framing::payload) {
    w.endObject();
    w.key("directory");
    w.string(directory_);
    w.key("project");
    w.string(project_);
  }
  w.endObject();
  std::string out;
  if (framing == Framing::eventLines) {
    out += "event: ";
    out += type;
    out += "\n";
  }
  out += "data: ";
  out += w.view();
  out += "\n\n";
  return out;
}

// Sends the bytes as they are, so they must already be framed. Queues have no size limit here;
// deepestQueue() shows how far a client lags.
std::size_t EventHub::publish(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& subscriber : subscribers_) {
    std::lock_guard<std::mutex> inner(subscriber->mu);
    subscriber->queue.push_back(bytes);
    subscriber->wake.notify_one();
  }
  return subscribers_.size();
}

std::size_t EventHub::subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

std::size_t EventHub::deepestQueue() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t deepest = 0;
  for (const auto& subscriber : subscribers_) {
    std::lock_guard<std::mutex> inner(subscriber->mu);
    deepest = std::max(deepest, subscriber->queue.size());
  }
  return deepest;
}

void EventHub::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the same lock that guards the list, so a client in serve() is either already listed
  // and flagged below, or sees closed_ and gets a 503.
  closed_ = true;
  for (const auto& subscriber : subscribers_) {
    std::lock_guard<std::mutex> inner(subscriber->mu);
    subscriber->closed = true;
    subscriber->wake.notify_one();
  }
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

void EventHub::serve(base::http::ServerRequest& request, base::http::ResponseWriter& writer) {
  // Shared between the hub's list, the cancel callback and this call, so whichever lets go last
  // frees it.
  auto subscriber = std::make_shared<Subscriber>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      writer.writeHeader(503);
      return;
    }
    // Joins the list before the greeting is written, so events published in between wait in the
    // queue and follow server.connected.
    subscribers_.push_back(subscriber);
  }
  // The request's Context is cancelled as soon as the client goes away.
  auto registration = request.context.onCancel([subscriber] {
    std::lock_guard<std::mutex> lock(subscriber->mu);
    subscriber->closed = true;
    subscriber->wake.notify_one();
  });

  writer.headers().set("Content-Type", "text/event-stream");
  writer.headers().set("Cache-Control", "no-cache");
  writer.writeHeader(200);
  bool alive = writer.write(frame(Framing::payload, "server.connected", boost::json::object{})).ok() &&
               writer.flush().ok();
  while (alive) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(subscriber->mu);
      // The predicate absorbs spurious wake-ups. A timeout leaves the queue empty, which is what
      // triggers the heartbeat below.
      subscriber->wake.wait_for(lock, heartbeat_,
                                [&] { return subscriber->closed || !subscriber->queue.empty(); });
      // Closing takes priority: events still queued are discarded.
      if (subscriber->closed) break;
      // Takes the whole queue at once so that the socket write happens without the lock and
      // publish() is not held up.
      batch.swap(subscriber->queue);
    }
    if (batch.empty()) batch.push_back(frame(Framing::payload, "server.heartbeat", boost::json::object{}));
    // One write for what queued up meanwhile: a fast turn costs a write per batch, not
    // per event, and the bytes on the wire are the same.
    std::string bytes;
    for (std::string& one : batch) bytes += one;
    alive = writer.write(bytes).ok() && writer.flush().ok();
    if (writer.clientGone()) alive = false;
  }
  registration.reset();
  unsubscribe(subscriber);
}

}  // namespace travik::tools
