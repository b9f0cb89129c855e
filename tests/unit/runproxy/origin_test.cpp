#include "runproxy/command/origin.h"

#include <gtest/gtest.h>

namespace travik::runproxy::command {
namespace {

TEST(NormalizeOrigin, Table) {
  const std::string invalid = "TRAVIK_FRONTEND_URL must be an absolute URL origin";
  struct Case {
    const char* raw;
    const char* want;  // nullptr: the error
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"https://app.example.com", "https://app.example.com"},
      {"  https://app.example.com/  ", "https://app.example.com"},
      {"HTTPS://App.Example.com:8443/path?q=1#frag", "https://app.example.com:8443"},
      // A browser never sends the scheme's default port.
      {"https://app.example:443", "https://app.example"},
      {"http://app.example:80/", "http://app.example"},
      {"http://app.example:443", "http://app.example:443"},
      {"https://app.example:80", "https://app.example:80"},
      {"http://user:secret@localhost:3000/x", "http://localhost:3000"},
      {"http://[::1]:5173", "http://[::1]:5173"},
      {"localhost:3000", nullptr},
      {"app.example.com", nullptr},
      {"/relative/path", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"ht tp://x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = normalizeOrigin(c.raw);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), invalid);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A request's Origin header against the configured origin, as a browser would send it.
TEST(CheckOrigin, Table) {
  using base::http::Headers;
  struct Case {
    const char* name;
    const char* configured;  // TRAVIK_FRONTEND_URL
    Headers request;
    OriginCheck want;
  };
  const Case cases[] = {
      {"no Origin", "https://app.example", {}, OriginCheck::absent},
      {"no Origin, nothing configured", "", {}, OriginCheck::absent},
      {"the frontend", "https://app.example", {{"Origin", "https://app.example"}}, OriginCheck::allowed},
      {"default port configured",
       "https://app.example:443",
       {{"Origin", "https://app.example"}},
       OriginCheck::allowed},
      {"default http port configured",
       "http://app.example:80",
       {{"Origin", "http://app.example"}},
       OriginCheck::allowed},
      {"default port sent",
       "https://app.example",
       {{"Origin", "https://app.example:443"}},
       OriginCheck::allowed},
      {"case of scheme and host",
       "https://app.example",
       {{"Origin", "HTTPS://App.EXAMPLE"}},
       OriginCheck::allowed},
      {"trailing slash configured",
       "https://app.example/",
       {{"Origin", "https://app.example"}},
       OriginCheck::allowed},
      {"trailing slash sent",
       "https://app.example",
       {{"Origin", "https://app.example/"}},
       OriginCheck::foreign},
      {"another port", "https://app.example", {{"Origin", "https://app.example:8443"}}, OriginCheck::foreign},
      {"another scheme", "https://app.example", {{"Origin", "http://app.example"}}, OriginCheck::foreign},
      {"another host", "https://app.example", {{"Origin", "https://evil.example"}}, OriginCheck::foreign},
      {"a suffix of the host",
       "https://app.example",
       {{"Origin", "https://app.example.evil"}},
       OriginCheck::foreign},
      {"null", "https://app.example", {{"Origin", "null"}}, OriginCheck::foreign},
      {"empty", "https://app.example", {{"Origin", ""}}, OriginCheck::foreign},
      {"two headers",
       "https://app.example",
       {{"Origin", "https://app.example"}, {"Origin", "https://evil.example"}},
       OriginCheck::foreign},
      {"two equal headers",
       "https://app.example",
       {{"Origin", "https://app.example"}, {"Origin", "https://app.example"}},
       OriginCheck::foreign},
      {"nothing configured", "", {{"Origin", "https://app.example"}}, OriginCheck::foreign},
      {"userinfo sent", "https://app.example", {{"Origin", "https://u@app.example"}}, OriginCheck::foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto configured = normalizeOrigin(c.configured);
    ASSERT_TRUE(configured.ok());
    EXPECT_EQ(checkOrigin(c.request, *configured), c.want);
  }
}

}  // namespace
}  // namespace travik::runproxy::command
