#include "base/net/headers.h"

#include <gtest/gtest.h>

namespace travik::base::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndSetReplacesEveryValue) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "o");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("Missing"), std::nullopt);

  h.set("SET-cookie", "c=3");  // takes the first one's place, drops the rest
  EXPECT_EQ(h, (Headers{{"Set-Cookie", "c=3"}, {"X-Other", "o"}}));

  h.set("New", "n");
  h.remove("x-other");
  EXPECT_EQ(h, (Headers{{"Set-Cookie", "c=3"}, {"New", "n"}}));
  EXPECT_FALSE(h.has("X-Other"));
}

}  // namespace
}  // namespace travik::base::http
