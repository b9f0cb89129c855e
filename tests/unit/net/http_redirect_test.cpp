#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "test_server.h"

namespace travik::base::http {
namespace {

using nettest::TestServer;

class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    // "code=NNN&to=LOCATION": the Location is the rest of the query, taken raw, so that it
    // may carry a query of its own.
    server_.route("/redirect", [](ServerRequest& r, ResponseWriter& w) {
      w.headers().set("Location", r.query.substr(r.query.find("&to=") + 4));
      w.writeHeader(std::stoi(r.query.substr(5)));
      (void)w.write("redirect body, to be discarded");
    });
    server_.route("/loop", [](ServerRequest&, ResponseWriter& w) {
      w.headers().set("Location", "/loop");
      w.writeHeader(302);
    });
    server_.route("/echo", [](ServerRequest& r, ResponseWriter& w) {
      w.headers().set("X-Method", r.method);
      w.headers().set("X-Body", r.body);
      w.headers().set("X-Authorization", r.headers.get("Authorization").value_or("-"));
      w.headers().set("X-Cookie", r.headers.get("Cookie").value_or("-"));
      w.headers().set("X-Content-Type", r.headers.get("Content-Type").value_or("-"));
      w.headers().set("X-Host", r.headers.get("Host").value_or("-"));
    });
    server_.start();
  }

  std::string redirect(int code, const std::string& to) {
    return server_.url("/redirect?code=" + std::to_string(code) + "&to=" + to);
  }

  TestServer server_;
};

TEST_F(Redirects, FollowMethodBodyAndCredentialRules) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string name;
    std::string method;
    int code;
    std::string to;
    std::string wantMethod, wantBody, wantAuth, wantUrl;
  };
  const std::string sameHost = "http://127.0.0.1:" + port + "/echo";
  const std::string otherHost = "http://localhost:" + port + "/echo";
  const Case cases[] = {
      {"301 POST becomes GET", "POST", 301, "/echo", "GET", "", "Bearer t", sameHost},
      {"302 POST becomes GET", "POST", 302, "/echo", "GET", "", "Bearer t", sameHost},
      {"303 PUT becomes GET", "PUT", 303, "/echo", "GET", "", "Bearer t", sameHost},
      {"302 HEAD stays HEAD", "HEAD", 302, "/echo", "HEAD", "", "Bearer t", sameHost},
      {"307 keeps POST and body", "POST", 307, "/echo", "POST", "payload", "Bearer t", sameHost},
      {"308 keeps PUT and body", "PUT", 308, "/echo", "PUT", "payload", "Bearer t", sameHost},
      {"relative Location", "GET", 302, "echo", "GET", "", "Bearer t", sameHost},
      {"absolute Location, same host", "GET", 301, sameHost, "GET", "", "Bearer t", sameHost},
      {"other host drops credentials", "GET", 302, otherHost, "GET", "", "-", otherHost},
      {"other host with 307 keeps body, drops credentials", "POST", 307, otherHost, "POST", "payload", "-",
       otherHost},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = nettest::request(
        c.method, redirect(c.code, c.to),
        {{"Authorization", "Bearer t"}, {"Cookie", "session=s"}, {"Content-Type", "text/plain"}});
    if (c.method != "GET" && c.method != "HEAD") request.body = "payload";
    auto response = client.send(Context::background(), request);
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, c.wantUrl);
    EXPECT_EQ(response->headers.get("X-Method"), c.wantMethod);
    EXPECT_EQ(response->headers.get("X-Body"), c.wantBody);
    EXPECT_EQ(response->headers.get("X-Authorization"), c.wantAuth);
    EXPECT_EQ(response->headers.get("X-Cookie"), c.wantAuth == "-" ? "-" : "session=s");
    EXPECT_EQ(response->headers.get("X-Content-Type"), c.wantBody.empty() ? "-" : "text/plain");
    EXPECT_EQ(response->body, "");
  }
}

TEST_F(Redirects, CredentialsStayDroppedWhenARedirectComesBack) {
  // 127.0.0.1 -> localhost -> 127.0.0.1: the second hop must not restore them.
  const std::string back = "http://127.0.0.1:" + std::to_string(server_.port()) + "/echo";
  const std::string via =
      "http://localhost:" + std::to_string(server_.port()) + "/redirect?code=302&to=" + back;
  Request request = nettest::get(redirect(302, via), {{"Authorization", "Bearer t"}});
  auto response = Client().send(Context::background(), request);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->url, back);
  EXPECT_EQ(response->headers.get("X-Authorization"), "-");
}

TEST_F(Redirects, CallersHostHeaderStaysWithItsHost) {
  const std::string port = std::to_string(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"/echo", "virtual.example"},
      {"http://127.0.0.1:" + port + "/echo", "virtual.example"},
      {"http://localhost:" + port + "/echo", "localhost:" + port},
  };
  for (const auto& [location, wantHost] : cases) {
    SCOPED_TRACE(location);
    auto response = Client().send(Context::background(),
                                  nettest::get(redirect(302, location), {{"Host", "virtual.example"}}));
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(response->headers.get("X-Host"), wantHost);
  }
}

TEST_F(Redirects, LocationWithABadPortIsNotFollowed) {
  const std::string from = redirect(302, "http://127.0.0.1:99999/echo");
  auto response = Client().send(Context::background(), nettest::get(from));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(
      response.error().text(),
      "Get \"" + from +
          "\": failed to parse Location header \"http://127.0.0.1:99999/echo\": invalid port \"99999\"");
}

TEST_F(Redirects, StopAfterTheLimit) {
  struct Case {
    int limit;
    std::string text;
  };
  const std::string loop = server_.url("/loop");
  const Case cases[] = {
      {10, "Get \"" + loop + "\": stopped after 10 redirects"},
      {2, "Get \"" + loop + "\": stopped after 2 redirects"},
  };
  for (const Case& c : cases) {
    auto response = Client(nettest::options<ClientOptions>([&](auto& o) {
                      o.maxRedirects = c.limit;
                    })).send(Context::background(), nettest::get(loop));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text(), c.text);
    EXPECT_EQ(response.error().as<TransportError>(), nullptr);
  }
}

}  // namespace
}  // namespace travik::base::http
