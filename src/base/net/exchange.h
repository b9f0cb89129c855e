// Exchange: one HTTP/1.1 request and its response over one new connection.
//
// begin() resolves the host, connects (directly, through a forward proxy, or through a
// CONNECT tunnel), performs the TLS handshake with full verification, writes the request
// and reads the response head. readBody() then delivers the body as it arrives. Every
// step runs on the calling thread through an IoSession, bounded by its deadline and
// aborted by the Context's cancellation or by interrupt().
//
// Errors are the bare causes ("dial tcp 127.0.0.1:1: connect: connection refused",
// "EOF", a ContextError); the client puts the method and URL in front.
//
// Internal to src/base/net. Threads: the owning thread; interrupt() from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/net/any_stream.h"
#include "base/net/io_session.h"
#include "base/net/proxy.h"
#include "base/net/response_parser.h"
#include "base/net/tls_context.h"
#include "base/net/url.h"

namespace travik::base::net {

class Exchange {
 public:
  explicit Exchange(const Context& ctx) : session_(ctx) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  void setDeadline(std::optional<IoSession::Clock::time_point> deadline) { session_.setDeadline(deadline); }

  // `head` is the request line and header block; `headRequest` says the response has no body.
  Status begin(const http::Url& url, const std::optional<http::Proxy>& proxy, const std::string& head,
               const std::optional<std::string>& body, bool headRequest);

  int status() const { return parser_->status; }
  const std::string& reason() const { return parser_->reason; }
  const http::Headers& headers() const { return parser_->headers; }
  std::optional<std::uint64_t> contentLength() const;

  // Waits for body bytes and appends them to `out`. Returns true once the body has
  // ended (the last bytes may have come with it), false when more may follow.
  Result<bool> readBody(std::string& out);

  // From any thread: aborts the operation in flight; later operations fail with `why`.
  void interrupt(IoSession::Stop why) { session_.interrupt(why); }
  IoSession& session() { return session_; }

 private:
  Status connect(const std::string& host, std::uint16_t port, bool ipLiteral, asio::ip::tcp::socket& socket);
  Status tunnel(const http::Url& url, const http::Proxy& proxy);
  Status readHead(bool headRequest);
  Status fill();
  Error ioError(const char* op, const ErrorCode& ec) const;
  Error failure(const Error& cause) const;

  IoSession session_;
  VerifyInfo verify_;  // before stream_: OpenSSL points at it while the stream lives
  AnyStream stream_;
  std::string raw_;  // bytes read from the connection; [rawStart_, rawEnd_) not yet parsed
  std::size_t rawStart_ = 0;
  std::size_t rawEnd_ = 0;
  bool eof_ = false;
  std::string connName_;  // "local->remote", for I/O error texts
  std::unique_ptr<ResponseParser> parser_;
};

}  // namespace travik::base::net
