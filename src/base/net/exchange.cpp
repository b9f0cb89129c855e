/*
 * Runs one HTTP client exchange on a connection it dials itself. begin() connects directly or
 * through a proxy, does the TLS handshake for https, writes the request and reads the response
 * head; readBody() is then called until it returns true. Network steps go through session_.run(),
 * and session_.stop() is checked before the step's own error, so a cancel or deadline is what the
 * caller sees. Received bytes wait in raw_ between rawStart_ and rawEnd_: fill() appends at the
 * end, the parser consumes from the start, and what it leaves is kept for the next parse.
 */
#include "base/net/exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <thread>

#include "base/net/resolve.h"
#include "base/thread.h"

namespace travik::base::net {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The read room of a connection starts small and grows with what arrives: a read that
// leaves less room than the buffer already holds gets that much more, from 4 KiB up to
// 64 KiB. Most answers are a few hundred bytes; zero-filling a whole 64 KiB for them was
// a large part of a short command's work.
constexpr std::size_t kFirstReadChunk = 4 * 1024;
constexpr std::size_t kMaxReadChunk = 64 * 1024;

// Lets a system message follow a prefix: "Connection refused" becomes "connection refused". Only
// ASCII A to Z changes, and an empty string is returned as it is.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 443 give "[::1]:443".
std::string hostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Hand-over between the lookup thread and the waiting caller. It is held by shared_ptr because
// either side may finish first.
struct Lookup {
  bool done = false;  // guarded by the session's Waker::mu, like the rest
  std::optional<Result<std::vector<tcp::endpoint>>> result;
};

// The lookup cannot be cancelled, so it runs on a thread of its own that the caller
// stops waiting for when the Context is cancelled or the deadline passes.
Result<std::vector<tcp::endpoint>> resolve(IoSession& session, const std::string& host, std::uint16_t port) {
  auto waker = session.waker();
  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value: the detached thread can outlive this call and the strings its
  // parameters refer to.
  auto started = startThread("a lookup", [waker, lookup, host, port] {
    // The caller waits for an answer, whatever ends the lookup.
    std::optional<Result<std::vector<tcp::endpoint>>> result;
    try {
      result.emplace(lookupHost(host, port));
    } catch (...) {
      result.emplace(Error(currentExceptionText()));
    }
    {
      // done changes under the mutex that the waiter holds while testing it, so the wake-up cannot
      // fall between the test and the sleep.
      std::lock_guard<std::mutex> lock(waker->mu);
      lookup->done = true;
      lookup->result = std::move(result);
    }
    waker->cv.notify_all();
  });
  if (!started.ok()) return Error::wrap("dial tcp: lookup " + host, started.error());
  started->detach();
  std::unique_lock<std::mutex> lock(waker->mu);
  auto ready = [&] { return lookup->done || session.stop() != IoSession::Stop::none; };
  if (auto deadline = session.deadline()) {
    // wait_until returns false only if the time is up and there is still neither a result nor a
    // stop; the mark then makes stopError() report the deadline.
    if (!waker->cv.wait_until(lock, *deadline, ready)) session.markDeadlinePassed();
  } else {
    waker->cv.wait(lock, ready);
  }
  if (!lookup->done || session.stop() != IoSession::Stop::none) return session.stopError();
  if (!lookup->result->ok()) return Error::wrap("dial tcp", lookup->result->error());
  return std::move(*lookup->result).value();
}

}  // namespace

Exchange::~Exchange() = default;

// Empty when the response declares no length, as with a chunked body. Needs the parser that
// readHead() creates, so call it only after begin() succeeded.
std::optional<std::uint64_t> Exchange::contentLength() const {
  auto n = parser_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

// Tries the endpoints in order, each with a new socket, and keeps the first that connects. If none
// does, the error of the first endpoint tried is returned, not that of the last.
Status Exchange::connect(const std::string& host, std::uint16_t port, bool ipLiteral, tcp::socket& socket) {
  std::vector<tcp::endpoint> endpoints;
  if (ipLiteral) {
    ErrorCode ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error("dial tcp: invalid address " + host);
    endpoints.emplace_back(address, port);
  } else {
    TRAVIK_TRY_ASSIGN(endpoints, resolve(session_, host, port));
  }
  std::optional<Error> first;
  for (const tcp::endpoint& ep : endpoints) {
    ErrorCode ec;
    socket = tcp::socket(session_.ioContext());
    socket.open(ep.protocol(), ec);
    if (!ec) {
      // While the connect is pending, this lets the session end it by closing the socket. It is
      // removed right after the run, before any return, because it refers to the caller's socket,
      // which begin() later moves away.
      session_.setCloser([&socket] {
        ErrorCode ignored;
        socket.close(ignored);
      });
      ec = session_
               .run([&](AnyStream::IoHandler done) {
                 socket.async_connect(
                     ep, [done = std::move(done)](ErrorCode e) mutable { std::move(done)(e, 0); });
               })
               .ec;
      session_.setCloser(nullptr);
      if (session_.stop() != IoSession::Stop::none) return session_.stopError();
    }
    if (!ec) {
      // Sends small writes without waiting for earlier ones to be acknowledged. Failing to set it
      // does not fail the connect.
      socket.set_option(tcp::no_delay(true), ec);
      ErrorCode ignored;
      connName_ = endpointText(socket.local_endpoint(ignored)) + "->" + endpointText(ep);
      return okStatus();
    }
    if (!first) first = Error("dial tcp " + endpointText(ep) + ": connect: " + lowerFirst(ec.message()));
  }
  return *first;
}

// TLS errors read "tls: read: ..."; others name the connection, as in "read tcp <connName_>: read:
// connection reset by peer".
Error Exchange::ioError(const char* op, const ErrorCode& ec) const {
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return Error(std::string("tls: ") + op + ": " + ec.message());
  }
  return Error(std::string(op) + " tcp " + connName_ + ": " + op + ": " + lowerFirst(ec.message()));
}

