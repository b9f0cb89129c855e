#include "base/net/url.h"

#include <gtest/gtest.h>

namespace travik::base::http {
namespace {

TEST(Url, ParsesWhatARequestNeeds) {
  struct Case {
    std::string in, host;
    bool ip;
    std::uint16_t port;
    std::string hostHeader, target, text;
  };
  const Case cases[] = {
      {"http://example.com", "example.com", false, 80, "example.com", "/", "http://example.com/"},
      {"HTTPS://Example.COM/a/b?x=1&y=%20", "example.com", false, 443, "Example.COM", "/a/b?x=1&y=%20",
       "https://Example.COM/a/b?x=1&y=%20"},
      {"http://127.0.0.1:8080/x", "127.0.0.1", true, 8080, "127.0.0.1:8080", "/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]:9000/v?q", "::1", true, 9000, "[::1]:9000", "/v?q", "http://[::1]:9000/v?q"},
      {"https://[2001:db8::1]/", "2001:db8::1", true, 443, "[2001:db8::1]", "/", "https://[2001:db8::1]/"},
      {"http://user:secret@host:81/p#frag", "host", false, 81, "host:81", "/p", "http://host:81/p"},
      // The userinfo ends at the last "@": the port check and the request agree on the host.
      {"http://u@127.0.0.1:1@127.0.0.2:2/x", "127.0.0.2", true, 2, "127.0.0.2:2", "/x",
       "http://127.0.0.2:2/x"},
      {"http://a@b@c.example", "c.example", false, 80, "c.example", "/", "http://c.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->ipLiteral, c.ip);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->hostHeader, c.hostHeader);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->text, c.text);
  }
}

TEST(Url, RejectsWhatItCannotRequest) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"ftp://example.com/x", "unsupported protocol scheme \"ftp\""},
      {"http:///path", "http: no Host in request URL"},
      {"not a url", "invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parseUrl(c.in);
    ASSERT_FALSE(url.ok());
    EXPECT_NE(url.error().text().find(c.error), std::string::npos) << url.error().text();
  }
}

TEST(Url, PortsAndHostNamesAreCheckedBeforeUse) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted with `port`
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"http://h:65535/", "", 65535},
      {"http://h:1", "", 1},
      {"https://h:00443/", "", 443},
      {"http://h:/x", "", 80},
      {"https://[::1]:/x", "", 443},
      // A port beyond 65535 must not wrap around to another (99999 would reach 34463).
      {"http://127.0.0.1:99999", "parse \"http://127.0.0.1:99999\": invalid port \"99999\""},
      {"http://h:65536/", "parse \"http://h:65536/\": invalid port \"65536\""},
      {"http://h:0/", "parse \"http://h:0/\": invalid port \"0\""},
      {"http://h:000080/", "parse \"http://h:000080/\": invalid port \"000080\""},
      {"http://localhost:-1/global/health",
       "parse \"http://localhost:-1/global/health\": invalid port \"-1\""},
      {"http://h:+80/", "parse \"http://h:+80/\": invalid port \"+80\""},
      {"http://h:80:80/", "parse \"http://h:80:80/\": invalid port \"80:80\""},
      {"http://h:8 0/", "parse \"http://h:8 0/\": invalid port \"8 0\""},
      {"http://[::1]:70000/", "parse \"http://[::1]:70000/\": invalid port \"70000\""},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\""},
      {"http://exa mple.com/", "parse \"http://exa mple.com/\": invalid character \" \" in host name"},
      {"http://a\nb/", "parse \"http://a\\nb/\": invalid character \"\\n\" in host name"},
      {"http://h\xc3\xa9/", "parse \"http://h\xc3\xa9/\": invalid character \"\xc3\xa9\" in host name"},
      // The URL is quoted as written, minus its user information.
      {"HTTP://user:hunter2@Host:99999/p?q", "parse \"HTTP://Host:99999/p?q\": invalid port \"99999\""},
      // Boost.URL would end this host early and send the rest as the path, to 127.0.0.1.
      {"https://127.0.0.1ole.org/x",
       "parse \"https://127.0.0.1ole.org/x\": invalid character \"o\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parseUrl(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(url.ok()) << url.error().text();
      EXPECT_EQ(url->port, c.port);
      continue;
    }
    ASSERT_FALSE(url.ok()) << "port " << url->port;
    EXPECT_EQ(url.error().text(), c.error);
    EXPECT_NE(url.error().self<UrlError>(), nullptr);
  }
}

TEST(Url, LocationsWithBadPortsAreRefused) {
  auto base = parseUrl("http://a.example:8080/dir/page");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"http://b.example:99999/x",
       "failed to parse Location header \"http://b.example:99999/x\": invalid port \"99999\""},
      {"//u:p@b.example:-1/x", "failed to parse Location header \"//b.example:-1/x\": invalid port \"-1\""},
  };
  for (const auto& [location, want] : cases) {
    auto next = resolveUrl(*base, location);
    ASSERT_FALSE(next.ok()) << location;
    EXPECT_EQ(next.error().text(), want);
  }
}

TEST(Url, ResolvesLocations) {
  auto base = parseUrl("http://u:p@a.example:8080/dir/page?x=1");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"other", "http://a.example:8080/dir/other"}, {"../up?y=2", "http://a.example:8080/up?y=2"},
      {"/abs", "http://a.example:8080/abs"},        {"//b.example/x", "http://b.example/x"},
      {"https://c.example/", "https://c.example/"}, {"//u@d.example:1@e.example:2/y", "http://e.example:2/y"},
  };
  for (const auto& [location, want] : cases) {
    auto next = resolveUrl(*base, location);
    ASSERT_TRUE(next.ok()) << location;
    EXPECT_EQ(next->text, want) << location;
  }
}

TEST(Url, RedactsUserinfoEvenWhenUnparsable) {
  EXPECT_EQ(redactUrl("http://user:pw@host/x@y"), "http://host/x@y");
  EXPECT_EQ(redactUrl("http://us er:p w@ho st/"), "http://ho st/");
  EXPECT_EQ(redactUrl("//user:pw@host/x"), "//host/x");
  EXPECT_EQ(redactUrl("http://host/path"), "http://host/path");
}

}  // namespace
}  // namespace travik::base::http
