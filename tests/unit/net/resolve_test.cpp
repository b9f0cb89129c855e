#include "base/net/resolve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/files.h"

namespace travik::base::net {
namespace {

// Flattens each endpoint to text such as "::1 8080", so whole lists compare in order and a
// mismatch prints readably.
std::vector<std::string> texts(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.address().to_string() + " " + std::to_string(e.port()));
  return out;
}

TEST(Resolve, LocalhostNames) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},   {"LocalHost", true},          {"localhost.", true},
      {"a.localhost", true}, {"b.a.LOCALHOST.", true},     {".localhost", false},
      {"xlocalhost", false}, {"localhost.example", false}, {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isLocalhostName(name), want) << name;
}

TEST(Resolve, LocalhostFromTheHostsFileElseLoopback) {
  auto dir = TempDir::create("travik-resolve-test-");
  ASSERT_TRUE(dir.ok());
  const std::vector<std::string> loopback = {"127.0.0.1 8080", "::1 8080"};
  struct Case {
    std::string name;
    std::optional<std::string> hosts;  // nullopt: no hosts file
    std::string host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no hosts file", std::nullopt, "localhost", loopback},
      {"hosts file without a localhost line", "127.0.0.1 standin.internal\n", "localhost", loopback},
      {"listed addresses in file order",
       "127.0.0.2 localhost\n10.0.0.1 other\n::1 ip6-localhost localhost\n",
       "localhost",
       {"127.0.0.2 8080", "::1 8080"}},
      {"comments and case",
       "# 10.0.0.9 localhost\n127.0.0.3 LOCALHOST. # here\n",
       "localhost.",
       {"127.0.0.3 8080"}},
      {"a subdomain listed", "127.0.0.4 app.localhost\n", "app.localhost", {"127.0.0.4 8080"}},
      {"a subdomain not listed", "127.0.0.4 app.localhost\n", "api.localhost", loopback},
      {"a malformed address is skipped", "not-an-ip localhost\n", "localhost", loopback},
      {"tabs, a CRLF line end and no final line feed",
       "  127.0.0.5\tother\t localhost\r\n::1\tlocalhost",
       "localhost",
       {"127.0.0.5 8080", "::1 8080"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->path() + "/hosts";
    std::remove(path.c_str());
    if (c.hosts) std::ofstream(path) << *c.hosts;
    EXPECT_EQ(texts(localhostEndpoints(c.host, 8080, path)), c.want);
  }
}

TEST(Resolve, LookupAnswersLocalhostWithLoopbackOnly) {
  for (const char* name : {"localhost", "api.localhost"}) {
    auto found = lookupHost(name, 443);
    ASSERT_TRUE(found.ok()) << found.error().text();
    // The loop below would pass on an empty answer.
    ASSERT_FALSE(found->empty());
    for (const auto& e : *found) {
      EXPECT_TRUE(e.address().is_loopback()) << name << " " << e.address().to_string();
      EXPECT_EQ(e.port(), 443);
    }
  }
}

}  // namespace
}  // namespace travik::base::net