// Does one read into raw_. The end of input is not an error here: it sets eof_ and returns ok, so
// callers test eof_ before asking for more. raw_ may move, so no pointer into it survives this
// call.
Status Exchange::fill() {
  if (rawStart_ == rawEnd_) rawStart_ = rawEnd_ = 0;
  const std::size_t chunk = std::clamp(raw_.size(), kFirstReadChunk, kMaxReadChunk);
  if (raw_.size() - rawEnd_ < chunk) {
    // Reuses the consumed front before growing. With size 4096, start 3000 and end 4000, only 96
    // bytes are free: the 1000 unread ones move to the front, and as 3096 is still below the 4096
    // wanted, raw_ grows to 5096.
    if (rawStart_ > 0) {
      std::memmove(raw_.data(), raw_.data() + rawStart_, rawEnd_ - rawStart_);
      rawEnd_ -= rawStart_;
      rawStart_ = 0;
    }
    if (raw_.size() - rawEnd_ < chunk) raw_.resize(rawEnd_ + chunk);
  }
  auto out = session_.run([&](AnyStream::IoHandler done) {
    stream_.async_read_some(asio::buffer(raw_.data() + rawEnd_, raw_.size() - rawEnd_), std::move(done));
  });
  // Counted before the checks below, so bytes that arrived along with an error or a stop are not
  // lost.
  rawEnd_ += out.bytes;
  if (session_.stop() != IoSession::Stop::none) return session_.stopError();
  // A TLS peer that closes without close_notify ends the stream like TCP's EOF; the
  // parser still rejects a message cut short of its framing.
  if (out.ec == asio::error::eof || out.ec == asio::ssl::error::stream_truncated) {
    eof_ = true;
    return okStatus();
  }
  if (out.ec) return ioError("read", out.ec);
  return okStatus();
}

// Parses up to the end of a final response head; body bytes already received stay in raw_.
// headRequest tells the parser that no body follows, even if the headers announce one.
Status Exchange::readHead(bool headRequest) {
  for (;;) {
    // Separates a peer that closed without answering ("EOF") from one that stopped inside a head
    // ("unexpected EOF").
    bool received = rawEnd_ > rawStart_;
    parser_ = std::make_unique<ResponseParser>();
    parser_->skip(headRequest);
    for (;;) {
      if (rawStart_ < rawEnd_) {
        received = true;
        beast::error_code ec;
        rawStart_ += parser_->put(asio::const_buffer(raw_.data() + rawStart_, rawEnd_ - rawStart_), ec);
        if (parser_->is_header_done()) break;
        if (ec && ec != beast::http::error::need_more) {
          return Error("malformed HTTP response: " + ec.message());
        }
      }
      if (eof_) return Error(received ? "unexpected EOF" : "EOF");
      TRAVIK_TRY(fill());
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) continue;
    return okStatus();
  }
}

