// The release binary is fully static and works in an empty root holding only itself,
// /etc/hosts and /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

TEST(StaticBinary, LddSaysNotDynamic) {
  if (!TRAVIK_STATIC_BUILD) GTEST_SKIP() << "sanitizer builds link dynamically";
  CommandResult r = runProgram("/usr/bin/ldd", {travikBinary()}, Env());
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("not a dynamic executable"), std::string::npos) << said;
}

// A root holding only the binary, /tmp and, when given, /etc/hosts with `hosts`.
base::TempDir makeRoot(const std::optional<std::string>& hosts) {
  auto root = base::TempDir::create("travik-root");
  EXPECT_TRUE(root.ok());
  const std::string r = root->path();
  EXPECT_EQ(::mkdir((r + "/tmp").c_str(), 01777), 0);
  if (hosts) {
    EXPECT_EQ(::mkdir((r + "/etc").c_str(), 0755), 0);
    std::ofstream(r + "/etc/hosts") << *hosts;
  }
  CommandResult copy = runProgram("/bin/cp", {travikBinary(), r + "/travik"}, Env());
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  return std::move(root).value();
}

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

  CommandResult version = runProgram("/usr/sbin/chroot", {r, "/travik", "version"}, Env());
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out.rfind("travik version ", 0), 0u) << version.out;

  // A host name is resolved through /etc/hosts alone, and the cache lands in /tmp.
  StandinPlatform platform;
  std::string url = platform.url();
  url.replace(url.find("127.0.0.1"), 9, "standin.internal");
  CommandResult me = runProgram("/usr/sbin/chroot", {r, "/travik", "me"}, platformEnv(url));
  EXPECT_EQ(me.exitCode, 0) << me.err;
  EXPECT_NE(me.out.find("\"id\": \"sbx_test\""), std::string::npos) << me.out;
  struct stat st {};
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
    base::TempDir root = makeRoot(hosts);
    CommandResult me = runProgram("/usr/sbin/chroot", {root.path(), "/travik", "me"}, platformEnv(url));
    EXPECT_EQ(me.exitCode, 0) << me.err;
    EXPECT_NE(me.out.find("\"id\": \"sbx_test\""), std::string::npos) << me.out;
  }
}

// The functions of src/hot_functions.order are linked together, not spread over the
// executable: the terminal server's start-up and connection code then share the few
// pages the idle server maps.
TEST(StaticBinary, HotFunctionsArePackedTogether) {
  const std::string order = TRAVIK_HOT_ORDER;
  if (order.empty()) GTEST_SKIP() << "linked without the hot-code order (no lld, or a sanitizer build)";
  auto listed = base::readFile(order);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::set<std::string> names;
  std::istringstream lines(*listed);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty()) names.insert(name);
  }
  CommandResult nm = runProgram("/usr/bin/nm", {"-S", "--defined-only", travikBinary()}, Env());
  ASSERT_EQ(nm.exitCode, 0) << nm.err;
  std::map<unsigned long, unsigned long> placed;  // address -> size, of the listed functions
  std::size_t found = 0;
  std::istringstream symbols(nm.out);
  for (std::string line; std::getline(symbols, line);) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name) || names.count(name) == 0) continue;
    ++found;
    placed[std::stoul(address, nullptr, 16)] = std::stoul(size, nullptr, 16);
  }
  // A list gone stale with the code still links, but then this check says little.
  ASSERT_GE(found * 2, names.size()) << "most of " << order << " is missing: run scripts/update-link-order";
  unsigned long bytes = 0;
  for (const auto& [address, size] : placed) bytes += size;
  const unsigned long span = placed.rbegin()->first + placed.rbegin()->second - placed.begin()->first;
  // The linker moves whole sections: a listed function of the C library brings the rest
  // of its object file along (glibc is not built with a section per function), so the
  // range holds some unlisted code. Left unordered they spread over megabytes.
  EXPECT_LE(span, 2 * bytes) << "the listed functions take " << bytes << " bytes over " << span;
}

}  // namespace
}  // namespace travik::testing
