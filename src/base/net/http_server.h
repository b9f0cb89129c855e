// The HTTP server: HTTP/1.1 (optionally over TLS, or on a Unix-domain socket) on a few
// Asio I/O threads, with three kinds of route:
//
//   auto server = Server::create({.host = "127.0.0.1", .port = 0});
//   (*server)->route("/command", handler);          // blocking handler on a worker thread
//   (*server)->routeStream("/stream", streamer);    // returns at once with a ResponseStream
//   (*server)->routeUpgrade("/pty", upgrader);      // takes the connection over (WebSocket)
//   (*server)->start();
//   ...
//   (*server)->shutdown(5s);
//
// Blocking handlers may block as long as they like: each runs on a thread of a capped
// worker pool, never on an I/O thread; when every worker is busy and the queue is full
// the request gets 503. While a handler runs, the server keeps reading the connection,
// so a client that goes away is noticed at once: the request's Context is cancelled and
// clientGone() turns true; a failed or stalled write does the same. A client that only
// half-closes after its request still gets its answer.
//
// Stream handlers run on the connection's I/O strand and must return at once. A stream
// costs no thread: its bytes are queued as shared, immutable buffers (one buffer per
// broadcast serves every subscriber) and written by the I/O threads.
//
// Routing is by exact path; an unknown path gets 404 with "404 page not found\n".
// Each route declares the most body bytes it takes (RouteOptions; routes that declare
// nothing take ServerOptions::maxBodyBytes): the limit is known from the request line,
// so an announced body over it gets 413 before a byte of it is read, and a chunked one
// as soon as it passes the limit. Connections are kept alive between requests unless the
// client or the handler says otherwise. Every connection has time-outs: the TLS
// handshake and a request's head must arrive within headerTimeout, its body within
// bodyTimeout (both in total, however the bytes trickle in), a keep-alive connection may
// idle for idleTimeout, and a write that makes no progress for writeStallTimeout drops
// the connection. At most maxConnections are open at once; a connection accepted beyond
// that is closed at once, and those open keep being served.
//
// Threads: create, route*, start and shutdown from one controlling thread (routes only
// before start). Handlers run on worker threads, several at once; stream and upgrade
// handlers on I/O threads. ResponseStream is safe to use from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// What a route declares when it is registered.
struct RouteOptions {
  // The most body bytes the route takes; unset: ServerOptions::maxBodyBytes.
  std::optional<std::size_t> maxBodyBytes;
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
  // Sends the status, the headers and buffered bytes now (server-sent events). From the
  // first flush on the response is a stream: the client's end of input then means it has
  // gone (before that, it only half-closed and the whole answer is still written).
  virtual Status flush() = 0;
  // True once the client went away or a write failed. Any thread.
  virtual bool clientGone() const = 0;
  // Drops the connection without (the rest of) a response.
  virtual void abort() = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

// The body of a streaming response, written by the server's I/O threads. Every member
// may be called from any thread and none blocks.
class ResponseStream {
 public:
  using Buffer = std::shared_ptr<const std::string>;
  enum class SendResult {
    queued,  // will be written
    full,    // not queued: the queue is at a limit (OverflowPolicy::reportFull)
    closed,  // not queued: the stream has ended (or was just closed for being too slow)
  };

