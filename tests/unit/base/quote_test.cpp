#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace travik::base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII text stays readable.
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\u00a1\u00ff\u205e\U000E0100", "\"\u00a1\u00ff\u205e\U000E0100\""},
      // A well-formed replacement character is a character like any other.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an overlong form, a
      // surrogate and a code point past U+10FFFF are escaped byte by byte.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      // Valid but not printable: C1 control, no-break space, soft hyphen, separators, format
      // characters, private use and noncharacters.
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\u2029\u200b\u3000\u205f", R"("\u2028\u2029\u200b\u3000\u205f")"},
      {"\u0600\u061c\ufeff", R"("\u0600\u061c\ufeff")"},
      {"\ue000\ufdd0\uffff", R"("\ue000\ufdd0\uffff")"},
      {"\U0001d173\U000e0001\U000f0000\U0010ffff", R"("\U0001d173\U000e0001\U000f0000\U0010ffff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << "input bytes: " << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace travik::base
