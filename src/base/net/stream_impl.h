// StreamImpl: the server's ResponseStream, and the responders that stream and upgrade
// handlers answer through.
//
// A stream's body is a queue of shared, immutable buffers guarded by a small mutex.
// On a plain TCP connection with nothing queued and no write under way, send() first
// offers the buffer to the socket itself with one non-blocking sendmsg: a reader that
// keeps up costs no trip through the strand. Whatever the socket does not take is
// queued, and one pump posted to the connection's strand writes everything queued in one
// gathered write (each buffer framed as an HTTP chunk by a few header bytes of the
// stream's own), then looks again. So a publisher never blocks and never waits for a
// client, and a stream holds no thread. Only queued buffers count against the limits:
// what the socket took is no longer waiting.
//
// Internal to src/base/net. Threads: send, close, abort, closed and queuedBytes from any
// thread; the rest on the connection's strand.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net/connection.h"
#include "base/net/http_server.h"

namespace travik::base::net {

class StreamImpl final : public http::ResponseStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Connection> conn, std::string head, bool chunked, bool keepAlive,
             http::StreamOptions options);

  using ResponseStream::send;
  std::pair<std::size_t, SendResult> send(std::span<const Piece> pieces) override;
  void close() override;
  void abort() override;
  bool closed() const override;
  std::size_t queuedBytes() const override;
  std::size_t unitRoom() const override;

  // Strand: writes the head; called once, right after construction.
  void begin();
  // Strand: the stream is over (written to the end, or the connection closed). Runs the
  // on-close callback once.
  void end();
  // Strand, before the connection closes its socket: send() stops writing to it.
  void forgetSocket();

 private:
  void pump();  // strand
  // Under mu_, nothing queued and no write under way: writes what the socket takes of
  // the pieces now. Returns how many pieces it took whole; a piece it took in part leaves
  // its unsent rest (framing and all) in partial_.
  std::size_t writeNow(std::span<const Piece> pieces);
  // Whether the piece would fit the limits with nothing else queued.
  bool fitsAlone(const Piece& piece) const;
  // Under mu_: queues one piece when the limits allow it; false when they do not (the
  // stream is then ended when its policy says so).
  bool queueLocked(const Piece& piece, SendResult& refused, bool& abortNow);

  // Posting goes through the connection, never through a copy of its executor: a
  // publisher may keep the stream after the server and its io_context are gone.
  void post(std::function<void()> fn);

  const std::weak_ptr<Connection> weakConn_;
  const bool chunked_;
  const bool keepAlive_;
  const std::size_t maxQueuedBytes_;
  const std::size_t maxQueuedBuffers_;
  const http::StreamOptions::OverflowPolicy overflow_;

  mutable std::mutex mu_;
  std::vector<Buffer> queue_;       // guarded by mu_
  std::size_t queued_ = 0;          // guarded by mu_
  std::size_t queuedBuffers_ = 0;   // guarded by mu_: units queued or in a write not yet done
  std::vector<std::size_t> units_;  // guarded by mu_: the units of each buffer of queue_
  bool pumping_ = false;            // guarded by mu_: a pump is posted or a write is in flight
  bool closing_ = false;            // guarded by mu_: no more sends; finish after the queue
  bool ended_ = false;              // guarded by mu_
  int socketFd_ = -1;               // guarded by mu_: plain TCP, open; else -1
  std::string partial_;             // guarded by mu_: the unsent rest of a framed piece
  std::size_t partialUnits_ = 0;    // guarded by mu_

  // Strand only.
  std::shared_ptr<Connection> conn_;  // reset at end(), which breaks the cycle
  std::function<void()> onClose_;
  std::string head_;
  std::vector<Buffer> batch_;   // the write in flight
  std::string batchPartial_;    // the write in flight: written before batch_
  std::size_t batchBytes_ = 0;  // data bytes in batch_
  std::size_t batchUnits_ = 0;  // units of batch_
  std::string framing_;
  bool finished_ = false;  // the final chunk is written
};

class StreamResponderImpl final : public http::StreamResponder {
 public:
  StreamResponderImpl(Connection& conn, bool headRequest, bool keepAlive, bool chunked)
      : conn_(conn), headRequest_(headRequest), keepAlive_(keepAlive), chunked_(chunked) {}

  http::Headers& headers() override { return headers_; }
  void respond(int status, std::string body) override;
  std::shared_ptr<http::ResponseStream> startStream(int status, http::StreamOptions options) override;

  bool streamStarted() const { return started_; }
  const std::optional<std::pair<int, std::string>>& answer() const { return answer_; }

 private:
  Connection& conn_;
  const bool headRequest_;
  const bool keepAlive_;
  const bool chunked_;
  http::Headers headers_;
  std::optional<std::pair<int, std::string>> answer_;
  bool started_ = false;
};

class UpgradeResponderImpl final : public http::UpgradeResponder {
 public:
  UpgradeResponderImpl(Connection& conn, bool wanted) : conn_(conn), wanted_(wanted) {}

  bool upgradeRequested() const override { return wanted_; }
  http::Headers& headers() override { return headers_; }
  void respond(int status, std::string body) override {
    if (!taken_ && !answer_) answer_.emplace(status, std::move(body));
  }
  http::UpgradedConnectionPtr takeOver() override;

  bool tookOver() const { return taken_; }
  const std::optional<std::pair<int, std::string>>& answer() const { return answer_; }

 private:
  Connection& conn_;
  const bool wanted_;
  http::Headers headers_;
  std::optional<std::pair<int, std::string>> answer_;
  bool taken_ = false;
};

}  // namespace travik::base::net
