#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace travik::config {
namespace {

// An empty optional removes the variable, while an empty string leaves it set but empty. Load()
// must report both as not set.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(ConfigLoad, ValidationOrderAndNormalisation) {
  const std::string token = std::string(kSandboxTokenPrefix) + "abc";
  const std::string shortToken(kSandboxTokenPrefix.substr(0, kSandboxTokenPrefix.size() - 1));
  const std::string invalid =
      "TRAVIK_SANDBOX_TOKEN has invalid format (must start with " + std::string(kSandboxTokenPrefix) + ")";
  struct Case {
    const char* name;
    std::optional<std::string> url, id, token;
    std::string wantError;    // empty = success
    std::string wantBaseURL;  // on success
  };
  const Case cases[] = {
      {"all unset names the URL only", std::nullopt, std::nullopt, std::nullopt, "TRAVIK_API_URL not set",
       ""},
      {"empty URL", "", "sb", token, "TRAVIK_API_URL not set", ""},
      {"missing id wins over a malformed token", "http://x", "", "bogus", "TRAVIK_SANDBOX_ID not set", ""},
      {"missing token", "http://x", "sb", std::nullopt, "TRAVIK_SANDBOX_TOKEN not set", ""},
      {"token without prefix", "http://x", "sb", "Bearer abc", invalid, ""},
      {"token one short of the prefix", "http://x", "sb", shortToken, invalid, ""},
      {"prefix alone is accepted", "http://x", "sb", std::string(kSandboxTokenPrefix), "", "http://x"},
      {"all trailing slashes removed", "http://x/api///", "sb", token, "", "http://x/api"},
      {"only slashes gives an empty base", "///", "sb", token, "", ""},
      {"white space is kept", " http://x ", "sb", token, "", " http://x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOrUnset("TRAVIK_API_URL", c.url);
    setOrUnset("TRAVIK_SANDBOX_ID", c.id);
    setOrUnset("TRAVIK_SANDBOX_TOKEN", c.token);
    auto got = Load();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->BaseURL, c.wantBaseURL);
      EXPECT_EQ(got->SandboxID, *c.id);
      EXPECT_EQ(got->Token, *c.token);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantError);
      EXPECT_EQ(got.error().text().find("Bearer abc"), std::string::npos) << "token leaked";
    }
  }
}

}  // namespace
}  // namespace travik::config
