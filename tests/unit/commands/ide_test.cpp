/*
 * Runs RunIde up to the point where it would replace the process with code-server, and checks the
 * program, arguments and environment it hands over. Two seams make this possible: the global
 * replaceProcess hook records the call and returns an error instead of executing, and a fake
 * SandboxEnvironment supplies fixed values and records its inputs. The fixture's temporary root
 * holds the HOME, PATH and programs that RunIde sees. The remaining tests call the lookup and the
 * environment filter directly.
 */
#include "commands/ide.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "provision_fixture.h"

namespace travik::commands {
namespace {

namespace fs = std::filesystem;

// One recorded call of the replaceProcess hook, copied so that it can be checked after RunIde has
// returned.
struct Exec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

class RunIdeTest : public ProvisionTest {
 protected:
  void SetUp() override {
    // Must come first: osRelease() and fake() write below the temporary root that the base set-up
    // creates.
    ProvisionTest::SetUp();
    osRelease("ID=debian\n");
    fake("code-server");
    saved_ = replaceProcess;
    replaceProcess = [this](const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) -> base::Status {
      execs_.push_back({path, argv, env});
      return base::Error("exec stopped by the test");
    };
  }
  void TearDown() override {
    // The hook is global and its lambda captures this fixture, so it has to be put back before the
    // fixture is destroyed.
    replaceProcess = saved_;
    ProvisionTest::TearDown();
  }

  // A sandbox environment that answers with fixed values and records what it was given.
  SandboxEnvironment fakeEnvironment() {
    // Both callbacks capture the fixture, so the returned object must not be used after the test
    // ends.
    SandboxEnvironment e;
    e.sandboxInfo = [this](const base::Context&, client::Client&) {
      ++infoCalls_;
      return SandboxInfo{"/identity/project", {{3000, "https://3000.preview.test"}}};
    };
    e.taskEnv = [this](const std::string& projectPath, const std::map<int64_t, std::string>& ports) {
      taskEnvArgs_.emplace_back(projectPath, ports);
      // The two PORT entries, one with a value and one empty, have to disappear before the exec.
      // PORTAL, TRAVIK_PORT_3000 and XPORT are near matches that a looser comparison would remove
      // as well.
      return std::vector<std::string>{"PATH=/x",
                                      "PORT=3000",
                                      "PORT=",
                                      "PORTAL=1",
                                      "TRAVIK_PORT_3000=u",
                                      "XPORT=2",
                                      "TRAVIK_PROJECT_PATH=" + projectPath};
    };
    return e;
  }

  std::vector<Exec> execs_;
  int infoCalls_ = 0;
  std::vector<std::pair<std::string, std::map<int64_t, std::string>>> taskEnvArgs_;

 private:
  ProcessReplacer saved_;
};

TEST_F(RunIdeTest, TheSandboxEnvironmentReachesCodeServerWithoutPORT) {
  config::Config config{"http://127.0.0.1:1", "sbx", "travik_sbx_x"};
  auto client = client::Client::New(config);
  // Two different project paths are in play. "/work/project" is the directory code-server opens
  // and ends up last in its arguments; "/identity/project" comes from sandboxInfo and goes to
  // taskEnv.
  auto status = RunIde(base::Context::background(), client.get(), "/work/project", fakeEnvironment());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "exec stopped by the test");
  EXPECT_EQ(infoCalls_, 1);
  ASSERT_EQ(taskEnvArgs_.size(), 1u);
  EXPECT_EQ(taskEnvArgs_[0].first, "/identity/project");
  EXPECT_EQ(taskEnvArgs_[0].second, (std::map<int64_t, std::string>{{3000, "https://3000.preview.test"}}));
  ASSERT_EQ(execs_.size(), 1u);
  const std::string codeServer = path("bin/code-server");
  EXPECT_EQ(execs_[0].path, codeServer);
  EXPECT_EQ(execs_[0].argv,
            (std::vector<std::string>{codeServer, "--auth", "none", "--bind-addr", "0.0.0.0:8000",
                                      "--disable-proxy", "--disable-telemetry", "--disable-update-check",
                                      "--disable-getting-started-override", "--disable-workspace-trust",
                                      "--link-protection-trusted-domains", "https://*.travik.dev",
                                      "--app-name", "Travik", "/work/project"}));
  EXPECT_EQ(execs_[0].env, (std::vector<std::string>{"PATH=/x", "PORTAL=1", "TRAVIK_PORT_3000=u", "XPORT=2",
                                                     "TRAVIK_PROJECT_PATH=/identity/project"}));
}

// A null client means sandboxInfo is not called at all, and taskEnv still runs once with an empty
// path and no ports. The argument "proj" is not used in place of the missing path.
TEST_F(RunIdeTest, WithoutAClientTheTaskEnvironmentGetsEmptyValues) {
  setEnv("TRAVIK_IDE_TRUSTED_DOMAINS", "https://*.example.dev");
  setEnv("TRAVIK_IDE_APP_NAME", "Example IDE");
  (void)RunIde(base::Context::background(), nullptr, "proj", fakeEnvironment());
  EXPECT_EQ(infoCalls_, 0);
  ASSERT_EQ(taskEnvArgs_.size(), 1u);
  EXPECT_EQ(taskEnvArgs_[0].first, "");
  EXPECT_TRUE(taskEnvArgs_[0].second.empty());
  ASSERT_EQ(execs_.size(), 1u);
  const auto& argv = execs_[0].argv;
  // Skips the program path and the nine fixed arguments before it, indexes 0 to 9, leaving those
  // that the two variables change and the directory.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 10, argv.end()),
            (std::vector<std::string>{"--link-protection-trusted-domains", "https://*.example.dev",
                                      "--app-name", "Example IDE", "proj"}));
}

