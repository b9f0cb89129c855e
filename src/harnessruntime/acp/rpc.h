// RpcConnection: JSON-RPC 2.0 over a child's standard input and output, one message per
// line, as agents of the Agent Client Protocol speak it.
//
// The connection owns the write end of the agent's standard input and the read end of
// its standard output. A reader thread (start()) reads lines of at most maxLineBytes
// and sorts each message: a response goes to the callback of the request with its id,
// a notification and a request of the agent go to the Handler. Anything else ends the
// connection: a line over the limit, a line that is not JSON, JSON that is not a
// JSON-RPC message, the end of the agent's output. Then Handler::onClosed is called
// once with the reason, every request still waiting fails with it, and later sends
// fail too. Blank lines are skipped.
//
// Writes are bounded (writeBound): an agent that stops reading its input does not hold
// the caller up for longer; the write fails and ends the connection (a line cut short
// would garble the next), without a call of onClosed.
//
// Threads: every member may be called from any thread. Callbacks and the Handler run on
// the reader thread, one at a time, in the order of the agent's lines; they must not
// call request() (which waits for the reader) but may call the sending members.
// close() (and the destructor) stops and joins the reader; call it from another thread
// than the reader's.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace travik::harnessruntime::acp {

// The JSON-RPC error codes the client answers with.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// The reason the connection ends with when the agent's output ends.
inline constexpr std::string_view kOutputEnded = "agent closed its output";

// An error response of the agent: its code and message ("<method>: <message> (code N)").
class RpcError final : public base::ErrorNode {
 public:
  RpcError(std::string method, int64_t code, std::string message)
      : method_(std::move(method)), code_(code), message_(std::move(message)) {}
  std::string text() const override;
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string method_;
  int64_t code_;
  std::string message_;
};

class RpcConnection {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // `line` is the message as the agent wrote it; `params` null when it had none, and
    // valid during the call only (copy it with a storage of your own to keep it).
    virtual void onNotification(std::string_view method, const boost::json::value& params,
                                const std::string& line) = 0;
    // The handler answers (respond / respondError) now or later.
    virtual void onRequest(const boost::json::value& id, std::string_view method,
                           const boost::json::value& params, const std::string& line) = 0;
    // Once, when the connection ends for any reason but close().
    virtual void onClosed(const base::Error& why) = 0;
    // Before the reader waits for the agent: every line that had arrived was handled
    // (a handler that batches hands its batch on here).
    virtual void onIdle() {}
  };

  struct Options {
    std::size_t maxLineBytes = std::size_t{4} << 20;
    std::chrono::milliseconds writeBound{10000};
  };

  // The answer to a request: its `result` member, or the error.
  using Callback = std::function<void(base::Result<boost::json::value>)>;

  RpcConnection(base::UniqueFd toAgent, base::UniqueFd fromAgent, Handler& handler, Options options);
  RpcConnection(base::UniqueFd toAgent, base::UniqueFd fromAgent, Handler& handler)
      : RpcConnection(std::move(toAgent), std::move(fromAgent), handler, Options{}) {}
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Starts the reader thread; call once.
  base::Status start();

  // Sends a request whose answer goes to `done`, on the reader thread. When the request
  // cannot be sent (the connection is over, the write fails) the error is returned and
  // `done` is not called.
  base::Status call(std::string_view method, boost::json::value params, Callback done);
  // Sends a request and waits for its answer, until ctx ends ("<method>: context ...").
  base::Result<boost::json::value> request(const base::Context& ctx, std::string_view method,
                                           boost::json::value params);
  base::Status notify(std::string_view method, boost::json::value params);
  base::Status respond(const boost::json::value& id, boost::json::value result);
  base::Status respondError(const boost::json::value& id, int code, std::string_view message);

  // Stops the reader and fails what waits with "connection closed"; idempotent.
  void close();
  // The reason the connection ended, once it has.
  std::optional<base::Error> closedReason() const;

 private:
  void readLoop();
  void dispatch(const std::string& line);
  void end(const base::Error& why, bool tellHandler);
  base::Status send(const boost::json::value& message);
  base::Status write(std::string_view bytes);
  void wakeReader();

  Handler& handler_;
  const Options options_;
  base::UniqueFd toAgent_;               // non-blocking; guarded by writeMu_
  base::UniqueFd fromAgent_;             // read by the reader thread only
  base::UniqueFd wakeRead_, wakeWrite_;  // close() wakes the reader through this pipe
  std::mutex writeMu_;
  std::thread reader_;

  mutable std::mutex mu_;
  int64_t nextID_ = 1;                                           // guarded by mu_
  std::map<int64_t, std::pair<std::string, Callback>> pending_;  // guarded by mu_
  std::optional<base::Error> closed_;                            // guarded by mu_
};

}  // namespace travik::harnessruntime::acp
