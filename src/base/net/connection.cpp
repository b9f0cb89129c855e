#include "base/net/connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "base/log.h"
#include "base/net/handler_writer.h"
#include "base/net/stream_impl.h"
#include "base/net/upgrade.h"
#include "base/thread.h"

namespace travik::base::net {

namespace beast = boost::beast;

void logCaught(std::string_view where) {
  logLine("http: " + std::string(where) + " threw: " + currentExceptionText());
}

namespace {

constexpr std::size_t kInitialBuffer = 2 * 1024;  // grows only for a large head
constexpr std::size_t kMaxBuffer = 80 * 1024;     // a 64 KiB head and then some
constexpr std::size_t kMaxPipelined = 64 * 1024;  // bytes kept while a handler runs
constexpr std::size_t kBodyBuffer = 64 * 1024;    // the most a body read takes at once
constexpr auto kLinger = std::chrono::seconds(2);

bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.values(name)) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      std::string_view item(value.data() + pos, comma - pos);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (http::equalsIgnoreCase(item, token)) return true;
      pos = comma + 1;
    }
  }
  return false;
}

}  // namespace

// Beast's request parser feeding a ServerRequest's fields. The body limit is the route's,
// known from the request line, so an announced length over it fails with the head.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  using ErrorCode = beast::error_code;
  using StringView = beast::string_view;

  explicit RequestParser(const http::Server::Core& core) : core_(core) {
    header_limit(64 * 1024);
    body_limit(0);
  }

  std::string method;
  std::string target;
  int version = 11;
  http::Headers headers;
  std::string body;

 private:
  void on_request_impl(beast::http::verb, StringView m, StringView t, int v, ErrorCode&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
    maxBody_ = core_.bodyLimitFor(target);
    body_limit(maxBody_);
  }
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(beast::http::field, StringView name, StringView value, ErrorCode&) override {
    if (!headerDone_) headers.add(name, value);
  }
  void on_header_impl(ErrorCode&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {
    // Nothing is reserved for an announced length: the body grows as its bytes arrive,
    // so a connection that announces much and sends little holds little.
  }
  std::size_t on_body_impl(StringView data, ErrorCode& ec) override { return append(data, ec); }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView data, ErrorCode& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(StringView data, ErrorCode& ec) {
    if (body.size() + data.size() > maxBody_) {
      ec = beast::http::error::body_limit;
      return 0;
    }
    body.append(data.data(), data.size());
    return data.size();
  }

  const http::Server::Core& core_;
  std::size_t maxBody_ = 0;
  bool headerDone_ = false;
};

Connection::Connection(http::Server::Core& core, AnyStream stream, asio::any_io_executor strand,
                       std::string remote, std::uint64_t id)
    : core_(core),
      executor_(std::move(strand)),
      stream_(std::move(stream)),
      remote_(std::move(remote)),
      id_(id),
      timer_(executor_),
      stallTimer_(executor_) {}

Connection::~Connection() {
  std::lock_guard<std::mutex> lock(core_.mu);
  core_.connections.erase(id_);
}

void Connection::start() {
  armTimer(core_.options.headerTimeout);  // the TLS handshake is bounded like a head
  stream_.async_handshake(true, [self = shared_from_this()](const ErrorCode& ec) {
    if (ec || self->closed_) return self->close();
    self->beginRequest();
  });
}

void Connection::armTimer(std::chrono::milliseconds d) {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
    if (ec || generation != self->timerGeneration_ || self->closed_) return;
    // Only the phases that wait for the client have a deadline.
    if (self->phase_ == Phase::idle || self->phase_ == Phase::reading || self->phase_ == Phase::closing) {
      self->close();
    }
  });
}

void Connection::cancelTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (upgradeCloser_) {
    auto closer = std::move(upgradeCloser_);
    upgradeCloser_ = nullptr;
    closer();
  }
  if (activeStream_) activeStream_->forgetSocket();  // before its descriptor can be reused
  stream_.close();
  cancelTimer();
  stallTimer_.cancel();
  if (requestContext_) requestContext_->cancel();
  if (activeStream_) {
    auto stream = std::move(activeStream_);
    activeStream_.reset();
    stream->end();
  }
}

void Connection::closeIfIdle() {
  if (phase_ == Phase::idle && start_ == end_) close();
}

bool Connection::requestInProgress() const {
  if (closed_) return false;
  return phase_ == Phase::reading || phase_ == Phase::busy || (phase_ == Phase::idle && start_ != end_);
}

