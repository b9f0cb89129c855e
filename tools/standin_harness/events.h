// The stand-in harness's event bus: formats harness events as server-sent events and
// hands them to every client of GET /global/event.
//
// Framings (what a scenario turn may ask for; "payload" is what real servers send):
//   payload      data: {"payload":{"type":T,"properties":P},"directory":D,"project":J}
//   plain        data: {"type":T,"properties":P}
//   event-lines  event: T \n data: {"type":T,"properties":P}
// each followed by a blank line.
//
// Each client has a queue of its own: publish() only appends to the queues and never
// waits for a socket, and serve() drains its client's queue on the handler's thread,
// flushing after every batch it takes (one event unless events queue up meanwhile). A client starts with a
// server.connected event and gets a server.heartbeat event whenever it has been idle for the heartbeat
// interval.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_server.h"

namespace travik::tools {

enum class Framing { payload, plain, eventLines };

// "payload", "plain" or "event-lines"; nullopt for anything else.
std::optional<Framing> parseFraming(std::string_view name);

class EventHub {
 public:
  // directory and project fill the envelope of the payload framing.
  EventHub(std::chrono::milliseconds heartbeat, std::string directory, std::string project);

  // The bytes of one event, blank line included.
  std::string frame(Framing framing, std::string_view type, const boost::json::value& properties) const;

  // Queues `bytes` for every connected client; returns how many there are.
  std::size_t publish(const std::string& bytes);
  std::size_t subscribers() const;
  // The most events any client has queued and not yet taken for writing.
  std::size_t deepestQueue() const;

  // Serves one GET /global/event client until it goes away or close() is called.
  void serve(base::http::ServerRequest& request, base::http::ResponseWriter& writer);

  // Ends every serve() and makes later ones return at once (server shutdown).
  void close();

 private:
  struct Subscriber {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::string> queue;  // guarded by mu
    bool closed = false;            // guarded by mu
  };

  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  const std::chrono::milliseconds heartbeat_;
  const std::string directory_;
  const std::string project_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace travik::tools
