#include "base/net/connection.h"

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/url/parse.hpp>

#include "base/net/handler_writer.h"

namespace travik::base::net {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxPipelined = 64 * 1024;  // bytes kept while a handler runs
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

// Beast's request parser feeding a ServerRequest's fields.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  using ErrorCode = beast::error_code;
  using StringView = beast::string_view;

  explicit RequestParser(std::size_t maxBody) : maxBody_(maxBody) {
    header_limit(64 * 1024);
    body_limit(maxBody);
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
  }
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(beast::http::field, StringView name, StringView value, ErrorCode&) override {
    if (!headerDone_) headers.add(name, value);
  }
  void on_header_impl(ErrorCode&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody_)));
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

  std::size_t maxBody_;
  bool headerDone_ = false;
};

Connection::Connection(http::Server::Core& core, AnyStream stream, asio::any_io_executor strand, std::string remote,
                       std::uint64_t id)
    : core_(core),
      executor_(std::move(strand)),
      stream_(std::move(stream)),
      remote_(std::move(remote)),
      id_(id),
      lingerTimer_(executor_) {}

Connection::~Connection() {
  std::lock_guard<std::mutex> lock(core_.mu);
  core_.connections.erase(id_);
}

void Connection::start() {
  stream_.async_handshake(true, [self = shared_from_this()](const ErrorCode& ec) {
    if (ec) {
      self->close();
      return;
    }
    self->beginRequest();
  });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();
  lingerTimer_.cancel();
}

void Connection::closeIfIdle() {
  if (phase_ == Phase::idle && start_ == end_) close();
}

void Connection::markGone() {
  gone_ = true;
  if (requestContext_) requestContext_->cancel();
  close();
}

void Connection::beginRequest() {
  phase_ = Phase::idle;
  parser_ = std::make_unique<RequestParser>(core_.options.maxBodyBytes);
  parse();
}

void Connection::parse() {
  if (closed_) return;
  while (start_ < end_) {
    phase_ = Phase::reading;
    beast::error_code ec;
    const bool headerWasDone = parser_->is_header_done();
    std::size_t n = parser_->put(asio::const_buffer(buf_.data() + start_, end_ - start_), ec);
    start_ += n;
    if (ec == beast::http::error::need_more) break;
    if (ec == beast::http::error::body_limit) return respondSimple(413, "request body too large\n", false);
    if (ec == beast::http::error::header_limit) return respondSimple(431, "431 Request Header Fields Too Large", false);
    if (ec) return respondSimple(400, "400 Bad Request", false);
    if (parser_->is_done()) return dispatch();
    if (!headerWasDone && parser_->is_header_done()) {
      parser_->eager(true);
      auto expect = parser_->headers.get("Expect");
      if (expect && http::equalsIgnoreCase(*expect, "100-continue") && parser_->version >= 11) {
        phase_ = Phase::busy;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](const ErrorCode& e, std::size_t) {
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
  if (reading_ || closed_) return;
  if (phase_ == Phase::busy && end_ - start_ >= kMaxPipelined) return;
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < kReadChunk) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
  }
  reading_ = true;
  stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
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
    if (phase_ == Phase::busy) return markGone();
    return close();
  }
  end_ += n;
  if (phase_ == Phase::busy) return readMore();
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
  parser_.reset();

  auto origin = boost::urls::parse_origin_form(request.target);
  if (origin) {
    request.path = origin->path();
    request.query = std::string(origin->encoded_query());
  } else if (auto absolute = boost::urls::parse_absolute_uri(request.target)) {
    request.path = absolute->path();
    request.query = std::string(absolute->encoded_query());
  } else {
    return respondSimple(400, "400 Bad Request", false);
  }

  auto route = core_.routes.find(request.path);
  const http::Handler* handler = route != core_.routes.end() ? &route->second : nullptr;
  if (handler == nullptr && core_.fallback) handler = &core_.fallback;
  if (handler == nullptr) return respondSimple(404, "404 page not found\n", keepAlive, request.method == "HEAD");

  phase_ = Phase::busy;
  request.context = Context::withCancel(core_.root);
  requestContext_ = request.context;
  {
    std::lock_guard<std::mutex> lock(core_.mu);
    ++core_.activeHandlers;
  }
  const bool headRequest = request.method == "HEAD";
  core_.workers.submit([self = shared_from_this(), request = std::move(request), handler, headRequest,
                        keepAlive]() mutable {
    self->runHandler(request, *handler, headRequest, keepAlive);
    http::Server::Core& core = self->core_;
    self.reset();
    std::lock_guard<std::mutex> lock(core.mu);
    --core.activeHandlers;
    core.cv.notify_all();
  });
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
  if (closed_) return;
  if (!reusable || core_.shuttingDown) return lingerClose();
  beginRequest();
}

Status Connection::write(const std::array<std::string_view, 3>& pieces) {
  if (gone_) return Error("http: client went away");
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
    std::array<asio::const_buffer, 3> buffers{asio::buffer(pieces[0]), asio::buffer(pieces[1]),
                                              asio::buffer(pieces[2])};
    asio::async_write(self->stream_, buffers, [self, complete](const ErrorCode& ec, std::size_t) {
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

void Connection::respondSimple(int status, std::string_view body, bool keepAlive, bool headRequest) {
  phase_ = Phase::busy;
  parser_.reset();
  auto text = std::make_shared<std::string>(statusLine(status));
  *text += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: ";
  *text += std::to_string(body.size());
  *text += keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  if (!headRequest) *text += body;
  asio::async_write(stream_, asio::buffer(*text), [self = shared_from_this(), text, keepAlive](const ErrorCode& ec, std::size_t) {
    if (ec) return self->close();
    if (!keepAlive || self->core_.shuttingDown) return self->lingerClose();
    self->beginRequest();
  });
  readMore();
}

// Closing right after the last answer would reset the connection if the client's
// unread bytes are still arriving (a rejected body), and a reset can destroy the
// answer before the client reads it. So: stop sending, drain for a moment, then close.
void Connection::lingerClose() {
  phase_ = Phase::closing;
  if (stream_.nativeSsl() != nullptr) return close();
  stream_.shutdownSend();
  lingerTimer_.expires_after(kLinger);
  lingerTimer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (!ec) self->close();
  });
  start_ = end_ = 0;
  readMore();
}

}  // namespace travik::base::net
