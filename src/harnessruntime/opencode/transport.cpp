/*
 * Sends HTTP requests through two clients that differ only in their time-out, with an optional
 * wrapper that adds Basic credentials. The wrapper rewrites a request in RoundTrip and hands it to
 * the inner transport's method of the same name, so bounded requests and streams get the same
 * header. Credentials are looked up anew for each request that lacks the header, so a changed
 * environment takes effect on the next one.
 */
#include "harnessruntime/opencode/transport.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/net/url.h"
#include "base/quote.h"
#include "base/strings.h"

namespace travik::harnessruntime::opencode {
namespace {

class ClientTransport final : public Transport {
 public:
  // Zero means no overall limit, so a stream may stay open as long as its Context. The 30 s limit
  // also covers the body and would cut a long event stream off.
  explicit ClientTransport(bool useEnvironmentProxy)
      : requests_(options(std::chrono::seconds(30), useEnvironmentProxy)),
        streams_(options(std::chrono::milliseconds(0), useEnvironmentProxy)) {}

  base::Result<std::unique_ptr<base::http::BodyReader>> request(
      const base::Context& ctx, const base::http::Request& request) const override {
    return requests_.open(ctx, request);
  }
  base::Result<std::unique_ptr<base::http::BodyReader>> open(
      const base::Context& ctx, const base::http::Request& request) const override {
    return streams_.open(ctx, request);
  }

 private:
  static base::http::ClientOptions options(std::chrono::milliseconds timeout, bool useEnvironmentProxy) {
    base::http::ClientOptions o;
    o.timeout = timeout;
    o.timeoutCoversBody = true;
    o.proxyFromEnvironment = useEnvironmentProxy;
    return o;
  }

  base::http::Client requests_;
  base::http::Client streams_;
};

}  // namespace

std::shared_ptr<const Transport> newClientTransport(bool useEnvironmentProxy) {
  return std::make_shared<const ClientTransport>(useEnvironmentProxy);
}

std::string basicAuth(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // closing NUL: "user:pass" has 9 bytes, so 4*3+1 = 13 are reserved, n is 12 and the resize drops
  // the NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

BasicAuthTransport::BasicAuthTransport(std::shared_ptr<const Transport> inner, std::string userEnvVar,
                                       std::string passEnvVar)
    : Inner(std::move(inner)), userEnvVar(std::move(userEnvVar)), passEnvVar(std::move(passEnvVar)) {}

base::http::Request BasicAuthTransport::RoundTrip(const base::http::Request& request) const {
  // A header set by the caller wins, before the environment is even read.
  if (request.headers.has("Authorization")) return request;
  const std::string user = base::getenvString(userEnvVar);
  const std::string password = base::getenvString(passEnvVar);
  if (!base::getenvString("TRAVIK_AUTH_DEBUG").empty()) {
    // The password's length only: the password itself never leaves this function.
    std::fprintf(stderr, "auth debug: envVars=%s/%s user=%s passLen=%zu url=%s\n", userEnvVar.c_str(),
                 passEnvVar.c_str(), base::quote(user).c_str(), password.size(),
                 base::http::redactUrl(request.url).c_str());
  }
  // One of the two is enough: an empty user with a password still gives a header, encoded from ":"
  // and the password.
  if (user.empty() && password.empty()) return request;
  base::http::Request copy = request;
  copy.headers.set("Authorization", basicAuth(user, password));
  return copy;
}

base::Result<std::unique_ptr<base::http::BodyReader>> BasicAuthTransport::request(
    const base::Context& ctx, const base::http::Request& request) const {
  return Inner->request(ctx, RoundTrip(request));
}

base::Result<std::unique_ptr<base::http::BodyReader>> BasicAuthTransport::open(
    const base::Context& ctx, const base::http::Request& request) const {
  return Inner->open(ctx, RoundTrip(request));
}

}  // namespace travik::harnessruntime::opencode