  virtual ~ResponseStream() = default;
  // Queues one piece of the body. The buffer is shared, never copied or changed.
  SendResult send(Buffer data) { return send(std::move(data), 1); }
  SendResult send(std::string data) { return send(std::make_shared<const std::string>(std::move(data))); }
  // The same for a buffer that counts as `units` against StreamOptions::maxQueuedBuffers
  // (a broadcaster's chunk of several frames; 0: not counted at all).
  SendResult send(Buffer data, std::size_t units) {
    const Piece piece{std::move(data), units};
    const auto [queued, next] = send(std::span<const Piece>(&piece, 1));
    return queued == 1 ? SendResult::queued : next;
  }
  struct Piece {
    Buffer data;
    std::size_t units = 1;
  };
  // Queues the pieces in order, as send(data, units) would one after the other, and
  // stops at the first one that is not queued. Returns how many were queued and, when
  // that is fewer than all, why the next one was not. Pieces the socket can take at
  // once go out in one write.
  virtual std::pair<std::size_t, SendResult> send(std::span<const Piece> pieces) = 0;
  // Ends the response once everything queued is written.
  virtual void close() = 0;
  // Drops the connection now; queued bytes are discarded.
  virtual void abort() = 0;
  // True once the stream has ended, for whatever reason.
  virtual bool closed() const = 0;
  // Bytes queued and not yet written.
  virtual std::size_t queuedBytes() const = 0;
  // Units that may still be queued before StreamOptions::maxQueuedBuffers is reached
  // (SIZE_MAX without that limit). Only the stream's writes lower the units queued, so
  // for a single sender the room can only grow until it sends again.
  virtual std::size_t unitRoom() const = 0;
};

struct StreamOptions {
  enum class OverflowPolicy { closeSlowClient, reportFull };
  // The most body bytes queued and not yet written (the buffers are shared, so this
  // bounds what one slow client keeps alive, not a copy).
  std::size_t maxQueuedBytes = 1 << 20;
  // The most buffers (or units, see send) queued and not yet completely written, 0 for
  // no limit; passing it is an overflow like passing maxQueuedBytes (a broadcaster that
  // bounds each subscriber by frames rather than bytes).
  std::size_t maxQueuedBuffers = 0;
  OverflowPolicy overflow = OverflowPolicy::closeSlowClient;
  // Called once when the stream ends for any reason (closed and written, client gone,
  // write stalled, overflow, server shutdown), on an I/O thread: it must not block and
  // must not call back into this stream's send().
  std::function<void()> onClose;
};

// What a stream handler answers with: a whole response, or a stream. Strand only; valid
// during the handler's call.
class StreamResponder {
 public:
  virtual ~StreamResponder() = default;
  virtual Headers& headers() = 0;
  // Answers with a whole response.
  virtual void respond(int status, std::string body) = 0;
  // Sends the status line and headers() now (chunked for HTTP/1.1, close-delimited for
  // HTTP/1.0) and returns the stream for the body. Not for HEAD requests (use respond).
  virtual std::shared_ptr<ResponseStream> startStream(int status, StreamOptions options) = 0;
};

// Called on the connection's strand; must return at once. A handler that neither
// responds nor starts a stream answers 200 with an empty body.
using StreamHandler = std::function<void(ServerRequest&, StreamResponder&)>;

// A connection taken over after an upgrade request; see base/net/websocket.h. Opaque.
struct UpgradedConnection;
struct UpgradedConnectionDeleter {
  void operator()(UpgradedConnection* c) const;
};
using UpgradedConnectionPtr = std::unique_ptr<UpgradedConnection, UpgradedConnectionDeleter>;

class UpgradeResponder {
 public:
  virtual ~UpgradeResponder() = default;
  // Whether the request asks for a protocol switch ("Connection: upgrade" and an
  // "Upgrade" field).
  virtual bool upgradeRequested() const = 0;
  virtual Headers& headers() = 0;
  // Refuses (or answers a plain request) with a whole response.
  virtual void respond(int status, std::string body) = 0;
  // Hands the connection over: the server forgets it (shutdown no longer closes it) and
  // the caller owns the stream and the bytes read after the request's head.
  virtual UpgradedConnectionPtr takeOver() = 0;
};

// Called on the connection's strand for every request to its path; must return at once.
// A handler that neither responds nor takes over answers 400.
using UpgradeHandler = std::function<void(ServerRequest&, UpgradeResponder&)>;

// A protocol of one request and one answer per connection, without HTTP (the daemon's
// control socket). frame() is called on the bytes received so far and returns the length
// of a whole request once one has arrived, else 0. handle() runs on a worker thread with
// the request, or with what arrived when the peer stopped sending (or passed
// maxRequestBytes) before a whole request (`complete` false); its answer is written and
// the connection closed. A connection that sends nothing holds no thread; its request
// must arrive within headerTimeout in total, like an HTTP head.
struct MessageProtocol {
  std::function<std::size_t(std::string_view received)> frame;
  std::function<std::string(std::string_view request, bool complete)> handle;
  // Optional: called first, on the I/O thread, for the answers that need no blocking
  // work; nullopt passes the request on to handle(). Saves two thread hops a request.
  std::function<std::optional<std::string>(std::string_view request, bool complete)> answerNow;
  std::size_t maxRequestBytes = 1 << 20;
  // Written instead of handle()'s answer when no worker can take the request; empty:
  // the connection is closed without one.
  std::string busyAnswer;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, see Server::port()
  // Non-empty: listen on a Unix-domain stream socket at this path instead of TCP. The
  // path must not exist; the socket file gets unixSocketMode (not subject to umask) and
  // is removed by shutdown() while it is still this server's.
  std::string unixSocketPath;
  mode_t unixSocketMode = 0600;
  // The body limit of routes that declare none, and of the fallback handler.
  std::size_t maxBodyBytes = 1 << 20;
  // The most connections open at once (upgraded ones included); 0: 1,024, or fewer when
  // the descriptor limit leaves less room (descriptorsPerConnection each, and some for
  // the process itself).
  std::size_t maxConnections = 0;
  int descriptorsPerConnection = 1;
  int ioThreads = 1;
  // Both set: HTTPS with this certificate chain and key (PEM files).
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // The TLS handshake and each request's head must arrive within this, in total.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // A request's body must arrive within this, in total, counted from the end of its head.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // A write that makes no progress for this long drops the connection.
  std::chrono::milliseconds writeStallTimeout = std::chrono::seconds(30);
  // Blocking handlers: at most maxWorkers run at once, at most maxQueued wait.
  int maxWorkers = 64;
  std::size_t maxQueued = 256;
  // Set: the server speaks this protocol instead of HTTP (routes are not used).
  std::shared_ptr<const MessageProtocol> messageProtocol;
};

class Server {
 public:
  // Binds and listens; connections queue until start().
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();  // shuts down with no grace period if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(std::string path, Handler handler, RouteOptions options = {});
  void routeStream(std::string path, StreamHandler handler, RouteOptions options = {});
  void routeUpgrade(std::string path, UpgradeHandler handler, RouteOptions options = {});
  // Handles the requests whose path has no route, instead of the 404 answer.
  void setFallback(Handler handler);
  std::uint16_t port() const;  // 0 for a Unix-domain socket
  // The connection cap in force (ServerOptions::maxConnections, or its default).
  std::size_t maxConnections() const;

  // Starts the I/O threads; returns at once.
  Status start();
  // The first half of shutdown(), without waiting: stops accepting, closes idle
  // connections and answers the requests still arriving on open ones with
  // "Connection: close". Running handlers and open streams go on until they end or
  // shutdown() closes them, so a stream can still send its last words.
  void stopAccepting();
  // stopAccepting(), then waits until no request is being read, handled or answered
  // (open streams and upgraded connections do not count) or `grace` has passed; true
  // when none is left. Never call it from a handler.
  bool finishRequests(std::chrono::milliseconds grace);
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
