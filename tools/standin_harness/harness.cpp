#include "harness.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/json.h"

namespace travik::tools {
namespace {

std::string basicAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

void writeJSON(base::http::ResponseWriter& writer, int status, const std::string& body) {
  writer.headers().set("Content-Type", "application/json");
  writer.writeHeader(status);
  (void)writer.write(body);
}

}  // namespace

HarnessIdentity identityFor(const std::string& argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  HarnessIdentity identity;
  // Versions at the native-artifact minimums of the two harnesses, so that every
  // capability is on unless a test asks for an older one.
  if (base == "kilo") {
    identity = {"kilo", "7.3.21"};
  } else {
    identity = {"opencode", "1.18.1"};
  }
  if (const char* v = std::getenv("TRAVIK_STANDIN_HARNESS_VERSION"); v != nullptr && v[0] != '\0') {
    identity.version = v;
  }
  return identity;
}

Harness::Harness(HarnessIdentity identity, Credentials credentials)
    : identity_(std::move(identity)),
      expectedAuthorization_(credentials.username.empty() && credentials.password.empty()
                                 ? std::string()
                                 : basicAuthorization(credentials.username, credentials.password)) {}

void Harness::installRoutes(base::http::Server& server) {
  server.route("/global/health",
               guarded([this](auto& request, auto& writer) { handleHealth(request, writer); }));
}

base::http::Handler Harness::guarded(base::http::Handler handler) const {
  return [this, handler = std::move(handler)](base::http::ServerRequest& request,
                                              base::http::ResponseWriter& writer) {
    if (!expectedAuthorization_.empty() && request.headers.get("Authorization") != expectedAuthorization_) {
      writer.headers().set("WWW-Authenticate", "Basic realm=\"" + identity_.name + "\"");
      writer.writeHeader(401);
      (void)writer.write("Unauthorized");
      return;
    }
    handler(request, writer);
  };
}

void Harness::handleHealth(base::http::ServerRequest& request, base::http::ResponseWriter& writer) const {
  if (request.method != "GET") {
    writer.writeHeader(405);
    return;
  }
  base::json::Writer w;
  w.beginObject();
  w.key("healthy");
  w.boolean(true);
  w.key("version");
  w.string(identity_.version);
  w.endObject();
  writeJSON(writer, 200, w.take());
}

}  // namespace travik::tools
