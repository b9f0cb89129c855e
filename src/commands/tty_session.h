// The terminal server's connections: one shell on one PTY per WebSocket, driven by the
// HTTP server's I/O threads.
//
// Every connection is a TTYSession whose state lives on its WebSocket's strand (an I/O
// thread of the HTTP server): the PTY master, the shell's exit and the timers are waited
// for there, next to the WebSocket's own callbacks, so output goes from the PTY to the
// socket without a thread switch. Nothing per connection owns a thread. Self-API calls
// (activity reports, close notifications) block with their retries, so they run on a
// small worker pool and post their completion back to the strand.
//
// The output pump keeps one PTY read in flight at most and does not read again until the
// WebSocket has written the last chunk: a slow browser makes the shell block on its own
// output, and a connection holds at most one chunk of output in memory.
//
// Threads: handleTTY is called on the HTTP server's I/O strands; quiesce and stop from the
// thread that runs the server.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/net/http_server.h"
#include "base/net/worker_pool.h"
#include "base/timefmt.h"
#include "client/client.h"
#include "commands/tty.h"

namespace travik::commands {

class TTYSession;

class TTYHub {
 public:
  TTYHub(client::Client* client, std::string projectPath, TTYOptions options);
  ~TTYHub();
  TTYHub(const TTYHub&) = delete;
  TTYHub& operator=(const TTYHub&) = delete;

  // The /pty route.
  void handleTTY(base::http::ServerRequest& request, base::http::UpgradeResponder& responder);
  // From now on connections that end are left alone, for stop() to drop, and the
  // Self-API calls under way (activity reports, close notifications, with their retry
  // waits) are abandoned: called before the HTTP server's shutdown, which ends every
  // WebSocket.
  void quiesce() {
    quiet_.store(true);
    root_.cancel();
  }
  bool quiet() const { return quiet_.load(); }
  // Ends every connection at once, without close notifications: their shells are
  // killed and reaped, their WebSockets dropped. Self-API calls under way are cancelled
  // (their Context is the hub's) and end at once.
  // Call after the HTTP server's shutdown (its I/O threads are gone) and before its
  // destruction.
  void stop();

  // --- for the sessions (on their strands)
  client::Client* client() const { return client_; }
  const std::string& projectPath() const { return projectPath_; }
  const TTYOptions& options() const { return options_; }
  const base::Context& context() const { return root_; }
  // Runs call on the worker pool, then done on `executor` (at once there when the pool
  // refuses the call).
  void callAPI(const boost::asio::any_io_executor& executor, std::function<void()> call,
               std::function<void()> done);
  void remove(const std::shared_ptr<TTYSession>& session);

 private:
  bool originAllowed(const base::http::ServerRequest& request) const;

  client::Client* client_;
  std::string projectPath_;
  TTYOptions options_;
  base::Context root_ = base::Context::withCancel(base::Context::background());
  base::net::WorkerPool pool_;
  std::atomic<bool> quiet_{false};

  std::mutex mu_;
  std::set<std::shared_ptr<TTYSession>> sessions_;  // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
};

// The periodic activity report of one connection: one report at once, then one per
// interval (the first an interval after the start) carrying the tick's local time. A
// report that is slow delays the next one; ticks that fall due meanwhile are dropped
// but the first. stop() ends it; a report under way still completes.
class TTYHeartbeat : public std::enable_shared_from_this<TTYHeartbeat> {
 public:
  TTYHeartbeat(TTYHub& hub, const boost::asio::any_io_executor& executor);
  void stop();

 private:
  friend std::shared_ptr<TTYHeartbeat> ttyHeartbeatLoop(TTYHub& hub,
                                                        const boost::asio::any_io_executor& executor);
  void report(std::optional<base::Timestamp> at);
  void schedule();

  TTYHub& hub_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point nextTick_;
  bool inFlight_ = false;
  bool stopped_ = false;
  std::optional<base::Timestamp> pendingTick_;  // a tick that fell due during a report
};

// Starts the heartbeat of a connection on its strand (call it there).
std::shared_ptr<TTYHeartbeat> ttyHeartbeatLoop(TTYHub& hub, const boost::asio::any_io_executor& executor);

}  // namespace travik::commands
