// The HTTP server: HTTP/1.1 (optionally over TLS) on Asio I/O threads, with handlers
// running on worker threads of their own.
//
//   auto server = Server::create({.host = "127.0.0.1", .port = 0});
//   (*server)->route("/events", [](ServerRequest& req, ResponseWriter& w) { ... });
//   (*server)->start();
//   ...
//   (*server)->shutdown(5s);
//
// Handlers may block as long as they like (sleep, stream for minutes): each runs on a
// worker thread, never on an I/O thread. While a handler runs, the server keeps reading
// the connection, so a client that goes away is noticed at once: the request's Context
// is cancelled and clientGone() turns true; a failed write does the same.
//
// Routing is by exact path; an unknown path gets 404 with "404 page not found\n".
// Request bodies over maxBodyBytes get 413 without reaching a handler. Connections are
// kept alive between requests unless the client or the handler says otherwise.
//
// Threads: create, route, start and shutdown from one controlling thread (route and
// setFallback only before start). Handlers run on worker threads, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/headers.h"

namespace travik::base::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // percent-decoded
  std::string query;   // raw, without "?"
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "127.0.0.1:54321", "[::1]:54321"
  // Cancelled when the client goes away, when the handler has returned, or when the
  // server's shutdown grace period is over.
  Context context = Context::background();
};

// The handler's side of a response. Everything but clientGone() is for the handler's
// thread only. Bytes are buffered and sent when the buffer fills, on flush(), or when
// the handler returns; a response whose whole body fits the buffer gets a
// Content-Length, a longer one chunked encoding unless the handler set Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the first flush are not sent.
  virtual Headers& headers() = 0;
  // Sets the status (the first call wins); write() and flush() imply 200.
  virtual void writeHeader(int status) = 0;
  virtual Status write(std::string_view data) = 0;
  // Sends the status, the headers and buffered bytes now (server-sent events).
  virtual Status flush() = 0;
  // True once the client went away or a write failed. Any thread.
  virtual bool clientGone() const = 0;
  // Drops the connection without (the rest of) a response.
  virtual void abort() = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, see Server::port()
  std::size_t maxBodyBytes = 1 << 20;
  int ioThreads = 1;
  // Both set: HTTPS with this certificate chain and key (PEM files).
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

class Server {
 public:
  // Binds and listens; connections queue until start().
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();  // shuts down with no grace period if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(std::string path, Handler handler);
  // Handles the requests whose path has no route, instead of the 404 answer.
  void setFallback(Handler handler);
  std::uint16_t port() const;

  // Starts the I/O threads; returns at once.
  Status start();
  // Stops accepting and closes idle connections, lets running handlers finish until
  // `grace` has passed, then closes every connection and cancels the handlers'
  // Contexts. Returns when every thread has been joined (so a handler that ignores its
  // Context delays it). Never call it from a handler.
  Status shutdown(std::chrono::milliseconds grace);

  struct Core;  // internal

 private:
  explicit Server(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace travik::base::http