void Connection::markGone() {
  gone_ = true;
  close();
}

void Connection::asyncWrite(std::vector<asio::const_buffer> buffers,
                            std::function<void(const ErrorCode&)> done) {
  writeInFlight_ = true;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!stallArmed_) armStallTimer(core_.options.writeStallTimeout);
  asio::async_write(stream_, buffers,
                    [self = shared_from_this(), done = std::move(done)](const ErrorCode& ec, std::size_t) {
                      self->writeInFlight_ = false;
                      done(ec);
                    });
}

// One wait watches every write: a write that completes in time leaves the timer alone,
// and when it fires it looks at the write in flight then (if any) and waits again for
// the rest of that write's allowance. So a stream writing frame after frame costs no
// timer operation per write.
void Connection::armStallTimer(std::chrono::steady_clock::duration d) {
  stallArmed_ = true;
  stallTimer_.expires_after(d);
  stallTimer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    self->stallArmed_ = false;
    if (ec || self->closed_ || !self->writeInFlight_) return;
    const auto elapsed = std::chrono::steady_clock::now() - self->writeStarted_;
    const std::chrono::steady_clock::duration limit = self->core_.options.writeStallTimeout;
    if (elapsed >= limit) return self->markGone();  // the client stopped reading
    self->armStallTimer(limit - elapsed);
  });
}

void Connection::beginRequest() {
  phase_ = Phase::idle;
  parser_ = std::make_unique<RequestParser>(core_);
  if (start_ == end_) {
    // A read may still be pending into the buffer (it watched for the client leaving
    // during the last request): then it must stay where it is.
    if (!reading_) start_ = end_ = 0;
    // A buffer grown for a large head goes back to its small size between requests.
    if (!reading_ && buf_.size() > kInitialBuffer) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
    armTimer(requests_ == 0 ? core_.options.headerTimeout : core_.options.idleTimeout);
  } else {
    armTimer(core_.options.headerTimeout);
  }
  if (core_.options.messageProtocol) {
    phase_ = Phase::reading;
    return parseMessage(false);
  }
  parse();
}

void Connection::parse() {
  if (closed_) return;
  while (start_ < end_) {
    if (phase_ == Phase::idle) {
      phase_ = Phase::reading;
      armTimer(core_.options.headerTimeout);
    }
    beast::error_code ec;
    const bool headerWasDone = parser_->is_header_done();
    std::size_t n = parser_->put(asio::const_buffer(buf_.data() + start_, end_ - start_), ec);
    start_ += n;
    if (ec == beast::http::error::need_more) break;
    if (ec == beast::http::error::body_limit) {
      // A path without a route takes no body; its answer stays the 404.
      const http::Server::Core::Route* route = nullptr;
      if (core_.findRoute(parser_->target, route) && route == nullptr && !core_.fallback)
        return respondSimple(404, "404 page not found\n", false);
      return respondSimple(413, "request body too large\n", false);
    }
    if (ec == beast::http::error::header_limit)
      return respondSimple(431, "431 Request Header Fields Too Large", false);
    if (ec) return respondSimple(400, "400 Bad Request", false);
    if (parser_->is_done()) return dispatch();
    if (!headerWasDone && parser_->is_header_done()) {
      parser_->eager(true);
      armTimer(core_.options.bodyTimeout);  // the whole body, however it trickles in
      auto expect = parser_->headers.get("Expect");
      if (expect && http::equalsIgnoreCase(*expect, "100-continue") && parser_->version >= 11) {
        phase_ = Phase::busy;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asyncWrite({asio::buffer(kContinue)}, [self = shared_from_this()](const ErrorCode& e) {
          if (e) return self->close();
          self->phase_ = Phase::reading;
          self->parse();
        });
        return;
      }
    }
    if (n == 0) break;
  }
  readMore();
}

