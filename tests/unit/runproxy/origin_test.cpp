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
      {"HTTPS://App.Example.com:8443/path?q=1#frag", "https://App.Example.com:8443"},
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

}  // namespace
}  // namespace travik::runproxy::command
