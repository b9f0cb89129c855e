// The Sandbox Self-API client.
//
// One Client per process, built by New and shared by every thread. do_() is the only
// place that sends Self-API requests: it sets the authentication and identification
// headers, keeps the request body in memory so that every attempt sends the same
// bytes, makes up to five attempts with back-off (honouring Retry-After on 429/5xx),
// and turns error answers into APIError values (returned unwrapped).
//
// The bearer token is held only in memory and sent only in the Authorization header;
// it never appears in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"
#include "client/errors.h"
#include "client/identity.h"
#include "client/operations.h"
#include "config/config.h"

namespace travik::client {

inline constexpr int kMaxAttempts = 5;
inline constexpr std::chrono::seconds kAttemptTimeout{30};

// Decodes a successful answer's body into the caller's result; its error is returned
// by do_() unchanged.
using Decoder = std::function<base::Status(std::string_view body)>;

// A Decoder that stores what `decode` makes of the body in `out`.
template <class T>
Decoder decodeInto(T& out, base::Result<T> (*decode)(std::string_view)) {
  return [&out, decode](std::string_view body) -> base::Status {
    TRAVIK_TRY_ASSIGN(out, decode(body));
    return {};
  };
}

// Waits between attempts. Tests replace it to observe the waits without sleeping. The
// default sleeps on the request's Context, so cancelling it ends the wait at once.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

class Client {
 public:
  // Copies the configuration, computes the identity cache path and loads a cached
  // identity from disk. Cannot fail.
  static std::unique_ptr<Client> New(const config::Config& config);

  std::string userAgent() const;

  // Sends `request` (method, URL and optional body set by the caller). On a final
  // answer below 400 decodes the body with *result when result is non-null. When ctx
  // ends, no further attempt is made and the waits between attempts end at once. Answers are
  // read only up to the end of their first JSON value, which is all a decoder looks at.
  base::Status do_(const base::Context& ctx, base::http::Request request, const Decoder* result) const;

  // Wait after the failed attempt with zero-based index `attempt`: zero for the first,
  // then min(500ms * 2^(attempt-1), 8s) plus uniform jitter in [0, 250ms).
  static std::chrono::nanoseconds backoff(int attempt);
  // Seconds asked for by a Retry-After header holding a decimal integer; zero for any
  // other form (dates included) or no header. Negative values stay negative (no wait).
  static std::chrono::nanoseconds retryAfter(const base::http::Headers& headers);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& sandboxID() const { return sandboxID_; }

  // The sandbox identity, from memory, the disk cache or the platform, in that order.
  // The returned record is the caller's own copy.
  base::Result<Identity> Me(const base::Context& ctx);
  // The identity's port list; never null (an identity without a list gives []).
  base::Result<std::vector<PortInfo>> Ports(const base::Context& ctx);
  // Mints (or refreshes) the preview URL of `port`; invalidates the identity cache on
  // success. Ports outside 1..65535 fail before any request.
  base::Result<PreviewURL> MintPreviewURL(const base::Context& ctx, int64_t port, bool isPublic);
  base::Status UpdateSandboxSelf(const base::Context& ctx, const UpdateSandboxSelfRequest& request);
  base::Status CloseTerminal(const base::Context& ctx, const std::string& ticket);
  // An APIError (unwrapped) with status 403 means the platform has no credential for the host.
  base::Result<GitCredential> GitCredentials(const base::Context& ctx, const std::string& protocol,
                                             const std::string& host, const std::string& path);

  // Path of the identity cache file for a sandbox ID: $TMPDIR (or /tmp) /
  // "travik-cli-<id>.identity.json", with "/" and "%" in the ID written "%2F" and "%25"
  // (base::escapeFileName) so that every ID names a file of that directory.
  static std::string cacheFile(const std::string& sandboxID);

  void setSleeperForTesting(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  explicit Client(const config::Config& config);

  std::optional<Identity> cachedIdentity() const;
  // Stores `identity` unless the cache was invalidated since `generation` was read.
  void storeIdentity(const Identity& identity, uint64_t generation);
  uint64_t identityGeneration() const;
  void invalidateIdentityCache();
  void loadIdentityFromDisk();
  void persistIdentityToDisk(const Identity& identity) const;

  // A request for base URL + path; fails with the URL parser's error when the result is
  // not a valid absolute URL, before any attempt.
  base::Result<base::http::Request> newRequest(std::string method, std::string_view path,
                                               std::optional<std::string> jsonBody) const;

  std::string baseURL_;
  std::string token_;
  std::string sandboxID_;
  std::string cacheFile_;
  // Waits d unless ctx ends first; false when it has ended.
  bool pause(const base::Context& ctx, std::chrono::nanoseconds d) const;

  base::http::Client http_;
  Sleeper sleeper_;  // empty: sleep on the Context

  mutable std::mutex identityMu_;
  std::optional<Identity> identityCache_;  // guarded by identityMu_
  // Bumped by every invalidation, so that an identity fetched before a mint finished is
  // not stored over the invalidation; guarded by identityMu_.
  uint64_t identityGeneration_ = 0;
};

}  // namespace travik::client
