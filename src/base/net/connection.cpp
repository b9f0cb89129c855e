#include "base/net/connection.h"

#include <cstdio>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

namespace travik::base::net {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxPipelined = 64 * 1024;  // bytes kept while a handler runs
constexpr std::size_t kWriteBuffer = 32 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string statusLine(int status) {
  std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string text = reason == "<unknown-status>" ? "status code " + std::to_string(status) : std::string(reason);
  return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header fields as the handler set them; a value cannot split the response.
void appendFields(std::string& out, const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
}

std::optional<std::uint64_t> parseLength(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The handler's ResponseWriter. Lives on the worker thread's stack.
class HandlerWriter final : public http::ResponseWriter {
 public:
  HandlerWriter(Connection& conn, bool headRequest, bool keepAlive)
      : conn_(conn), headRequest_(headRequest), keepAlive_(keepAlive) {}

  http::Headers& headers() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  Status write(std::string_view data) override {
    if (failed_) return *failed_;
    if (aborted_) return Error("http: response aborted");
    if (status_ == 0) status_ = 200;
    if (data.empty()) return okStatus();
    if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
    if (headSent_ && framing_ == Framing::length && written_ + data.size() > declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (headRequest_) return okStatus();
    pending_.append(data);
    if (pending_.size() >= kWriteBuffer) return send(false);
    return okStatus();
  }

  Status flush() override {
    if (failed_) return *failed_;
    if (aborted_) return Error("http: response aborted");
    return send(false);
  }

  bool clientGone() const override { return conn_.gone(); }

  void abort() override {
    if (aborted_) return;
    aborted_ = true;
    conn_.abortFromHandler();
  }

  bool started() const { return headSent_; }

  // After the handler returned: sends what is left. Returns whether the connection may
  // carry another request.
  bool finish() {
    if (aborted_ || failed_) return false;
    if (!send(true)) return false;
    if (!headRequest_ && framing_ == Framing::length && written_ != declared_) return false;
    auto connection = headers_.get("Connection");
    if (connection && http::equalsIgnoreCase(*connection, "close")) return false;
    return keepAlive_;
  }

  // After the handler threw before sending anything.
  void failInternal() {
    headers_ = http::Headers{{"Content-Type", "text/plain; charset=utf-8"}};
    status_ = 500;
    pending_.clear();
    written_ = 0;
    keepAlive_ = false;
    std::string_view text = "500 Internal Server Error\n";
    if (!headRequest_) pending_.assign(text);
    written_ = text.size();
    (void)send(true);
  }

 private:
  enum class Framing { none, length, chunked };

  void decideFraming(bool final) {
    headers_.remove("Transfer-Encoding");
    if (!bodyAllowed(status_)) {
      framing_ = Framing::none;
      headers_.remove("Content-Length");
    } else if (auto length = headers_.get("Content-Length"); length && parseLength(*length)) {
      framing_ = Framing::length;
      declared_ = *parseLength(*length);
    } else if (final) {
      framing_ = Framing::length;
      declared_ = written_;
      headers_.set("Content-Length", std::to_string(written_));
    } else if (headRequest_) {
      framing_ = Framing::none;  // no body follows, whatever its length would be
      headers_.remove("Content-Length");
    } else {
      framing_ = Framing::chunked;
      headers_.remove("Content-Length");
      headers_.set("Transfer-Encoding", "chunked");
    }
    if (!keepAlive_) headers_.set("Connection", "close");
  }

  Status send(bool final) {
    if (status_ == 0) status_ = 200;
    std::string prefix;
    if (!headSent_) {
      decideFraming(final);
      if (framing_ == Framing::length && written_ > declared_) {
        failed_ = Error("http: wrote more than the declared Content-Length");
        return *failed_;
      }
      prefix = statusLine(status_);
      appendFields(prefix, headers_);
      prefix += "\r\n";
      headSent_ = true;
    }
    std::string_view suffix;
    if (framing_ == Framing::chunked) {
      if (!pending_.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
        prefix += size;
        suffix = final ? "\r\n0\r\n\r\n" : "\r\n";
      } else if (final) {
        suffix = "0\r\n\r\n";
      }
    } else if (framing_ == Framing::none) {
      pending_.clear();
    }
    if (prefix.empty() && pending_.empty() && suffix.empty()) return okStatus();
    Status sent = conn_.write({prefix, pending_, suffix});
    pending_.clear();
    if (!sent) failed_ = sent.error();
    return sent;
  }

  Connection& conn_;
  const bool headRequest_;
  bool keepAlive_;
  http::Headers headers_;
  int status_ = 0;
  bool headSent_ = false;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;
  std::string pending_;
  bool aborted_ = false;
  std::optional<Error> failed_;
};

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
