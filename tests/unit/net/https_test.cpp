// HTTPS against the server with certificates from a test CA made on the fly.
#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "net_test_util.h"
#include "proxy_fixture.h"
#include "test_ca.h"
#include "test_server.h"

namespace travik::base::http {
namespace {

using nettest::EnvGuard;
using nettest::TestServer;

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* server : {&good_, &other_}) {
      server->route("/", [](ServerRequest& r, ResponseWriter& w) {
        (void)w.write(r.body.empty() ? "secure" : r.body);
      });
      server->start();
    }
  }

  static base::http::ServerOptions tls(const nettest::TestCa::Leaf& leaf) {
    return nettest::options<ServerOptions>([&](auto& o) {
      o.maxBodyBytes = 4 << 20;
      o.tlsCertFile = leaf.certFile;
      o.tlsKeyFile = leaf.keyFile;
    });
  }

  nettest::TestCa ca_;
  nettest::TestCa::Leaf goodLeaf_ = ca_.issue("good", "DNS:localhost,DNS:example.test,IP:127.0.0.1");
  nettest::TestCa::Leaf otherLeaf_ = ca_.issue("other", "DNS:other.test");
  TestServer good_{tls(goodLeaf_)};
  TestServer other_{tls(otherLeaf_)};
  EnvGuard certDir_{"SSL_CERT_DIR", std::nullopt};
  EnvGuard noProxy_{"HTTPS_PROXY", std::nullopt};
};

TEST_F(Https, VerifiesTheChainAndTheName) {
  struct Case {
    std::string name;
    std::optional<std::string> caFile;
    std::string url;
    std::string error;  // empty: success
  };
  const std::string verify = "tls: failed to verify certificate: x509: ";
  const Case cases[] = {
      {"trusted CA, IP address SAN", ca_.caFile(), good_.url("/", "127.0.0.1", "https"), ""},
      {"trusted CA, DNS SAN", ca_.caFile(), good_.url("/", "localhost", "https"), ""},
      {"system trust only", std::nullopt, good_.url("/", "127.0.0.1", "https"),
       verify + "certificate signed by unknown authority"},
      {"address not in the certificate", ca_.caFile(), other_.url("/", "127.0.0.1", "https"),
       verify + "certificate is valid for other.test, not 127.0.0.1"},
      {"name not in the certificate", ca_.caFile(), other_.url("/", "localhost", "https"),
       verify + "certificate is valid for other.test, not localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard certFile("SSL_CERT_FILE", c.caFile);
    auto response = Client().send(Context::background(), nettest::get(c.url));
    if (c.error.empty()) {
      ASSERT_TRUE(response.ok()) << response.error().text();
      EXPECT_EQ(response->body, "secure");
      continue;
    }
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text(), "Get \"" + c.url + "\": " + c.error);
    EXPECT_NE(response.error().as<TransportError>(), nullptr);
  }
}

TEST_F(Https, CarriesLargeBodiesBothWays) {
  EnvGuard certFile("SSL_CERT_FILE", ca_.caFile());
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  auto response = Client().send(Context::background(),
                                nettest::request("POST", good_.url("/", "127.0.0.1", "https"), {}, body));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_TRUE(response->body == body);
}

TEST_F(Https, TunnelsThroughTheProxyWithConnect) {
  nettest::ProxyFixture proxy;
  EnvGuard certFile("SSL_CERT_FILE", ca_.caFile());
  EnvGuard https("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  EnvGuard noProxy("NO_PROXY", std::nullopt);
  Client client;
  const std::string authority = "example.test:" + std::to_string(good_.port());
  auto response = client.send(Context::background(), nettest::get("https://" + authority + "/"));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->body, "secure");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
}

}  // namespace
}  // namespace travik::base::http
