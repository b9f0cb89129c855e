#include "client/client.h"

#include <random>
#include <thread>

#include "base/net/json_body.h"
#include "base/net/url.h"
#include "base/version.h"

namespace travik::client {
namespace {

constexpr std::size_t kMaxAnswerBytes = 16 << 20;

std::chrono::nanoseconds jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(
      0, std::chrono::nanoseconds(std::chrono::milliseconds(250)).count() - 1);
  return std::chrono::nanoseconds(dist(rng));
}

}  // namespace

Client::Client(const config::Config& config)
    : baseURL_(config.BaseURL),
      token_(config.Token),
      sandboxID_(config.SandboxID),
      cacheFile_(cacheFile(config.SandboxID)),
      http_(base::http::ClientOptions{}) {}

bool Client::pause(const base::Context& ctx, std::chrono::nanoseconds d) const {
  if (!sleeper_) return d <= std::chrono::nanoseconds::zero() ? !ctx.done() : ctx.sleepFor(d);
  sleeper_(d);
  return !ctx.done();
}

std::unique_ptr<Client> Client::New(const config::Config& config) {
  std::unique_ptr<Client> c(new Client(config));
  c->loadIdentityFromDisk();
  return c;
}

std::string Client::userAgent() const { return std::string("travik-cli/") + base::versionString(); }

std::chrono::nanoseconds Client::backoff(int attempt) {
  if (attempt <= 0) return std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds base = std::chrono::milliseconds(500);
  for (int i = 1; i < attempt && base < std::chrono::seconds(8); ++i) base *= 2;
  if (base > std::chrono::seconds(8)) base = std::chrono::seconds(8);
  return base + jitter();
}

std::chrono::nanoseconds Client::retryAfter(const base::http::Headers& headers) {
  auto value = headers.get("Retry-After");
  if (!value || value->empty()) return std::chrono::nanoseconds::zero();
  std::string_view v = *value;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 18) return std::chrono::nanoseconds::zero();
  int64_t seconds = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::chrono::nanoseconds::zero();
    seconds = seconds * 10 + (ch - '0');
  }
  // Clamp to what a nanosecond count can hold; the server's value is otherwise honoured as given.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::seconds(negative ? -seconds : seconds);
}

base::Result<base::http::Request> Client::newRequest(std::string method, std::string_view path,
                                                     std::optional<std::string> jsonBody) const {
  std::string url = baseURL_ + std::string(path);
  // A malformed URL (a port out of range, say) is refused before any attempt; a request
  // the transport cannot make fails in the attempts like any transport error.
  if (auto parsed = base::http::parseUrl(url); !parsed.ok() && parsed.error().self<base::http::UrlError>()) {
    return parsed.error();
  }
  base::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (jsonBody) {
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(jsonBody);
  }
  return request;
}

base::Status Client::do_(const base::Context& ctx, base::http::Request request, const Decoder* result) const {
  request.headers.set("Authorization", "Bearer " + token_);
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", userAgent());

  std::optional<base::Error> lastTransportError;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Each attempt has its own overall limit; the body travels in `request` and is sent
    // from its beginning every time.
    base::Context attemptCtx = base::Context::withTimeout(ctx, kAttemptTimeout);
    auto opened = http_.open(attemptCtx, request);
    if (!opened.ok()) {
      lastTransportError = opened.error();
      if (!pause(ctx, backoff(attempt))) return *lastTransportError;  // cancelled: no more attempts
      continue;
    }
    base::http::BodyReader& answer = **opened;
    const int status = answer.status();
    if (status == 429 || status >= 500) {
      auto wait = retryAfter(answer.headers());
      answer.close();
      if (wait == std::chrono::nanoseconds::zero()) wait = backoff(attempt);
      const bool more =
          wait >= std::chrono::nanoseconds::zero() ? pause(ctx, wait) : !ctx.done();  // negative: no wait
      if (!more) return base::Error::wrap("request failed", *ctx.err());
      continue;
    }
    // Only the first JSON value of an answer is decoded, so reading stops where it ends:
    // a server that keeps the connection open after it is not waited for.
    if (status >= 400) {
      auto body = base::http::readFirstJsonValue(answer, kMaxAnswerBytes);
      if (!body.ok()) {
        return base::Error::make<APIError>(status, "failed to decode error response: " + body.error().text(),
                                           "");
      }
      return decodeAPIError(status, *body);
    }
    if (result == nullptr) return {};
    TRAVIK_TRY_ASSIGN(std::string body, base::http::readFirstJsonValue(answer, kMaxAnswerBytes));
    return (*result)(body);
  }
  if (lastTransportError) {
    return base::Error::wrap("request failed after " + std::to_string(kMaxAttempts) + " attempts",
                             *lastTransportError);
  }
  return base::Error("request failed after " + std::to_string(kMaxAttempts) +
                     " attempts (server kept returning 5xx/429, no transport error to report)");
}

}  // namespace travik::client