void Connection::readMore() {
  if (reading_ || closed_ || peerDone_) return;
  if (phase_ == Phase::busy && end_ - start_ >= kMaxPipelined) return;
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.empty()) buf_.resize(kInitialBuffer);
  if (phase_ == Phase::reading && parser_ && parser_->is_header_done() && buf_.size() < kBodyBuffer) {
    // A body comes in as few reads as it can: room for what is left of it, up to
    // kBodyBuffer (the buffer goes back to its small size before the next request).
    std::uint64_t want = kBodyBuffer;
    if (const auto left = parser_->content_length_remaining())
      want = std::min<std::uint64_t>(want, end_ + *left);
    if (want > buf_.size()) buf_.resize(static_cast<std::size_t>(want));
  }
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else if (buf_.size() < kMaxBuffer) {
      buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    } else {
      return respondSimple(431, "431 Request Header Fields Too Large", false);
    }
  }
  reading_ = true;
  stream_.async_read_some(
      asio::buffer(buf_.data() + end_, buf_.size() - end_),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const ErrorCode& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (phase_ == Phase::closing) {
    if (ec) return close();
    start_ = end_ = 0;  // what a client sends after our last answer is of no interest
    return readMore();
  }
  if (ec) {
    if (core_.options.messageProtocol && phase_ == Phase::reading && ec == asio::error::eof) {
      peerDone_ = true;
      return parseMessage(true);
    }
    // A client that half-closes after its request still gets its answer; a stream has
    // no end of its own, so there end of input means the client is gone.
    // Once the response has begun, end of input means the client left mid-response.
    if (phase_ == Phase::busy && ec == asio::error::eof && !responseStarted_.load()) {
      peerDone_ = true;
      return;
    }
    if (phase_ == Phase::busy || phase_ == Phase::streaming) return markGone();
    return close();
  }
  end_ += n;
  if (phase_ == Phase::busy || phase_ == Phase::streaming) return readMore();
  if (core_.options.messageProtocol) return parseMessage(false);
  parse();
}

void Connection::dispatch() {
  RequestParser& p = *parser_;
  http::ServerRequest request;
  request.method = std::move(p.method);
  request.target = std::move(p.target);
  request.headers = std::move(p.headers);
  request.body = std::move(p.body);
  request.remoteAddress = remote_;
  const bool keepAlive = p.keep_alive() && !core_.shuttingDown;
  const int version = p.version;
  parser_.reset();
  cancelTimer();
  ++requests_;

  const http::Server::Core::Route* found = nullptr;
  if (!core_.findRoute(request.target, found, &request.path, &request.query))
    return respondSimple(400, "400 Bad Request", false);
  if (found != nullptr && found->stream) {
    return dispatchStream(request, found->stream, keepAlive, version >= 11);
  }
  if (found != nullptr && found->upgrade) return dispatchUpgrade(request, found->upgrade, keepAlive);
  const http::Handler* handler = found != nullptr ? &found->blocking : nullptr;
  if (handler == nullptr && core_.fallback) handler = &core_.fallback;
  if (handler == nullptr)
    return respondSimple(404, "404 page not found\n", keepAlive, request.method == "HEAD");

  phase_ = Phase::busy;
  request.context = Context::withCancel(core_.root);
  requestContext_ = request.context;
  core_.workStarted();
  const bool headRequest = request.method == "HEAD";
  Context requestContext = request.context;
  bool accepted = core_.workers.submit(
      [self = shared_from_this(), request = std::move(request), handler, headRequest, keepAlive]() mutable {
        self->runHandler(request, *handler, headRequest, keepAlive);
        http::Server::Core& core = self->core_;
        self.reset();
        core.workEnded();
      });
  if (!accepted) {
    requestContext.cancel();
    requestContext_.reset();
    core_.workEnded();
    return respondSimple(503, "503 Service Unavailable: the server is busy\n", false, headRequest);
  }
  readMore();  // notices the client going away while the handler runs
}

void Connection::runHandler(http::ServerRequest& request, const http::Handler& handler, bool headRequest,
                            bool keepAlive) {
  HandlerWriter writer(*this, headRequest, keepAlive);
  bool reusable = false;
  try {
    handler(request, writer);
    reusable = writer.finish();
  } catch (...) {
    // A handler that throws is a bug; the server survives it, the connection does not.
    logCaught("a request handler");
    if (writer.started()) {
      writer.abort();
    } else {
      writer.failInternal();
    }
  }
  request.context.cancel();
  asio::post(executor_, [self = shared_from_this(), reusable] { self->onHandlerDone(reusable); });
}

void Connection::onHandlerDone(bool reusable) {
  requestContext_.reset();
  responseStarted_ = false;
  if (closed_) return;
  if (!reusable || core_.shuttingDown || peerDone_) return lingerClose();
  beginRequest();
}

