/*
 * Compares the string from tailFile with a table of files and limits, and the vector from
 * harnessServeArgs with one expected command line. tailFile reports failures inside the string it
 * returns, so good and bad inputs share one table and one comparison.
 */
#include "commands/harness.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace travik::commands {
namespace {

TEST(TailFile, ReturnsTheLastBytesOrSaysWhyNot) {
  auto dir = base::TempDir::create("travik-tail");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->path();
  const std::string long_ = std::string(100, 'a') + "\xc3\xa9" + std::string(7, 'b');  // é cut in half
  ASSERT_TRUE(base::writeFileAtomic(d + "/empty", "").ok());
  ASSERT_TRUE(base::writeFileAtomic(d + "/short", "one\ntwo\n").ok());
  ASSERT_TRUE(base::writeFileAtomic(d + "/long", long_).ok());

  struct Case {
    std::string file;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes, not characters. "long" has 100 + 2 + 7 = 109 bytes, so a limit of 8
  // keeps the second byte of é and the seven b's. "short" is exactly 8 bytes and comes back whole.
  const Case cases[] = {
      {"empty", 8192, "<empty>"},
      {"short", 8192, "one\ntwo\n"},
      {"short", 8, "one\ntwo\n"},
      {"long", 8, "\xa9" + std::string(7, 'b')},
      {"missing", 8192,
       "<unable to open " + d + "/missing: open " + d + "/missing: no such file or directory>"},
      {"", 8192, "<unable to read " + d + "/: read " + d + "/: is a directory>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + "/" + std::to_string(c.limit));
    EXPECT_EQ(tailFile(d + "/" + c.file, c.limit), c.want);
  }
}

TEST(HarnessServeArgs, NameThenTheServerArguments) {
  EXPECT_EQ(harnessServeArgs("kilo", 4097),
            (std::vector<std::string>{"kilo", "serve", "--hostname", "127.0.0.1", "--port", "4097"}));
}

}  // namespace
}  // namespace travik::commands
