#include "base/net/proxy.h"

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "net_test_util.h"
#include "proxy_fixture.h"
#include "test_server.h"

namespace travik::base::http {
namespace {

using nettest::EnvGuard;

// "direct", "host:port", or "host:port auth" for the proxy chosen; "error: ..." on failure.
std::string choose(const ProxyEnvironment& env, const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return "bad url";
  auto proxy = selectProxy(env, *parsed);
  if (!proxy) return "error: " + proxy.error().text();
  if (!*proxy) return "direct";
  std::string out = (*proxy)->host + ":" + std::to_string((*proxy)->port);
  if (!(*proxy)->authorization.empty()) out += " " + (*proxy)->authorization;
  return out;
}

TEST(ProxySelection, FollowsTheEnvironmentRules) {
  struct Case {
    std::string name;
    ProxyEnvironment env;
    std::string url;
    std::string want;
  };
  const ProxyEnvironment both{"http://hp:3128", "hs:8443", ""};
  auto withNoProxy = [&](std::string noProxy) {
    ProxyEnvironment env = both;
    env.noProxy = std::move(noProxy);
    return env;
  };
  const Case cases[] = {
      {"http uses HTTP_PROXY", both, "http://example.com/", "hp:3128"},
      {"https uses HTTPS_PROXY, no scheme means http", both, "https://example.com/", "hs:8443"},
      {"https without HTTPS_PROXY is direct", {"http://hp:3128", "", ""}, "https://example.com/", "direct"},
      {"default proxy port", {"http://hp", "", ""}, "http://example.com/", "hp:80"},
      {"localhost never", both, "http://localhost:8080/", "direct"},
      {"127/8 never", both, "http://127.3.2.1/", "direct"},
      {"::1 never", both, "https://[::1]:443/", "direct"},
      {"* bypasses all", withNoProxy("*"), "http://example.com/", "direct"},
      {"name matches itself", withNoProxy("example.com"), "http://example.com/", "direct"},
      {"name matches subdomains", withNoProxy("example.com"), "http://api.example.com/", "direct"},
      {"name is not a suffix match", withNoProxy("example.com"), "http://badexample.com/", "hp:3128"},
      {"leading dot: subdomains only", withNoProxy(".example.com"), "http://example.com/", "hp:3128"},
      {"leading dot matches subdomain", withNoProxy(".example.com"), "http://a.b.example.com/", "direct"},
      {"*. form", withNoProxy("*.example.com"), "http://a.example.com/", "direct"},
      {"case-insensitive", withNoProxy("EXAMPLE.com"), "http://Example.COM/", "direct"},
      {"comma and space separated", withNoProxy("a.test, b.test c.test"), "http://c.test/", "direct"},
      {"port must match", withNoProxy("example.com:8080"), "http://example.com/", "hp:3128"},
      {"port matches", withNoProxy("example.com:8080"), "http://example.com:8080/", "direct"},
      {"IP literal", withNoProxy("192.168.1.10"), "http://192.168.1.10/", "direct"},
      {"other IP", withNoProxy("192.168.1.10"), "http://192.168.1.11/", "hp:3128"},
      {"IPv4 CIDR inside", withNoProxy("10.0.0.0/8"), "http://10.200.3.4/", "direct"},
      {"IPv4 CIDR outside", withNoProxy("10.0.0.0/8"), "http://11.0.0.1/", "hp:3128"},
      {"IPv6 CIDR", withNoProxy("2001:db8::/32"), "https://[2001:db8:0:1::5]/", "direct"},
      {"IPv6 with port", withNoProxy("[2001:db8::1]:443"), "https://[2001:db8::1]/", "direct"},
      {"CIDR does not match names", withNoProxy("10.0.0.0/8"), "http://ten.example/", "hp:3128"},
      {"userinfo becomes Basic credentials",
       {"http://user:pass@hp:1", "", ""},
       "http://example.com/",
       "hp:1 Basic dXNlcjpwYXNz"},
      {"userinfo is percent-decoded",
       {"http://us%40r:p%3Ass@hp:1", "", ""},
       "http://example.com/",
       "hp:1 Basic dXNAcjpwOnNz"},
      {"proxy port out of range",
       {"http://user:pw@hp:99999", "", ""},
       "http://example.com/",
       "error: invalid proxy address \"http://hp:99999\": invalid port \"99999\""},
      {"signed proxy port, no scheme",
       {"hp:-1", "", ""},
       "http://example.com/",
       "error: invalid proxy address \"hp:-1\": invalid port \"-1\""},
      {"host cut short by a second @",
       {"http://user:pw@hp:0@real:3128", "", ""},
       "http://example.com/",
       "error: invalid proxy address \"http://real:3128\""},
      {"unsupported proxy scheme",
       {"socks5://hp:1080", "", ""},
       "http://example.com/",
       "error: unsupported proxy scheme \"socks5\" in \"socks5://hp:1080\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.env, c.url), c.want);
  }
}

TEST(ProxySelection, UpperCaseVariablesWinUnlessEmpty) {
  EnvGuard hu("HTTP_PROXY", "upper:1");
  EnvGuard hl("http_proxy", "lower:1");
  EnvGuard su("HTTPS_PROXY", "");
  EnvGuard sl("https_proxy", "lower:2");
  EnvGuard nu("NO_PROXY", std::nullopt);
  EnvGuard nl("no_proxy", "lower.test");
  ProxyEnvironment env = ProxyEnvironment::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "lower:2");
  EXPECT_EQ(env.noProxy, "lower.test");
}

class ForwardProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::create({});
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->route("/direct", [](ServerRequest&, ResponseWriter& w) { (void)w.write("direct"); });
    ASSERT_TRUE(server_->start().ok());
  }

  nettest::ProxyFixture proxy_;
  std::unique_ptr<Server> server_;
};

TEST_F(ForwardProxy, SendsAbsoluteTargetAndCredentialsToTheProxy) {
  EnvGuard http("HTTP_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy_.port()));
  EnvGuard none("NO_PROXY", std::nullopt);
  Client client;
  auto response = client.send(Context::background(), nettest::get("http://example.test/path?q=1"));
  ASSERT_TRUE(response.ok()) << response.error().text();
  // The fixture's answer has neither length nor chunks: its end is the connection's.
  EXPECT_EQ(response->body, "proxied GET http://example.test/path?q=1 HTTP/1.1");
  auto heads = proxy_.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nHost: example.test\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << heads[0];
}

TEST_F(ForwardProxy, LoopbackGoesDirect) {
  EnvGuard http("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy_.port()));
  Client client;
  auto response = client.send(
      Context::background(), nettest::get("http://127.0.0.1:" + std::to_string(server_->port()) + "/direct"));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->body, "direct");
  EXPECT_TRUE(proxy_.heads().empty());
}

TEST_F(ForwardProxy, UnreachableProxyErrorNamesItWithoutCredentials) {
  const std::uint16_t port = nettest::closedPort();
  EnvGuard http("HTTP_PROXY", "http://user:hunter2@127.0.0.1:" + std::to_string(port));
  Client client;
  auto response = client.send(Context::background(), nettest::get("http://example.test/x"));
  ASSERT_FALSE(response.ok());
  const std::string p = std::to_string(port);
  EXPECT_EQ(response.error().text(), "Get \"http://example.test/x\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                                         p + ": connect: connection refused");
  EXPECT_NE(response.error().as<TransportError>(), nullptr);
}

}  // namespace
}  // namespace travik::base::http
