#include "base/net/tls_trust.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace travik::base::net {
namespace {

TEST(TlsTrust, EnvironmentFirstThenFirstReadableBundleThenDirectories) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::set<std::string> readable;
    TrustSources want;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE wins over bundles",
       {{"SSL_CERT_FILE", "/my/ca.pem"}},
       {"/etc/ssl/cert.pem"},
       {"/my/ca.pem", {}}},
      {"SSL_CERT_DIR alone, colon-separated",
       {{"SSL_CERT_DIR", "/a:/b"}},
       {"/etc/ssl/cert.pem"},
       {"", {"/a", "/b"}}},
      {"both variables", {{"SSL_CERT_FILE", "/f"}, {"SSL_CERT_DIR", "/d"}}, {}, {"/f", {"/d"}}},
      {"empty variables count as unset",
       {{"SSL_CERT_FILE", ""}},
       {"/etc/ssl/ca-bundle.pem"},
       {"/etc/ssl/ca-bundle.pem", {}}},
      {"first readable bundle in order",
       {},
       {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       {"/etc/pki/tls/certs/ca-bundle.crt", {}}},
      {"no bundle: hashed directories", {}, {}, {"", {"/etc/ssl/certs", "/etc/pki/tls/certs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustSources got = selectTrustSources(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        [&](const std::string& path) { return c.readable.count(path) > 0; });
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dirs, c.want.dirs);
  }
}

}  // namespace
}  // namespace travik::base::net
