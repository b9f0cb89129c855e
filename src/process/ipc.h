// The daemon's control socket: one JSON request and one JSON answer per connection on a
// Unix-domain stream socket at SocketPath() (<home>/.travik/run/travik-cli.sock).
//
//   client: {"action":"stop","name":"web"}\n         server: {"success":true}\n, then close
//
// The server runs on the HTTP server foundation's Unix-domain listener in its
// one-message mode (base/net/http_server.h, MessageProtocol): a client that connects and
// sends nothing holds no thread. `list` and the refusals are answered on the I/O thread
// (answerNow); start, stop and restart, which may wait, are handled on a worker thread.
// Every accepted connection gets one answer: a request over kMaxRequestBytes gets
// "request too large", and one that finds every worker busy "daemon busy; try again".
// Neither side sets a time-out.
//
// Threads: ServeIPC blocks its caller until the Context ends; handleConn may run on many
// threads at once (the manager locks inside); SendCommand from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "process/manager.h"

namespace travik::process {

struct IPCRequest {
  std::string Action;  // list, start, stop or restart
  std::string Name;    // left out when empty
};

struct IPCResponse {
  bool Success = false;
  std::string Error;                       // left out when empty
  std::optional<boost::json::value> Data;  // left out when absent
};

base::Result<std::string> SocketPath();

// The most a request may be; a longer one is answered "request too large".
inline constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;

// Serves the control socket for `manager` until ctx ends (then the listener is closed,
// the socket file deleted and no error returned). Whatever file is at the path is
// deleted first, so a second daemon takes the path over from a first one.
// `listening`, when given, is called once the socket accepts connections.
base::Status ServeIPC(const base::Context& ctx, Manager& manager,
                      const std::function<void()>& listening = {});

// The answer to one request's bytes (`complete` false when the peer stopped sending, or
// sent too much, before a whole JSON value): one JSON object and a line feed.
std::string handleConn(std::string_view request, bool complete, Manager& manager);
// The answers handleConn gives without waiting on anything but the manager's lock:
// `list` and the refusals (bad JSON, unknown action, no name); nullopt for the task
// actions.
std::optional<std::string> answerNow(std::string_view request, Manager& manager);

// Encodes one answer: {"success":...,"error":...,"data":...} and a line feed. `data` is
// compact JSON text written in record order, or empty for none.
std::string writeResp(bool success, std::string_view error, std::string_view data = {});

// The length of the first whole JSON value in `received` (with the whitespace around
// it); received.size() when the bytes cannot begin a JSON value; 0 while it is
// incomplete.
std::size_t jsonValueLength(std::string_view received);

// Sends one request to the daemon and reads its answer. Errors: "could not connect to
// daemon socket (%s): %w\nIs the daemon running?", "failed to send command: %w",
// "failed to read response: %w".
base::Result<IPCResponse> SendCommand(const std::string& action, const std::string& name);

}  // namespace travik::process