// Asks the proxy for a raw connection to the target. It must run before the TLS handshake, which
// then passes through the tunnel to the target itself.
Status Exchange::tunnel(const http::Url& url, const http::Proxy& proxy) {
  std::string authority = hostPort(url.host, url.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  auto out = session_.run(
      [&](AnyStream::IoHandler done) { asio::async_write(stream_, asio::buffer(request), std::move(done)); });
  if (session_.stop() != IoSession::Stop::none) return session_.stopError();
  if (out.ec) return Error::wrap("proxyconnect tcp", ioError("write", out.ec));
  // The tunnel's answer has no body, whatever its headers say.
  Status head = readHead(true);
  if (!head) {
    // A cancel or deadline is passed on unwrapped, so it is not blamed on the proxy.
    if (session_.stop() != IoSession::Stop::none) return head.error();
    return Error::wrap("proxyconnect tcp", head.error());
  }
  if (parser_->status != 200) {
    return errorf("proxyconnect tcp: proxy refused CONNECT: %d %s", parser_->status, parser_->reason.c_str());
  }
  // Bytes left here were read outside TLS, yet readHead() would later parse them as part of the
  // decrypted response. The target has no reason to send any, as the client speaks first in TLS.
  if (rawStart_ != rawEnd_) return Error("proxyconnect tcp: unexpected data after the CONNECT answer");
  return okStatus();
}

Status Exchange::begin(const http::Url& url, const std::optional<http::Proxy>& proxy, const std::string& head,
                       const std::optional<std::string>& body, bool headRequest) {
  {
    tcp::socket socket(session_.ioContext());
    bool proxyIsIp = false;
    if (proxy) {
      ErrorCode ec;
      asio::ip::make_address(proxy->host, ec);
      proxyIsIp = !ec;
    }
    Status dialed = proxy ? connect(proxy->host, proxy->port, proxyIsIp, socket)
                          : connect(url.host, url.port, url.ipLiteral, socket);
    if (!dialed) {
      if (proxy && session_.stop() == IoSession::Stop::none)
        return Error::wrap("proxyconnect tcp", dialed.error());
      return dialed.error();
    }
    stream_ = AnyStream::tcp(std::move(socket));
  }
  // Goes through this rather than a particular socket, so it still closes the right stream after
  // stream_ is replaced by its TLS form below.
  session_.setCloser([this] { stream_.close(); });

  // Only https needs a tunnel; a plain http request is written to the proxy itself.
  if (proxy && url.scheme == "https") TRAVIK_TRY(tunnel(url, *proxy));

  if (url.scheme == "https") {
    TRAVIK_TRY_ASSIGN(auto context, clientTlsContext());
    tcp::socket plain = std::move(stream_.socket());
    stream_ = AnyStream::tls(std::move(plain), *context);
    TRAVIK_TRY(prepareClientTls(stream_.nativeSsl(), url.host, url.ipLiteral, &verify_));
    auto out = session_.run([&](AnyStream::IoHandler done) {
      stream_.async_handshake(false,
                              [done = std::move(done)](ErrorCode e) mutable { std::move(done)(e, 0); });
    });
    if (session_.stop() != IoSession::Stop::none) return session_.stopError();
    if (out.ec) return Error(handshakeErrorText(verify_, url.host, out.ec));
  }

  // Head and body go out as one gathered write; without a body the second buffer is empty and adds
  // nothing.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            body ? asio::buffer(*body) : asio::const_buffer()};
  auto written =
      session_.run([&](AnyStream::IoHandler done) { asio::async_write(stream_, buffers, std::move(done)); });
  if (session_.stop() != IoSession::Stop::none) return session_.stopError();
  // A server may answer before it read the whole request (413) and close; its answer
  // is more useful than the write error.
  Status response = readHead(headRequest);
  if (!response) {
    if (session_.stop() != IoSession::Stop::none) return session_.stopError();
    // With no usable answer, the write error comes first, as the failed read is often just its
    // consequence.
    if (written.ec) return ioError("write", written.ec);
    return response.error();
  }
  return okStatus();
}

// Appends the next piece of the body to out. False means that out grew and more may follow; true
// means the message is complete, possibly with bytes added by this same call.
Result<bool> Exchange::readBody(std::string& out) {
  parser_->sink = &out;
  // Makes one put() go on across chunk boundaries. It is off while the head is read, so that
  // parsing stops where the body begins.
  parser_->eager(true);
  const std::size_t before = out.size();
  for (;;) {
    if (parser_->is_done()) return true;
    if (rawStart_ < rawEnd_) {
      beast::error_code ec;
      std::size_t n = parser_->put(asio::const_buffer(raw_.data() + rawStart_, rawEnd_ - rawStart_), ec);
      rawStart_ += n;
      if (ec && ec != beast::http::error::need_more)
        return Error("malformed HTTP response body: " + ec.message());
      if (parser_->is_done()) return true;
      if (out.size() > before) return false;
      // Input was consumed but gave no body bytes, such as a chunk header: parse the rest before
      // reading again.
      if (n > 0 && !ec) continue;
    }
    if (eof_) {
      beast::error_code ec;
      // The end of input completes a body that is delimited by the close, but not one cut short: 6
      // bytes of a Content-Length of 10 give "unexpected EOF".
      parser_->put_eof(ec);
      if (ec) return Error("unexpected EOF");
      return true;
    }
    TRAVIK_TRY(fill());
  }
}

}  // namespace travik::base::net
