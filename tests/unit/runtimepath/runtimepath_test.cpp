/*
 * Checks how the runtime paths are built from HOME, how a missing or empty HOME is reported, and
 * how path text is cleaned. The first two tests change HOME for the whole process and do not
 * restore it, so each sets the state it needs.
 */
#include "runtimepath/runtimepath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace travik::runtimepath {
namespace {

TEST(RuntimePath, PathsUnderACleanedHome) {
  ::setenv("HOME", "/home//dev/", 1);
  struct Case {
    std::function<base::Result<std::string>()> fn;
    std::string want;
  };
  const Case cases[] = {
      {Root, "/home/dev/.travik"},
      {StateDir, "/home/dev/.travik/state"},
      {StateFile, "/home/dev/.travik/state/post-create.json"},
      {RunDir, "/home/dev/.travik/run"},
      {SocketPath, "/home/dev/.travik/run/travik-cli.sock"},
      {LogDir, "/home/dev/.travik/logs"},
      {CodeServerMachineSettingsDir, "/home/dev/.travik/code-server/Machine"},
      {CodeServerMachineSettingsFile, "/home/dev/.travik/code-server/Machine/settings.json"},
  };
  for (const Case& c : cases) {
    auto got = c.fn();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// An unset HOME and an empty one give different messages under the same prefix.
TEST(RuntimePath, HomeLookupFailures) {
  ::unsetenv("HOME");
  for (auto fn : {Root, SocketPath, LogDir, CodeServerMachineSettingsFile}) {
    auto got = fn();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "resolve home directory: $HOME is not defined");
  }
  ::setenv("HOME", "", 1);
  auto got = StateFile();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "resolve home directory: home directory is empty");
  // The prefix is added by wrapping, so the original error must stay reachable as the cause.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "home directory is empty");
}

// A ".." cancels the element before it, vanishes at the root, and stays at the front of a relative
// path.
TEST(RuntimePath, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
      {"/../a", "/a"},     {"../../a", "../../a"},
      {"a/..", "."},       {"rel/home/", "rel/home"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace travik::runtimepath
