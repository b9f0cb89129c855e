/*
 * Sends a request over one new Exchange per hop and follows redirects until an answer remains.
 * send() and open() both fix their Deadlines and run roundTrip(), which parses the URL, then for
 * each hop picks a proxy, builds the head with buildHead() and begins the exchange. send()
 * collects the whole body under a size limit, while open() hands the exchange to a
 * ClientBodyReader for the caller to read from. Failures of the exchange become TransportErrors
 * that record whether time ran out.
 */
#include "base/net/http_client.h"

#include <algorithm>
#include <cstdio>

#include "base/net/exchange.h"
#include "base/net/proxy.h"
#include "base/net/url.h"

namespace travik::base::http {

// Made once in the constructor and const from then on, so copies of a Client share it and threads
// read it without a lock.
struct Client::Shared {
  ClientOptions options;
  ProxyEnvironment proxies;
};

namespace {

using Clock = std::chrono::steady_clock;
using net::Exchange;
using net::IoSession;

struct Deadlines {
  std::optional<Clock::time_point> client;   // from ClientOptions::timeout
  std::optional<Clock::time_point> context;  // from the Context

  std::optional<Clock::time_point> earliest() const {
    if (client && context) return std::min(*client, *context);
    return client ? client : context;
  }
  // Whether a time-out is the client's own rather than the caller's deadline.
  bool clientFirst() const { return client && (!context || *client < *context); }
};

// Both limits are points in time fixed at the start of the call, so all redirects share one
// budget: with 30 s, a first hop of 20 s leaves 10 s for the rest. A timeout of zero or less sets
// no client limit.
Deadlines deadlinesFor(const Context& ctx, std::chrono::milliseconds timeout) {
  Deadlines d;
  if (timeout.count() > 0) d.client = Clock::now() + timeout;
  d.context = ctx.deadline();
  return d;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A name in double quotes with control bytes escaped, for error texts.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool sameHeader(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

Result<std::string> buildHead(const std::string& method, const Url& url, const Headers& headers,
                              const std::optional<std::string>& body, const std::optional<Proxy>& proxy,
                              const std::string& userAgent) {
  if (!isToken(method)) return Error("net/http: invalid method " + quoted(method));
  // A plain HTTP request through a proxy names the whole URL, so that the proxy knows where to
  // send it; an https one keeps the short target, as it travels inside a tunnel.
  const bool forward = proxy && url.scheme == "http";
  std::string out = method + " " + (forward ? url.text : url.target) + " HTTP/1.1\r\n";
  // The value is checked only in the loop below, which tests every field before it skips Host, so
  // a bad one still fails the call.
  auto host = headers.get("Host");
  out += "Host: " + (host ? *host : url.hostHeader) + "\r\n";
  if (!userAgent.empty() && !headers.has("User-Agent")) out += "User-Agent: " + userAgent + "\r\n";
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return Error("net/http: invalid header field name " + quoted(name));
    // The value itself is not quoted: it may be a credential.
    if (!isFieldValue(value)) return Error("net/http: invalid header field value for " + quoted(name));
    // These settle the framing and target of the message, which this function decides itself. A
    // Content-Length set by the caller gives way to the real size of the body.
    if (sameHeader(name, "Host") || sameHeader(name, "Content-Length") || sameHeader(name, "Connection") ||
        sameHeader(name, "Transfer-Encoding")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  if (forward && !proxy->authorization.empty() && !headers.has("Proxy-Authorization")) {
    out += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  }
  // A body that is set but empty sends a length of 0 for any method; with no body at all, only
  // POST, PUT and PATCH do.
  if (body) {
    out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

Error plainFailure(const std::string& method, const std::string& url, const Error& cause) {
  return Error::withCause(requestPrefix(method, url) + cause.text(), cause);
}

// Counts as a time-out only when the cause is a ContextError for a passed deadline. The suffix
// needs the client's limit to be the earlier one: with a timeout of 5 s and a Context of 10 s the
// text names Client.Timeout, the other way round it does not.
Error transportFailure(const std::string& method, const Url& url, const Error& cause, bool readingBody,
                       const Deadlines& deadlines) {
  const ContextError* ce = cause.self<ContextError>();
  bool timeout = ce != nullptr && ce->deadlineExceeded();
  std::string detail = cause.text();
  if (timeout && deadlines.clientFirst()) {
    detail += readingBody ? " (Client.Timeout or context cancellation while reading body)"
                          : " (Client.Timeout exceeded while awaiting headers)";
  }
  return Error::make<TransportError>(method, url.text, std::move(detail), cause, timeout);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Opened {
  std::unique_ptr<Exchange> exchange;
  Url url;
};

// Sends the request and follows redirects; returns the final exchange with its head read.
Result<Opened> roundTrip(const ClientOptions& options, const ProxyEnvironment& proxies, const Context& ctx,
                         const Request& request, const Deadlines& deadlines) {
  const std::string firstMethod = request.method.empty() ? "GET" : request.method;
  auto parsed = parseUrl(request.url);
  if (!parsed) {
    // A malformed URL's error names the URL already.
    if (parsed.error().self<UrlError>() != nullptr) return parsed.error();
    return plainFailure(firstMethod, redactUrl(request.url), parsed.error());
  }
  Url url = std::move(parsed).value();
  if (options.httpsOnly && url.scheme != "https")
    return plainFailure(firstMethod, url.text, Error("refusing a non-HTTPS URL"));
  // A Context that is already cancelled or expired fails here, before any connection is made.
  if (auto err = ctx.err()) return transportFailure(firstMethod, url, *err, false, deadlines);

  // These three are copies that redirects change, so a header dropped on one hop stays dropped on
  // later ones. firstMethod keeps the caller's method for the error texts.
  std::string method = firstMethod;
  Headers headers = request.headers;
  std::optional<std::string> body = request.body;
  for (int redirects = 0;; ++redirects) {
    // Chosen anew for each hop, as a redirect may change the host or the scheme.
    auto proxy = selectProxy(proxies, url);
    if (!proxy) return plainFailure(firstMethod, url.text, Error::wrap("proxyconnect tcp", proxy.error()));
    auto head = buildHead(method, url, headers, body, *proxy, options.userAgent);
    if (!head) return plainFailure(firstMethod, url.text, head.error());

    auto exchange = std::make_unique<Exchange>(ctx);
    exchange->setDeadline(deadlines.earliest());
    Status begun = exchange->begin(url, *proxy, *head, body, method == "HEAD");
    if (!begun) return transportFailure(firstMethod, url, begun.error(), false, deadlines);

    const int status = exchange->status();
    auto location = exchange->headers().get("Location");
    // A redirect status without a Location is an answer like any other and goes to the caller with
    // its body unread.
    if (!isRedirect(status) || !location) return Opened{std::move(exchange), std::move(url)};
    exchange.reset();  // the redirect's own body is of no interest

    auto next = resolveUrl(url, *location);
    if (!next) return plainFailure(firstMethod, url.text, next.error());
    if (options.httpsOnly && next->scheme != "https")
      return plainFailure(firstMethod, next->text, Error("refusing a non-HTTPS URL"));
    // Tested when a further redirect arrives: with maxRedirects at 10, the tenth is followed while
    // redirects is 9, and the eleventh fails at 10. A value of 0 refuses the first one.
    if (redirects >= options.maxRedirects) {
      return plainFailure(firstMethod, next->text,
                          errorf("stopped after %d redirects", options.maxRedirects));
    }
    if (status == 301 || status == 302 || status == 303) {
      // PUT and DELETE become GET as well as POST. Content-Type goes below because it described
      // the body being dropped.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
      headers.remove("Content-Type");
    }
    // A Host header set by the caller names the authority it was meant for.
    if (next->host != url.host || next->port != url.port) headers.remove("Host");
    // Credentials meant for one host must never reach another, nor travel in clear.
    if (next->host != url.host || (url.scheme == "https" && next->scheme == "http")) {
      headers.remove("Authorization");
      headers.remove("Cookie");
      headers.remove("Proxy-Authorization");
      headers.remove("WWW-Authenticate");
    }
    url = std::move(next).value();
  }
}

// Hands out the body in pieces from buffer_, refilling it from the exchange once all of it is
// taken. It owns the exchange, so the connection lives no longer than the reader.
class ClientBodyReader final : public BodyReader {
 public:
  ClientBodyReader(Opened opened, std::string method, Deadlines deadlines)
      : exchange_(std::move(opened.exchange)),
        url_(std::move(opened.url)),
        method_(std::move(method)),
        deadlines_(deadlines) {}

  int status() const override { return exchange_->status(); }
  const Headers& headers() const override { return exchange_->headers(); }

  // Returns up to max bytes as a view into buffer_, which holds only until the next read(). An
  // empty view means that the body has ended. With 10 bytes buffered and max 4, three calls give
  // 4, 4 and 2 bytes.
  Result<std::string_view> read(std::size_t max) override {
    if (failed_) return *failed_;
    // An empty view would be taken for the end, so a max of 0 asks for one byte.
    if (max == 0) max = 1;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
      while (!ended_ && buffer_.empty()) {
        auto r = exchange_->readBody(buffer_);
        if (!r) {
          // Kept, so later reads return the same error; bytes that came with the failing call are
          // thrown away.
          failed_ = transportFailure(method_, url_, r.error(), true, deadlines_);
          buffer_.clear();
          return *failed_;
        }
        ended_ = *r;
      }
      if (buffer_.empty()) return std::string_view();
    }
    std::size_t n = std::min(max, buffer_.size() - offset_);
    std::string_view out(buffer_.data() + offset_, n);
    offset_ += n;
    return out;
  }

  // Leaves buffer_ alone, so bytes already received can still be read; the next refill then fails.
  void close() override { exchange_->interrupt(IoSession::Stop::closed); }

 private:
  std::unique_ptr<Exchange> exchange_;
  Url url_;
  std::string method_;
  Deadlines deadlines_;
  std::string buffer_;  // body bytes received; [offset_, size) not yet handed out
  std::size_t offset_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Client::Client(ClientOptions options)
    : shared_(std::make_shared<const Shared>(Shared{options, options.proxyFromEnvironment
                                                                 ? ProxyEnvironment::fromEnvironment()
                                                                 : ProxyEnvironment{}})) {}

const ClientOptions& Client::options() const { return shared_->options; }

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  const Deadlines deadlines = deadlinesFor(ctx, shared_->options.timeout);
  TRAVIK_TRY_ASSIGN(Opened opened, roundTrip(shared_->options, shared_->proxies, ctx, request, deadlines));
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::size_t limit = shared_->options.maxBodyBytes;
  Exchange& exchange = *opened.exchange;
  Response response;
  response.status = exchange.status();
  response.reason = exchange.reason();
  response.headers = exchange.headers();
  response.url = opened.url.text;
  auto tooLarge = [&] {
    return plainFailure(method, opened.url.text,
                        errorf("response body larger than the limit of %zu bytes", limit));
  };
  if (auto length = exchange.contentLength()) {
    // A declared length over the limit fails before any of the body is collected.
    if (*length > limit) return tooLarge();
    response.body.reserve(static_cast<std::size_t>(*length));
  }
  for (bool ended = false; !ended;) {
    auto r = exchange.readBody(response.body);
    if (!r) return transportFailure(method, opened.url, r.error(), true, deadlines);
    ended = *r;
    // Needed for bodies without a declared length too. The check follows the append, so body can
    // pass the limit by what one readBody() call delivered before the error is returned.
    if (response.body.size() > limit) return tooLarge();
  }
  return response;
}

Result<std::unique_ptr<BodyReader>> Client::open(const Context& ctx, const Request& request) const {
  const Deadlines deadlines = deadlinesFor(ctx, shared_->options.timeout);
  TRAVIK_TRY_ASSIGN(Opened opened, roundTrip(shared_->options, shared_->proxies, ctx, request, deadlines));
  // The time-out covered the head; from here on only the caller's deadline applies,
  // unless the options say that the time-out covers the body as well.
  Deadlines bodyDeadlines = deadlines;
  // With client empty, clientFirst() is false as well, so a later time-out is reported as the
  // caller's own.
  if (!shared_->options.timeoutCoversBody) bodyDeadlines.client.reset();
  // Replaces the deadline set for the head, which would otherwise cut off a long stream.
  opened.exchange->setDeadline(bodyDeadlines.earliest());
  std::string method = request.method.empty() ? "GET" : request.method;
  return std::unique_ptr<BodyReader>(
      std::make_unique<ClientBodyReader>(std::move(opened), std::move(method), bodyDeadlines));
}

}  // namespace travik::base::http
