// Connection: one accepted HTTP/1.1 connection of the server.
//
// It parses requests, answers 400/404/413 itself, and hands routed requests to a
// worker thread. While a handler runs, a read stays pending so that the client going
// away cancels the request's Context at once; bytes of a pipelined next request are
// kept for later. The handler's writes are posted to the connection's strand and the
// handler's thread waits for them, so a slow client slows its own handler only.
//
// Internal to src/base/net. Threads: the "strand" members run on the connection's
// strand; the "handler" members on the handler's worker thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/net/any_stream.h"
#include "base/net/server_core.h"

namespace travik::base::net {

class RequestParser;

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
  void close();

  // Handler: sends these pieces in order and waits until they are written.
  Status write(const std::array<std::string_view, 3>& pieces);
  // Handler: drops the connection.
  void abortFromHandler();
  // Any thread.
  bool gone() const { return gone_.load(); }

 private:
  enum class Phase { idle, reading, busy, closing };

  void beginRequest();
  void parse();
  void readMore();
  void onRead(const ErrorCode& ec, std::size_t n);
  void dispatch();
  void runHandler(http::ServerRequest& request, const http::Handler& handler, bool headRequest, bool keepAlive);
  void onHandlerDone(bool reusable);
  void respondSimple(int status, std::string_view body, bool keepAlive, bool headRequest = false);
  void lingerClose();
  void markGone();

  http::Server::Core& core_;
  const asio::any_io_executor executor_;
  AnyStream stream_;
  const std::string remote_;
  const std::uint64_t id_;

  // Strand only.
  Phase phase_ = Phase::idle;
  bool reading_ = false;
  bool closed_ = false;
  std::string buf_;  // [start_, end_) received but not parsed
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<RequestParser> parser_;
  std::optional<Context> requestContext_;  // of the handler running now
  asio::steady_timer lingerTimer_;

  std::atomic<bool> gone_{false};
};

}  // namespace travik::base::net
