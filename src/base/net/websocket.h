// WebSocket on the server side: a connection taken over by an upgrade route of the HTTP
// server (TCP, TLS or Unix), upgraded and then spoken over with whole messages.
//
//   server->routeUpgrade("/pty", [](http::ServerRequest& request, http::UpgradeResponder& responder) {
//     if (request.method != "GET") return responder.respond(405, "method not allowed");
//     ws::accept(request, responder, options, [](Result<std::shared_ptr<ws::WebSocket>> socket) {
//       if (!socket.ok()) return;  // refused or a failed handshake: already answered
//       ...hand *socket to its owner...
//     });
//   });
//
// Two ways to use a WebSocket, freely mixed:
//   - asynchronous: asyncRead, send, asyncClose. Their callbacks run on the connection's
//     strand (an I/O thread of the server) and must return at once, never block; on an
//     ended connection they run at once on the caller's thread.
//   - blocking, for a thread of the caller's own (never an I/O thread): read, write,
//     close. Each honours its Context: a Context that is cancelled or past its deadline
//     (already at the call, or while it waits) drops the connection, as cancelling any
//     I/O does, and the call returns the Context's error.
//
// Messages are read whole, with their frame type. Writes are serialised: any number of
// threads may send, one message is on the wire at a time, the rest wait in a queue
// bounded by Options::maxQueuedBytes. A sender applies back-pressure either by its
// completion callback (send the next piece when the last one is written) or by the
// blocking write.
//
// The connection ends, for every reader and writer at once, on a close handshake, a
// broken connection, a message over the size limit (close code 1009), a write that
// stalls for the server's writeStallTimeout, abort(), the server's shutdown, or when the
// last shared_ptr to the WebSocket goes. Every operation then fails with a ClosedError.
//
// Lifetime: callbacks should capture the WebSocket weakly (a pending read's callback is
// kept until the connection ends). Release every WebSocket before the Server that
// accepted it is destroyed (after its shutdown is fine).
//
// Threads: every member may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_server.h"

namespace travik::base::ws {

enum class MessageType { text, binary };

struct Message {
  MessageType type = MessageType::binary;
  std::string data;
};

// Close codes of RFC 6455 that travik uses or reports.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;  // a close frame without a code
inline constexpr int kCloseAbnormal = 1006;  // no close frame: the connection broke or was dropped
inline constexpr int kCloseTooBig = 1009;

// The connection has ended. code() is the code of the close frame received (or sent,
// when this side closed first), kCloseNoStatus for a close frame without one, and
// kCloseAbnormal when no close handshake happened.
class ClosedError final : public ErrorNode {
 public:
  ClosedError(int code, std::string reason, std::string detail)
      : code_(code), reason_(std::move(reason)), detail_(std::move(detail)) {}
  std::string text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
  std::string detail_;
};

struct Options {
  // Decides before anything is taken over; false answers 403 and upgrades nothing.
  // Empty: every origin is accepted. Called on the strand, must not block.
  std::function<bool(const http::ServerRequest&)> checkOrigin;
  // The capacity the message buffer starts with (it grows for larger messages).
  std::size_t readBufferBytes = 4096;
  // Outgoing messages are sent in frames of at most this many bytes; 0: one frame each.
  std::size_t writeBufferBytes = 4096;
  // A larger incoming message ends the connection with close code 1009; 0: no limit.
  std::size_t maxMessageBytes = 16 << 20;
  // The most message bytes send() keeps queued and not yet written.
  std::size_t maxQueuedBytes = 1 << 20;
  // How long a close handshake may wait for the peer's answer before the connection is
  // dropped.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(5);
};

class WebSocket {
 public:
  using Buffer = std::shared_ptr<const std::string>;
  using ReadCallback = std::function<void(Result<Message>)>;
  using DoneCallback = std::function<void(Status)>;
  enum class SendResult {
    queued,  // will be written (done, if given, is called either way)
    full,    // not queued: maxQueuedBytes would be passed
    closed,  // not queued: the connection has ended or is closing
  };

  struct State;  // internal
  explicit WebSocket(std::shared_ptr<State> state);
  // Drops the connection if it is still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // --- asynchronous; callbacks on the strand, never from inside the call, except once
  // the connection has ended: then asyncRead and asyncClose answer at once on the
  // caller's thread (the server's I/O threads may be gone).

  // Reads the next whole message. One read at a time: a second one fails at once.
  void asyncRead(ReadCallback callback);
  // Queues one message (the buffer is shared, never copied). A message larger than the
  // whole queue bound is accepted when the queue is empty. `done` runs once the message
  // is written, or with the error that ended the connection.
  SendResult send(MessageType type, Buffer data, DoneCallback done = nullptr);
  SendResult send(MessageType type, std::string data, DoneCallback done = nullptr) {
    return send(type, std::make_shared<const std::string>(std::move(data)), std::move(done));
  }
  // Sends a close frame after the messages queued before it, waits for the peer's
  // answer (at most Options::closeTimeout), then closes the connection. `done` runs
  // when it is closed; it fails only when the connection had already ended.
  void asyncClose(int code, std::string reason, DoneCallback done = nullptr);
  // Drops the connection now, without a close frame.
  void abort();

  // --- blocking; for the caller's own threads, never an I/O thread.

  Result<Message> read(const Context& ctx);
  // Waits until the message is written (it queues even when the queue is full: the
  // caller's wait is its back-pressure).
  Status write(const Context& ctx, MessageType type, std::string_view data);
  Status close(const Context& ctx, int code, std::string reason);

  // The connection's strand: work posted there, and I/O objects made with it, run
  // serialised with this WebSocket's own callbacks on the server's I/O threads, so an
  // owner that keeps its state there needs no lock and no thread of its own.
  boost::asio::any_io_executor executor() const;

  // True once the connection has ended or a close was asked for.
  bool closed() const;
  // Bytes of messages queued and not yet written.
  std::size_t queuedBytes() const;

 private:
  std::shared_ptr<State> state_;
};

using AcceptCallback = std::function<void(Result<std::shared_ptr<WebSocket>>)>;

// From an upgrade route's handler: checks the origin (403 when refused), takes the
// connection over and completes the handshake; an invalid handshake gets a 400 or 426
// answer that says what is wrong. `callback` runs once on the connection's strand: with
// the WebSocket, or with the error after the refusal was answered (for a refused origin
// before accept returns).
void accept(http::ServerRequest& request, http::UpgradeResponder& responder, Options options,
            AcceptCallback callback);

}  // namespace travik::base::ws
