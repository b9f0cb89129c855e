// The release binary is fully static and works in an empty root holding only itself,
// /etc/hosts and /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "base/files.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

// Asks ldd about the built binary and looks only at the text it prints, because ldd exits with a
// failure status for a static file.
TEST(StaticBinary, LddSaysNotDynamic) {
  if (!TRAVIK_STATIC_BUILD) GTEST_SKIP() << "sanitizer builds link dynamically";
  CommandResult r = runProgram("/usr/bin/ldd", {travikBinary()}, Env());
  // Both streams are joined because ldd may print this message on stderr.
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("not a dynamic executable"), std::string::npos) << said;
}

// A root holding only the binary, /tmp and, when given, /etc/hosts with `hosts`.
base::TempDir makeRoot(const std::optional<std::string>& hosts) {
  auto root = base::TempDir::create("travik-root");
  // EXPECT rather than ASSERT: gtest's fatal assertions return void, so they can't be used in a
  // function that returns a value.
  EXPECT_TRUE(root.ok());
  const std::string r = root->path();
  EXPECT_EQ(::mkdir((r + "/tmp").c_str(), 01777), 0);
  if (hosts) {
    EXPECT_EQ(::mkdir((r + "/etc").c_str(), 0755), 0);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a command reads it.
    std::ofstream(r + "/etc/hosts") << *hosts;
  }
  CommandResult copy = runProgram("/bin/cp", {travikBinary(), r + "/travik"}, Env());
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  return std::move(root).value();
}

// Sets no TMPDIR, so the cache file is expected in the root's own /tmp.
Env platformEnv(const std::string& url) {
  Env env;
  env.set("TRAVIK_API_URL", url)
      .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
      .set("TRAVIK_SANDBOX_TOKEN", kStandinToken);
  return env;
}

TEST(StaticBinary, RunsInAnEmptyRoot) {
  if (!TRAVIK_STATIC_BUILD) GTEST_SKIP() << "sanitizer builds link dynamically";
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  base::TempDir root = makeRoot("127.0.0.1 localhost standin.internal\n");
  const std::string r = root.path();

  // Runs first and without platform settings, so a failure here points to the binary not starting
  // rather than to name lookup.
  CommandResult version = runProgram("/usr/sbin/chroot", {r, "/travik", "version"}, Env());
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out.rfind("travik version ", 0), 0u) << version.out;

  // A host name is resolved through /etc/hosts alone, and the cache lands in /tmp.
  StandinPlatform platform;
  std::string url = platform.url();
  url.replace(url.find("127.0.0.1"), 9, "standin.internal");
  // chroot changes the file system view but not the network, so loopback still reaches the
  // platform started outside.
  CommandResult me = runProgram("/usr/sbin/chroot", {r, "/travik", "me"}, platformEnv(url));
  EXPECT_EQ(me.exitCode, 0) << me.err;
  EXPECT_NE(me.out.find("\"id\": \"sbx_test\""), std::string::npos) << me.out;
  struct stat st {};
  // This check runs outside the chroot, hence the prefix on the path.
  EXPECT_EQ(::stat((r + "/tmp/travik-cli-sbx_test.identity.json").c_str(), &st), 0);
}

TEST(StaticBinary, LocalhostIsLoopbackWhateverTheHostsFileSays) {
  if (!TRAVIK_STATIC_BUILD) GTEST_SKIP() << "sanitizer builds link dynamically";
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  StandinPlatform platform;
  std::string url = platform.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"hosts file without a localhost line", "127.0.0.1 standin.internal\n"},
      {"no hosts file", std::nullopt},
  };
  for (const auto& [name, hosts] : cases) {
    SCOPED_TRACE(name);
    // A new root for each case keeps an identity cached by the first from serving the second.
    base::TempDir root = makeRoot(hosts);
    CommandResult me = runProgram("/usr/sbin/chroot", {root.path(), "/travik", "me"}, platformEnv(url));
    EXPECT_EQ(me.exitCode, 0) << me.err;
    EXPECT_NE(me.out.find("\"id\": \"sbx_test\""), std::string::npos) << me.out;
  }
}

}  // namespace
}  // namespace travik::testing