Status Connection::write(const std::array<std::string_view, 3>& pieces, bool streaming) {
  if (gone_) return Error("http: client went away");
  if (streaming) responseStarted_ = true;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ErrorCode ec;
  } wait;
  // Notifying under the lock: once `done` is seen the waiter returns and `wait` is gone.
  auto complete = [&wait](const ErrorCode& ec) {
    std::lock_guard<std::mutex> lock(wait.mu);
    wait.done = true;
    wait.ec = ec;
    wait.cv.notify_one();
  };
  asio::post(executor_, [self = shared_from_this(), &pieces, complete] {
    if (self->closed_) return complete(asio::error::operation_aborted);
    self->asyncWrite({asio::buffer(pieces[0]), asio::buffer(pieces[1]), asio::buffer(pieces[2])},
                     [self, complete](const ErrorCode& ec) {
                       if (ec) self->markGone();
                       complete(ec);
                     });
  });
  std::unique_lock<std::mutex> lock(wait.mu);
  wait.cv.wait(lock, [&] { return wait.done; });
  if (wait.ec) {
    gone_ = true;
    return Error("http: client went away: " + wait.ec.message());
  }
  return okStatus();
}

void Connection::abortFromHandler() {
  asio::post(executor_, [self = shared_from_this()] { self->close(); });
}

void Connection::respondSimple(int status, std::string_view body, bool keepAlive, bool headRequest,
                               const http::Headers* extra) {
  phase_ = Phase::busy;
  parser_.reset();
  cancelTimer();
  auto text = std::make_shared<std::string>(statusLine(status));
  bool hasType = false;
  if (extra != nullptr) {
    hasType = extra->has("Content-Type");
    std::string fields;
    appendHeaderFields(fields, *extra, {"Content-Length", "Connection", "Transfer-Encoding"});
    *text += fields;
  }
  if (!hasType) *text += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  *text += "Content-Length: ";
  *text += std::to_string(body.size());
  *text += keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  if (!headRequest) *text += body;
  asyncWrite({asio::buffer(*text)}, [self = shared_from_this(), text, keepAlive](const ErrorCode& ec) {
    if (ec) return self->close();
    if (!keepAlive || self->core_.shuttingDown || self->peerDone_) return self->lingerClose();
    self->beginRequest();
  });
  readMore();
}

// Closing right after the last answer would reset the connection if the client's
// unread bytes are still arriving (a rejected body), and a reset can destroy the
// answer before the client reads it. So: stop sending, drain for a moment, then close.
void Connection::lingerClose() {
  phase_ = Phase::closing;
  if (stream_.nativeSsl() != nullptr || peerDone_) return close();
  stream_.shutdownSend();
  armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
  start_ = end_ = 0;
  readMore();
}

void Connection::onStreamFinished(bool reusable) {
  activeStream_.reset();  // its end() has accounted for it
  if (requestContext_) requestContext_->cancel();
  requestContext_.reset();
  if (closed_) return;
  if (!reusable || core_.shuttingDown || peerDone_) return lingerClose();
  phase_ = Phase::idle;
  beginRequest();
}

// --- the message protocol: one request, one answer, then close.

void Connection::parseMessage(bool atEnd) {
  if (closed_) return;
  const http::MessageProtocol& protocol = *core_.options.messageProtocol;
  std::string_view received(buf_.data() + start_, end_ - start_);
  std::size_t whole = received.empty() ? 0 : protocol.frame(received);
  bool complete = whole > 0 && whole <= received.size();
  if (!complete && !atEnd && received.size() < protocol.maxRequestBytes) {
    if (end_ == buf_.size() && buf_.size() >= kMaxBuffer && start_ == 0 &&
        buf_.size() < protocol.maxRequestBytes) {
      buf_.resize(std::min(buf_.size() * 2, protocol.maxRequestBytes));
    }
    return readMore();
  }
  if (complete) received = received.substr(0, whole);
  phase_ = Phase::busy;
  cancelTimer();
  if (protocol.answerNow) {
    std::optional<std::string> answer;
    try {
      answer = protocol.answerNow(received, complete);
    } catch (...) {
      logCaught("a message protocol's answerNow");
      answer.emplace();  // as a throwing handle(): nothing is answered, the peer sees the close
    }
    if (answer) return answerMessage(std::move(*answer));
  }
  auto request = std::make_shared<std::string>(received);
  core_.workStarted();
  bool accepted = core_.workers.submit([self = shared_from_this(), request, complete]() mutable {
    const http::MessageProtocol& p = *self->core_.options.messageProtocol;
    std::string answer;
    try {
      answer = p.handle(*request, complete);
    } catch (...) {
      logCaught("a message handler");
      answer.clear();  // a throwing handler answers nothing; the peer sees the close
    }
    asio::post(self->executor_,
               [self, answer = std::move(answer)]() mutable { self->answerMessage(std::move(answer)); });
    http::Server::Core& core = self->core_;
    self.reset();
    core.workEnded();
  });
  if (!accepted) {
    core_.workEnded();
    if (protocol.busyAnswer.empty()) return close();
    answerMessage(protocol.busyAnswer);
  }
}

