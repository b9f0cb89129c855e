// Connection: one accepted connection of the server (HTTP/1.1, or a message protocol).
//
// It parses requests, answers 400/404/413/431/503 itself, and hands routed requests to
// their handler: a blocking one on a worker thread, a stream or upgrade one on the
// strand. While a handler runs or a stream is open, a read stays pending so that the
// client going away is noticed at once; bytes of a pipelined next request are kept for
// later. Every write is watched by a stall timer; reads of a request's head and of an
// idle connection by a deadline (ServerOptions).
//
// Internal to src/base/net. Threads: the "strand" members run on the connection's
// strand; the "handler" members on the handler's worker thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/any_stream.h"
#include "base/net/server_core.h"

namespace travik::base::net {

class RequestParser;
class StreamImpl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(http::Server::Core& core, AnyStream stream, asio::any_io_executor strand, std::string remote,
             std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }

  // Strand.
  void start();
  void closeIfIdle();
  // Whether a request is being read, handled or answered: not idle, streaming, upgraded
  // or closed. Call on the connection's executor.
  bool requestInProgress() const;
  void close();
  // Strand: writes `buffers` (kept alive by the caller until `done`) under the stall timer.
  void asyncWrite(std::vector<asio::const_buffer> buffers, std::function<void(const ErrorCode&)> done);
  // Strand: a stream ended its body; the connection may carry the next request.
  void onStreamFinished(bool reusable);
  // Strand: the server forgets nothing, but the upgraded stream's owner closes it.
  void setUpgradeCloser(std::function<void()> closer) { upgradeCloser_ = std::move(closer); }

  // Handler: sends these pieces in order and waits until they are written. `streaming`:
  // the handler flushed, so the response is a stream from now on.
  Status write(const std::array<std::string_view, 3>& pieces, bool streaming);
  // Handler: drops the connection.
  void abortFromHandler();
  // Any thread.
  bool gone() const { return gone_.load(); }
  // Strand: the client went away (or its writes stalled): cancels and closes.
  void markGone();

 private:
  enum class Phase { idle, reading, busy, streaming, upgraded, closing };

  void beginRequest();
  void parse();
  void readMore();
  void onRead(const ErrorCode& ec, std::size_t n);
  void dispatch();
  void dispatchStream(http::ServerRequest& request, const http::StreamHandler& handler, bool keepAlive,
                      bool chunked);
  void dispatchUpgrade(http::ServerRequest& request, const http::UpgradeHandler& handler, bool keepAlive);
  void runHandler(http::ServerRequest& request, const http::Handler& handler, bool headRequest,
                  bool keepAlive);
  void onHandlerDone(bool reusable);
  void respondSimple(int status, std::string_view body, bool keepAlive, bool headRequest = false,
                     const http::Headers* extra = nullptr);
  void lingerClose();
  void armTimer(std::chrono::milliseconds d);
  void cancelTimer();
  void armStallTimer(std::chrono::steady_clock::duration d);
  // Message protocol.
  void parseMessage(bool atEnd);
  void answerMessage(std::string answer);

  friend class StreamImpl;
  friend class StreamResponderImpl;
  friend class UpgradeResponderImpl;

  http::Server::Core& core_;
  const asio::any_io_executor executor_;
  AnyStream stream_;
  const std::string remote_;
  const std::uint64_t id_;

  // Strand only.
  Phase phase_ = Phase::idle;
  bool reading_ = false;
  bool closed_ = false;
  bool peerDone_ = false;  // the client half-closed: answer, then close
  std::uint64_t requests_ = 0;
  std::string buf_;  // [start_, end_) received but not parsed
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<RequestParser> parser_;
  std::optional<Context> requestContext_;  // of the handler or stream running now
  std::shared_ptr<StreamImpl> activeStream_;
  std::function<void()> upgradeCloser_;
  asio::steady_timer timer_;  // head, body and idle deadlines
  std::uint64_t timerGeneration_ = 0;
  asio::steady_timer stallTimer_;  // the write in flight
  bool stallArmed_ = false;        // a wait on stallTimer_ is pending
  bool writeInFlight_ = false;
  std::chrono::steady_clock::time_point writeStarted_;

  std::atomic<bool> gone_{false};
  // A blocking handler has flushed its response (a stream): from then on the client's end
  // of input means it left; before, it only half-closed, and the answer is written whole.
  std::atomic<bool> responseStarted_{false};
};

}  // namespace travik::base::net
