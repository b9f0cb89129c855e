// The HTTP client: HTTP/1.1 over TCP or TLS, with redirects and proxies from the
// environment, every call bounded by a Context and a time-out.
//
//   Client client({.timeout = 10s, .userAgent = "travik/1.0"});
//   auto response = client.send(ctx, {.method = "POST", .url = url, .body = json});
//
// send() returns the whole body; open() returns once the headers are in and streams
// the body (server-sent events). Failures without an answer are TransportErrors whose
// texts read like Go's net/http ("Get \"https://host/x\": dial tcp ...: connection
// refused"); a cancelled Context gives "context canceled", a passed deadline "context
// deadline exceeded", both with base::ContextError reachable as the cause.
//
// Behaviour worth knowing:
//   - Redirects (301/302/303 turn into GET without body, HEAD stays HEAD; 307/308 keep
//     method and body) are followed up to maxRedirects. When a redirect leads to another
//     host, or from https to http, the Authorization, Cookie and Proxy-Authorization
//     headers are dropped and stay dropped; a Host header set by the caller is dropped
//     when a redirect leads to another host or port.
//   - A URL that does not parse (a port outside 1..65535, say) fails before anything is
//     sent, with the parser's UrlError returned as it is ("parse \"...\": ...").
//   - Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY, read when the Client is
//     built (see proxy.h). Loopback hosts are never proxied.
//   - TLS always verifies the certificate chain and the host name; SSL_CERT_FILE or
//     SSL_CERT_DIR name other CAs to trust (see tls_trust.h).
//   - Each request uses a new connection ("Connection: close").
//   - URL userinfo is never sent as Host nor printed; it is not turned into
//     credentials either (set an Authorization header).
//
// Threads: a Client is immutable after construction; share it and call it from any
// number of threads at once. Each call blocks its own thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/body_reader.h"
#include "base/net/headers.h"
#include "base/net/line_reader.h"
#include "base/net/transport_error.h"

namespace travik::base::http {

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // the final URL after redirects, without userinfo
};

struct ClientOptions {
  // Limit for each send() as a whole: connecting, the request, the headers and the body
  // (0 = none). For open() it covers everything up to the headers; the body is then
  // bounded only by the Context, unless timeoutCoversBody.
  std::chrono::milliseconds timeout{30000};
  // True: the time-out bounds open()'s body too, as it does send()'s; for short answers
  // that the caller reads only as far as it needs.
  bool timeoutCoversBody = false;
  int maxRedirects = 10;
  // True: only https URLs are requested, the first and every redirect's; any other fails
  // before anything is sent to it, with "refusing a non-HTTPS URL".
  bool httpsOnly = false;
  // send() fails with an error naming the limit when a body is larger.
  std::size_t maxBodyBytes = 64 << 20;
  // The User-Agent header for requests that set none (none is sent when empty).
  std::string userAgent;
  // False: every connection is direct, whatever HTTP(S)_PROXY say.
  bool proxyFromEnvironment = true;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  Result<Response> send(const Context& ctx, const Request& request) const;
  Result<std::unique_ptr<BodyReader>> open(const Context& ctx, const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace travik::base::http