void Connection::answerMessage(std::string answer) {
  if (closed_) return;
  auto text = std::make_shared<std::string>(std::move(answer));
  asyncWrite({asio::buffer(*text)}, [self = shared_from_this(), text](const ErrorCode& ec) {
    if (ec) return self->close();
    self->lingerClose();
  });
}

// --- stream and upgrade routes: their handlers run here, on the strand.

void Connection::dispatchStream(http::ServerRequest& request, const http::StreamHandler& handler,
                                bool keepAlive, bool chunked) {
  phase_ = Phase::busy;
  request.context = Context::withCancel(core_.root);
  requestContext_ = request.context;
  StreamResponderImpl responder(*this, request.method == "HEAD", keepAlive, chunked);
  try {
    handler(request, responder);
  } catch (...) {
    logCaught("a stream handler");
    if (!responder.streamStarted()) {
      requestContext_->cancel();
      requestContext_.reset();
      return respondSimple(500, "500 Internal Server Error\n", false, request.method == "HEAD");
    }
    activeStream_->abort();
    return;
  }
  if (responder.streamStarted()) {
    phase_ = Phase::streaming;
    readMore();  // notices the client going away
    return;
  }
  requestContext_->cancel();
  requestContext_.reset();
  const auto& answer = responder.answer();
  respondSimple(answer ? answer->first : 200, answer ? answer->second : std::string(), keepAlive,
                request.method == "HEAD", &responder.headers());
}

void Connection::dispatchUpgrade(http::ServerRequest& request, const http::UpgradeHandler& handler,
                                 bool keepAlive) {
  phase_ = Phase::busy;
  request.context = Context::withCancel(core_.root);
  const bool wants =
      headerHasToken(request.headers, "Connection", "upgrade") && request.headers.has("Upgrade");
  UpgradeResponderImpl responder(*this, wants);
  try {
    handler(request, responder);
  } catch (...) {
    logCaught("an upgrade handler");
    if (responder.tookOver()) return;
    return respondSimple(500, "500 Internal Server Error\n", false, request.method == "HEAD");
  }
  if (responder.tookOver()) return;
  const auto& answer = responder.answer();
  respondSimple(answer ? answer->first : 400, answer ? answer->second : std::string("400 Bad Request"),
                keepAlive && answer.has_value(), request.method == "HEAD", &responder.headers());
}

http::UpgradedConnectionPtr UpgradeResponderImpl::takeOver() {
  if (taken_ || answer_) return nullptr;
  taken_ = true;
  Connection& c = conn_;
  c.phase_ = Connection::Phase::upgraded;
  c.cancelTimer();
  http::UpgradedConnectionPtr up(new http::UpgradedConnection());
  std::string rest(c.buf_.data() + c.start_, c.end_ - c.start_);
  c.start_ = c.end_ = 0;
  c.buf_.clear();
  c.buf_.shrink_to_fit();
  up->stream = AnyStream::withPrefix(std::move(c.stream_), std::move(rest));
  up->executor = c.executor_;
  up->writeStallTimeout = c.core_.options.writeStallTimeout;
  up->connection = c.shared_from_this();
  return up;
}

}  // namespace travik::base::net

namespace travik::base::http {

void UpgradedConnection::setCloser(std::function<void()> closer) {
  if (connection) connection->setUpgradeCloser(std::move(closer));
}

void UpgradedConnectionDeleter::operator()(UpgradedConnection* c) const {
  if (c == nullptr) return;
  // The connection object may go once the stream is gone; it unregisters itself then.
  std::shared_ptr<net::Connection> conn = std::move(c->connection);
  if (conn) {
    net::asio::any_io_executor executor = conn->executor();
    net::asio::post(executor, [conn = std::move(conn)] { conn->setUpgradeCloser(nullptr); });
  }
  delete c;
}

}  // namespace travik::base::http
