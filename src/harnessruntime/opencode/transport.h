// The HTTP transports of the opencode-family adapter.
//
// A Transport makes one request (request) or opens one streaming response (open). The
// adapter's session requests and its event stream share one Transport, so kilo's Basic
// authentication applies to both. BasicAuthTransport adds that authentication: the user
// name and the password are read from two environment variables on every request, and
// the password is never written anywhere (TRAVIK_AUTH_DEBUG prints only its length).
//
// Threads: transports keep no state between requests; any thread may call them.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"

namespace travik::harnessruntime::opencode {

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange bounded by ctx and the 30 s request time-out, head and body alike. It
  // returns once the head is in, so that the caller reads no more of the body than it
  // needs (the first JSON value of an answer, the start of an error text).
  virtual base::Result<std::unique_ptr<base::http::BodyReader>> request(
      const base::Context& ctx, const base::http::Request& request) const = 0;
  // A streaming response, bounded by ctx only (no overall time-out).
  virtual base::Result<std::unique_ptr<base::http::BodyReader>> open(
      const base::Context& ctx, const base::http::Request& request) const = 0;
};

// Plain HTTP through base::http::Client; `useEnvironmentProxy` false ignores HTTP(S)_PROXY.
std::shared_ptr<const Transport> newClientTransport(bool useEnvironmentProxy);

// "Basic " + base64(user ":" password), standard alphabet with padding.
std::string basicAuth(const std::string& user, const std::string& password);

class BasicAuthTransport : public Transport {
 public:
  BasicAuthTransport(std::shared_ptr<const Transport> inner, std::string userEnvVar, std::string passEnvVar);

  // The request as it goes out: unchanged when it has an Authorization header or no
  // credentials are set, else a copy with the header added.
  base::http::Request RoundTrip(const base::http::Request& request) const;

  base::Result<std::unique_ptr<base::http::BodyReader>> request(
      const base::Context& ctx, const base::http::Request& request) const override;
  base::Result<std::unique_ptr<base::http::BodyReader>> open(
      const base::Context& ctx, const base::http::Request& request) const override;

  std::shared_ptr<const Transport> Inner;
  std::string userEnvVar;
  std::string passEnvVar;
};

}  // namespace travik::harnessruntime::opencode