TEST_F(RunIdeTest, MachineSettingsAreWrittenTheSameEachTimeOrWarnedAbout) {
  const std::string file = path("home/.travik/code-server/Machine/settings.json");
  fs::create_directories(path("home/.travik/code-server/Machine"));
  fs::permissions(path("home/.travik/code-server/Machine"), fs::perms::owner_all);
  // The existing file has another value and an extra key. Both must be gone afterwards: the
  // settings are replaced, not merged.
  std::ofstream(file) << "{\"remote.autoForwardPorts\": true, \"other\": 1}\n";  // replaced
  // The second run starts from the file the first one wrote and must leave the same bytes and the
  // same modes, 0600 for the file and 0700 for its directory.
  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStderr();
    (void)RunIde(base::Context::background(), nullptr, "p", fakeEnvironment());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read("home/.travik/code-server/Machine/settings.json"),
              "{\n  \"remote.autoForwardPorts\": false\n}\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path("home/.travik/code-server/Machine")).permissions() & fs::perms::all,
              fs::perms::owner_all);
  }
  ::unsetenv("HOME");
  ::testing::internal::CaptureStderr();
  (void)RunIde(base::Context::background(), nullptr, "p", fakeEnvironment());
  // Without HOME the settings have no place to go, which costs a warning on stderr but does not
  // stop the start.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "travik ide: warning: could not write machine settings: resolve home directory: $HOME is not "
            "defined\n");
  EXPECT_EQ(execs_.size(), 3u);  // code-server starts anyway

  // A file where the directory belongs.
  setEnv("HOME", path("home2"));
  // The parent exists, but a regular file occupies the code-server name, so creating the Machine
  // directory below it must fail.
  fs::create_directories(path("home2/.travik"));
  std::ofstream(path("home2/.travik/code-server")) << "x";
  EXPECT_TRUE(writeMachineSettings().error().text().starts_with("create machine settings dir: "));
}

TEST_F(RunIdeTest, AMissingCodeServerThatCannotBeInstalledIsAnError) {
  fs::remove(path("bin/code-server"));
  // The lookup can also find a copy outside the private bin directory, and then the installation
  // under test would not be reached.
  if (!lookupCodeServer().empty()) GTEST_SKIP() << "a code-server is installed on this machine";
  fake("curl");
  fake("apt-get");
  // The fake apt-get exits successfully without installing anything, so curl is still absent after
  // the package step. That is the failure the expected text describes.
  fs::remove(path("bin/curl"));
  ::testing::internal::CaptureStderr();
  auto status = RunIde(base::Context::background(), nullptr, "p", fakeEnvironment());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().text(),
      "code-server not found and curl bootstrap failed: package installation completed but curl is still not "
      "available");
  EXPECT_TRUE(execs_.empty());
}

// Places the files from the lowest priority to the highest, so each new one must win over those
// already there. The resulting order is the fixed paths in list order, then .local/bin under home,
// then the search path from left to right.
TEST_F(ProvisionTest, LookupCodeServerOrder) {
  for (const char* d : {"fixed1", "fixed2", "home/.local/bin", "p1", "p2", "cwd"})
    fs::create_directories(path(d));
  // Creates an empty file without execute permission, so being present is enough for a match here.
  const auto place = [&](const std::string& dir) { std::ofstream(path(dir + "/code-server")) << ""; };
  const std::vector<std::string> fixed = {path("fixed1/code-server"), path("fixed2/code-server")};
  // The doubled colon leaves an empty entry between p1 and p2, which stands for the current
  // directory. A match there comes back as plain "code-server".
  const std::string search = path("p1") + "::" + path("p2");
  fs::current_path(path("cwd"));

  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), "");
  place("p2");
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), path("p2/code-server"));
  place("cwd");  // the empty entry, before p2
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), "code-server");
  place("p1");
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), path("p1/code-server"));
  place("home/.local/bin");
  // The slash at the end of home must not show up doubled in the result.
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home") + "/", search), path("home/.local/bin/code-server"));
  EXPECT_EQ(lookupCodeServerAmong(fixed, "", search), path("p1/code-server"));  // no home, no ~/.local/bin
  place("fixed2");
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), path("fixed2/code-server"));
  place("fixed1");
  EXPECT_EQ(lookupCodeServerAmong(fixed, path("home"), search), path("fixed1/code-server"));
  // Leaves the temporary root, so that later tests do not inherit a working directory inside it.
  fs::current_path("/");
}

TEST(RemoveEnvKey, RemovesOnlyEntriesWithThePrefix) {
  // The "=" belongs to the prefix, which is why PORTS=2 stays. A=PORT=3 has the text in the wrong
  // place and port=4 differs in case, so both stay too.
  EXPECT_EQ(removeEnvKey({"PORT=1", "PORTS=2", "A=PORT=3", "PORT=", "port=4"}, "PORT="),
            (std::vector<std::string>{"PORTS=2", "A=PORT=3", "port=4"}));
}

}  // namespace
}  // namespace travik::commands
