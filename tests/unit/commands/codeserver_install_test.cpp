/*
 * Checks the steps that install code-server: finding a package manager, running package commands,
 * downloading and running the install script, the yarn route and the repair of node-pty. External
 * commands are replaced by small shell scripts made with fake(), whose command lines end up in one
 * log; a test runs a provisioning function, then compares calls(), the captured stderr and the
 * error text. Script bodies can append to that log through TEST_CALLS, so it shows the order
 * across processes. Fakes, os-release and root_ last from one stage of a test to the next, so
 * later stages build on earlier ones, and clearCalls() starts a new record.
 */
#include "commands/codeserver_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/digest.h"
#include "base/net/http_server.h"
#include "provision_fixture.h"
#include "test_pki.h"

namespace travik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A final newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none, which
// equals the empty list expected when no command is announced.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The key must stand at the very start of a line and be exactly ID: ID_LIKE and IDX are passed
// over, and a leading space hides the line. Surrounding quotes go, even doubled ones, but the case
// of the value is kept. A missing file and a missing key both give an empty name.
TEST_F(ProvisionTest, LinuxDistroReadsTheIDLine) {
  struct Case {
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"NAME=\"Alpine Linux\"\nID=\"alpine\"\nVERSION_ID=3.19\n", "alpine"},
      {"ID=Alpine\n", "Alpine"},
      {"ID_LIKE=alpine\nIDX=1\nID=debian", "debian"},
      {"ID=\"\"ubuntu\"\n", "ubuntu"},
      {" ID=alpine\n", ""},
      {"NAME=x\n", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // Without this the case with no file would read what the case before it wrote.
    fs::remove(path("os-release"));
    if (c.file) osRelease(*c.file);
    EXPECT_EQ(linuxDistro(), c.want);
  }
  // The comparison is case-sensitive: "Alpine", which linuxDistro returns unchanged for ID=Alpine,
  // does not count as alpine in either function.
  for (const auto& [distro, want] : {std::pair{"alpine", true}, {"Alpine", false}, {"debian", false}}) {
    EXPECT_EQ(npmRequiredForCodeServer(distro), want) << distro;
    EXPECT_EQ(yarnFallbackSupported(distro), want) << distro;
  }
}

// The fakes appear in the reverse of the preferred order, so each later lookup must change its
// answer: apt-get wins over dnf, then apk over both. Taking the manager created first would fail
// here.
TEST_F(ProvisionTest, FindPackageManagerTakesTheFirstInTableOrder) {
  auto none = findPackageManager();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no supported package manager was found");
  fake("dnf");
  fake("apt-get");
  EXPECT_EQ(findPackageManager().value(), "apt-get");
  fake("apk");
  EXPECT_EQ(findPackageManager().value(), "apk");
}

// Every table, as root and through sudo -n: the commands run in order, each announced.
TEST_F(ProvisionTest, PackageTablesRunInOrderAsRootAndThroughSudo) {
  using Table = std::vector<PackageInstallCommand> (*)(const std::string&);
  struct Case {
    // A label for the trace; the function in commands is what selects the table.
    std::string table;
    Table commands;
    std::string manager;
    // Empty where a table has nothing for the manager, as with the Alpine table and apt-get.
    // Nothing may then run, yet the install still succeeds because the target is present.
    std::vector<std::string> want;  // command lines without the sudo prefix
  };
  const std::string node = "nodejs npm python3";
  const Case cases[] = {
      {"curl", packageInstallCommands, "apk", {"apk add --no-cache curl"}},
      {"curl", packageInstallCommands, "apt-get", {"apt-get update", "apt-get install -y curl"}},
      {"curl", packageInstallCommands, "dnf", {"dnf install -y curl"}},
      {"curl", packageInstallCommands, "microdnf", {"microdnf install -y curl"}},
      {"curl", packageInstallCommands, "yum", {"yum install -y curl"}},
      {"curl", packageInstallCommands, "zypper", {"zypper --non-interactive install curl"}},
      {"curl", packageInstallCommands, "pkg", {"pkg install -y curl"}},
      {"node", nodePackageInstallCommands, "apk", {"apk add --no-cache " + node + " build-base krb5-dev"}},
      {"node",
       nodePackageInstallCommands,
       "apt-get",
       {"apt-get update", "apt-get install -y " + node + " build-essential libkrb5-dev"}},
      {"node", nodePackageInstallCommands, "dnf", {"dnf install -y " + node + " gcc-c++ make krb5-devel"}},
      {"node",
       nodePackageInstallCommands,
       "microdnf",
       {"microdnf install -y " + node + " gcc-c++ make krb5-devel"}},
      {"node", nodePackageInstallCommands, "yum", {"yum install -y " + node + " gcc-c++ make krb5-devel"}},
      {"node",
       nodePackageInstallCommands,
       "zypper",
       {"zypper --non-interactive install " + node + " gcc-c++ make krb5-devel"}},
      {"node", nodePackageInstallCommands, "pkg", {"pkg install -y " + node + " gmake"}},
      {"alpine",
       alpineCodeServerPackageInstallCommands,
       "apk",
       {"apk add --no-cache bash libstdc++ libc6-compat python3 build-base krb5-dev"}},
      {"alpine", alpineCodeServerPackageInstallCommands, "apt-get", {}},
      {"yarn", yarnPackageInstallCommands, "apk", {"apk add --no-cache yarn"}},
      {"yarn", yarnPackageInstallCommands, "dnf", {}},
  };
  // The fake managers install nothing, so the target has to exist beforehand for the check that
  // follows the commands to pass.
  fake("target");
  fakeSudo();
  for (const Case& c : cases) {
    for (const bool asRoot : {true, false}) {
      SCOPED_TRACE(c.table + " table, " + c.manager + (asRoot ? ", root" : ", sudo"));
      root_ = asRoot;
      // Managers of earlier rows stay in place; this is harmless because the name is handed to
      // runPackageInstall and not looked up.
      fake(c.manager);
      clearCalls();
      ::testing::internal::CaptureStderr();
      const auto status = runPackageInstall(c.manager, c.commands(c.manager), "target");
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(status.ok()) << status.error().text();
      // Through sudo a command leaves two log entries, one from the fake sudo and one from the
      // manager it starts. For apt-get and curl that makes four calls, "sudo -n apt-get update",
      // "apt-get update" and the same pair for the install, but still two announcements. As root
      // there are two calls.
      std::vector<std::string> wantCalls, wantErr;
      for (const std::string& line : c.want) {
        const std::string shown = asRoot ? line : "sudo -n " + line;
        wantErr.push_back("travik ide: installing package with " + shown);
        if (!asRoot) wantCalls.push_back(shown);
        wantCalls.push_back(line);
      }
      EXPECT_EQ(calls(), wantCalls);
      EXPECT_EQ(lines(err), wantErr);
    }
  }
}

// Goes through the failures in the order an install meets them: no way to become root, a command
// that fails, and commands that succeed without providing the program.
TEST_F(ProvisionTest, PackageInstallFailures) {
  root_ = false;
  // Just the update step fails; an install step would exit 0. A log that ends after update
  // therefore proves that the first failure stops the list.
  fake("apt-get", "[ \"$1\" = update ] && { echo 'E: no network' >&2; exit 100; }\nexit 0\n");
  // Not root and no sudo: nothing runs.
  auto noSudo = installCurl();
  ASSERT_FALSE(noSudo.ok());
  EXPECT_EQ(noSudo.error().text(),
            "package manager apt-get is available but the process is not root and sudo is unavailable");
  EXPECT_TRUE(calls().empty());

  // A failed first command names the manager, not sudo, and skips the rest.
  fakeSudo();
  ::testing::internal::CaptureStderr();
  auto failed = installCurl();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  // Status 100 comes from apt-get and passes through sudo, yet the text names the manager, which
  // is where a reader has to look.
  EXPECT_EQ(failed.error().text(), "apt-get failed: exit status 100");
  EXPECT_EQ(calls(), (std::vector<std::string>{"sudo -n apt-get update", "apt-get update"}));
  // The command's own stderr reaches the caller's stderr, after the announcement.
  EXPECT_EQ(err, "travik ide: installing package with sudo -n apt-get update\nE: no network\n");

  // Commands that succeed but leave the target missing; an empty list only checks.
  root_ = true;
  // Replaces the failing script by one that succeeds. No fake curl was ever made in this test, so
  // the final check must fail.
  fake("apt-get");
  ::testing::internal::CaptureStderr();
  auto missing = installCurl();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "package installation completed but curl is still not available");
  clearCalls();
  ::testing::internal::CaptureStderr();
  // apt-get is the sole manager here and its yarn list is empty, so no command runs and the check
  // for yarn fails at once. The outer function puts "could not bootstrap yarn: " before that
  // error.
  auto yarn = installCodeServerViaYarn("");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(yarn.ok());
  EXPECT_EQ(yarn.error().text(),
            "could not bootstrap yarn: package installation completed but yarn is still not available");
  EXPECT_TRUE(calls().empty());
}

// The fake node keeps reporting v18.19.0 whatever gets installed, which lets one setup show both
// the tolerated old version and the refused one.
TEST_F(ProvisionTest, NpmPrerequisitesOnAlpineAndElsewhere) {
  fake("node", "echo v18.19.0\n");
  fake("npm");
  fake("apk");
  fake("bash");
  fake("apt-get");
  fake("yarn");
  EXPECT_EQ(nodeMajorVersion(), 18);
  clearCalls();

  // Elsewhere an old Node.js is left to the install script.
  osRelease("ID=debian\n");
  EXPECT_TRUE(ensureCodeServerNpmPrerequisites().ok());
  // A single version query and no install: 18 is below 20, but on debian this is no error.
  EXPECT_EQ(calls(), std::vector<std::string>{"node --version"});

  // On Alpine the runtime packages and then the Node.js table are installed, and a
  // Node.js that stays old is refused.
  osRelease("ID=\"alpine\"\n");
  clearCalls();
  ::testing::internal::CaptureStderr();
  auto status = ensureCodeServerNpmPrerequisites();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "installed Node.js is below the required v20");
  // The order matters: runtime packages first, then the version query. 18 is below 20, so the
  // Node.js table follows, and the second query decides whether that helped.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "apk add --no-cache bash libstdc++ libc6-compat python3 build-base krb5-dev",
                         "node --version", "apk add --no-cache nodejs npm python3 build-base krb5-dev",
                         "node --version"}));

  // Alpine whose package manager is not apk.
  fs::remove(path("bin/apk"));
  // With apk gone the lookup falls to the fake apt-get made above, so the distribution and the
  // manager disagree. That is an error, since the Alpine package names belong to apk.
  auto wrongManager = ensureCodeServerNpmPrerequisites();
  ASSERT_FALSE(wrongManager.ok());
  EXPECT_EQ(wrongManager.error().text(),
            "Alpine code-server setup requires apk, found package manager apt-get");

  // The leading v is optional and the number ends at the first dot, so "v20.11.1" gives 20. Output
  // without a leading number gives 0.
  for (const auto& [output, want] : {std::pair{"v20.11.1", 20}, {"22", 22}, {"vx.1", 0}, {"", 0}}) {
    fake("node", std::string("echo '") + output + "'\n");
    EXPECT_EQ(nodeMajorVersion(), want) << output;
  }
  fs::remove(path("bin/node"));
  // A missing node also gives 0, so callers that compare with a minimum treat it like a version
  // that is too old.
  EXPECT_EQ(nodeMajorVersion(), 0);
}

// An HTTPS server on loopback with a certificate of the test CA, which curl is told to
// trust through SSL_CERT_FILE.
class InstallScriptTest : public ProvisionTest {
 protected:
  // The base SetUp runs first because fake() and setEnv() work on what it prepares. The server
  // must be started before url() is used, as the address contains its port.
  void SetUp() override {
    ProvisionTest::SetUp();
    base::http::ServerOptions options;
    options.tlsCertFile = pki_.path("server.pem");
    options.tlsKeyFile = pki_.path("server.key");
    auto server = base::http::Server::create(options);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
    server_->route("/install.sh", [this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      // The answer is copied under the lock and written after unlocking, so a slow client cannot
      // hold up serve() on the test's thread.
      std::unique_lock lock(mu_);
      const int status = status_;
      const std::string script = script_;
      lock.unlock();
      w.writeHeader(status);
      (void)w.write(script);
    });
    ASSERT_TRUE(server_->start().ok());
    setEnv("SSL_CERT_FILE", pki_.path("ca.pem"));
    // The curl program looks at CURL_CA_BUNDLE before SSL_CERT_FILE, so a value inherited from the
    // environment would otherwise win over the test CA.
    setEnv("CURL_CA_BUNDLE", pki_.path("ca.pem"));
    setEnv("TRAVIK_CODE_SERVER_INSTALL_URL", url());
    // The fake logs its command line and then becomes the real curl: the options can be checked
    // while the transfer and the certificate check are genuine.
    fake("curl", "exec /usr/bin/curl \"$@\"\n");
  }
  void TearDown() override {
    (void)server_->shutdown(0ms);
    ProvisionTest::TearDown();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/install.sh"; }

  // The next answer of /install.sh. The handler runs on the server's threads, so the
  // answer is read and written under mu_; the test's thread, the only writer, reads
  // script_ without it.
  void serve(std::string script, int status = 200) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    status_ = status;
  }

  testing::TestPKI pki_;
  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  int status_ = 200;
  std::string script_;
};

TEST_F(InstallScriptTest, DownloadsWholeThenRunsTheFileWithTheVersion) {
  // The script reports its arguments, the mode of its directory and the install
  // environment.
  serve(
      "printf '%s\\n' \"script $*\" >> \"$TEST_CALLS\"\n"
      "printf '%s\\n' \"dir $(/usr/bin/stat -c %a \"$(/usr/bin/dirname \"$0\")\")\" >> \"$TEST_CALLS\"\n"
      "printf '%s\\n' \"env $npm_config_unsafe_perm|$CC|$CXX\" >> \"$TEST_CALLS\"\n"
      "echo installed\n");
  // A compiler chosen by the environment must not reach the script: the env line below still shows
  // gcc and g++ with their flags.
  setEnv("CC", "clang");
  ::testing::internal::CaptureStderr();
  const auto status = runCodeServerInstallScript("4.90.0");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().text();
  const auto recorded = calls();
  // One entry from curl and three from the script, in the order they ran.
  ASSERT_EQ(recorded.size(), 4u);
  // --proto and --proto-redir hold both the first request and any redirect to HTTPS, -f turns an
  // error status into a failing exit, and -o stores the script in a file instead of piping it to a
  // shell, so a broken download is not half executed.
  EXPECT_TRUE(recorded[0].starts_with("curl -fsSL --proto =https --proto-redir =https -o ")) << recorded[0];
  EXPECT_TRUE(recorded[0].ends_with(" " + url())) << recorded[0];
  EXPECT_EQ(recorded[1], "script --version 4.90.0");
  // The script finds its directory through $0, so this also shows that it was run as a file from
  // there. Mode 700 keeps other users out.
  EXPECT_EQ(recorded[2], "dir 700");
  EXPECT_EQ(recorded[3], "env true|gcc -fno-lto|g++ -fno-lto");
  EXPECT_EQ(err, "installed\n");           // the script's standard output goes to standard error
  EXPECT_TRUE(fs::is_empty(path("tmp")));  // the private directory is gone

  // Without a version the script gets no arguments.
  clearCalls();
  ASSERT_TRUE(runCodeServerInstallScript("").ok());
  // Entry 0 is curl. With no arguments $* is empty, which leaves the trailing space.
  EXPECT_EQ(calls().at(1), "script ");
}

// One test walks through the failures in sequence; the served script and the digest variable stay
// in force until they are set again.
TEST_F(InstallScriptTest, FailuresAndThePinnedDigest) {
  serve("printf '%s\\n' ran >> \"$TEST_CALLS\"\necho 'unsupported arch' >&2\nexit 3\n");
  auto failed = runCodeServerInstallScript("");
  ASSERT_FALSE(failed.ok());
  // What the script printed follows the status on a new line, with its own final newline kept.
  EXPECT_EQ(failed.error().text(), "install script failed: exit status 3\nunsupported arch\n");

  serve("exit 2\n");
  failed = runCodeServerInstallScript("");
  ASSERT_FALSE(failed.ok());
  // A silent script adds nothing after the status, not even a newline.
  EXPECT_EQ(failed.error().text(), "install script failed: exit status 2");

  // A script whose digest differs from the pin never runs; the matching one does.
  serve("printf '%s\\n' ran >> \"$TEST_CALLS\"\n");
  clearCalls();
  // Pins the digest of some other text, so the comparison has to fail for the script being served.
  setEnv("TRAVIK_CODE_SERVER_INSTALL_SHA256", base::sha256Hex("something else"));
  auto refused = runCodeServerInstallScript("");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "install script from " + url() + " has SHA-256 " +
                                        base::sha256Hex(script_) +
                                        " but TRAVIK_CODE_SERVER_INSTALL_SHA256 pins " +
                                        base::sha256Hex("something else") + "; refusing to run it");
  // The digest is computed from the downloaded file, so curl has run by the time the script is
  // refused; "ran" must be absent.
  EXPECT_EQ(calls().size(), 1u);  // curl only
  setEnv("TRAVIK_CODE_SERVER_INSTALL_SHA256", base::sha256Hex(script_));
  EXPECT_TRUE(runCodeServerInstallScript("").ok());
  EXPECT_EQ(calls().back(), "ran");

  // An error status from the server.
  serve(script_, 404);
  ::testing::internal::CaptureStderr();
  auto notFound = runCodeServerInstallScript("");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(notFound.ok());
  // The pin still matches the body sent with the 404, so the digest check cannot be what fails. 22
  // is curl's exit code for an HTTP error under -f.
  EXPECT_EQ(notFound.error().text(), "curl failed: exit status 22");

  // No curl at all.
  fs::remove(path("bin/curl"));
  // The fake was the curl that the lookup found; the real one in /usr/bin is not picked up
  // instead. The hint shows the configured address.
  auto noCurl = runCodeServerInstallScript("");
  ASSERT_FALSE(noCurl.ok());
  EXPECT_EQ(noCurl.error().text(),
            "curl is not available — install curl or code-server manually: curl -fsSL " + url() + " | sh");
  // Checked after the last failure, so none of the runs above may have left its private directory
  // behind.
  EXPECT_TRUE(fs::is_empty(path("tmp")));
}

TEST_F(ProvisionTest, YarnRouteUsesAPrivateCacheAndRemovesIt) {
  // The fake yarn reports the mode of the cache folder it was given.
  fake("yarn",
       "[ \"$1\" = global ] && printf '%s\\n' \"cache $(/usr/bin/stat -c %a \"$4\")\" >> "
       "\"$TEST_CALLS\"\nexit 0\n");
  // A manager is present but does not show up in the log: yarn already exists, so there is nothing
  // to bootstrap.
  fake("apk");
  ::testing::internal::CaptureStderr();
  const auto status = installCodeServerViaYarn("4.90.0");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().text();
  const auto recorded = calls();
  // Two yarn commands plus the line the fake writes itself. In "global add --cache-folder DIR" the
  // folder is the fourth argument, hence $4.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0], "yarn config set prefix /usr/local");
  const std::string prefix = "yarn global add --cache-folder " + path("tmp") + "/travik-yarn-cache-";
  // The end of the folder's name differs from run to run, so just the fixed start and the package
  // at the end are compared.
  EXPECT_TRUE(recorded[1].starts_with(prefix) && recorded[1].ends_with(" code-server@4.90.0")) << recorded[1];
  EXPECT_EQ(recorded[2], "cache 700");
  EXPECT_EQ(err, "travik ide: installing code-server@4.90.0 with yarn\n");
  EXPECT_TRUE(fs::is_empty(path("tmp")));

  // Now every yarn command fails, including the one that sets the prefix. The error still names
  // the global add, so a failing prefix setting does not end the install.
  fake("yarn", "exit 1\n");
  ::testing::internal::CaptureStderr();
  auto failed = installCodeServerViaYarn("");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "yarn global add failed: exit status 1");
}

TEST_F(ProvisionTest, VscodeDirIsFoundFromTheLinksTarget) {
  fs::create_directories(path("opt/code-server/lib/vscode"));
  fs::create_directories(path("opt/code-server/bin"));
  fake("real-code-server");
  // Moving a fake is a short way to get an executable file at the real location; the link then
  // takes its old place in bin.
  fs::rename(path("bin/real-code-server"), path("opt/code-server/bin/code-server"));
  fs::create_symlink(path("opt/code-server/bin/code-server"), path("bin/code-server"));
  // The search has to start from opt/code-server/bin, where the link points. Seen from the link's
  // own directory there is no lib/vscode beside bin.
  auto dir = codeServerVscodeDir(path("bin/code-server"));
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  // Compared in canonical form, because the test's root directory may itself be reached through a
  // link.
  EXPECT_EQ(*dir, fs::canonical(path("opt/code-server/lib/vscode")).string());

  fake("lonely");
  auto none = codeServerVscodeDir(path("bin/lonely"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "could not locate code-server lib/vscode from " + path("bin/lonely"));
}

// The probe program itself, run by the real node against a stand-in node-pty module.
TEST_F(ProvisionTest, NodePtyProbeRunsTheShellThroughTheModule) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  // This is a link and not a fake, so starting node leaves no log entry; what calls() returns
  // comes from the module.
  fs::create_symlink("/usr/bin/node", path("bin/node"));
  const std::string module = path("vscode/node_modules/node-pty");
  fs::create_directories(module);
  // Writes a module whose spawn logs what it was asked to run and then reports the given exit
  // code. setImmediate delays the callback until onExit has returned, as a real exit event would.
  const auto writeModule = [&](const std::string& exitCode) {
    std::ofstream(module + "/index.js")
        << "exports.spawn = (file, args, opts) => {\n"
           "  require('fs').appendFileSync(process.env.TEST_CALLS,\n"
           "    JSON.stringify([file, args, opts.name, opts.cols, opts.rows, opts.cwd]) + '\\n');\n"
           "  return { kill() {}, onExit(cb) { setImmediate(() => cb({ exitCode: "
        << exitCode << " })); } };\n};\n";
  };
  writeModule("0");
  ASSERT_TRUE(testCodeServerNodePty(path("vscode")).ok());
  EXPECT_EQ(calls(), std::vector<std::string>{"[\"/bin/sh\",[\"-lc\",\"exit 0\"],\"xterm\",80,24,\"" +
                                              fs::canonical(path("vscode")).string() + "\"]"});
  writeModule("3");
  auto failed = testCodeServerNodePty(path("vscode"));
  ASSERT_FALSE(failed.ok());
  // The shell's code 3 is not passed on: the probe turns any failure into its own status 1. It
  // printed nothing, so the parentheses are empty.
  EXPECT_EQ(failed.error().text(), "node-pty spawn probe failed: exit status 1 ()");

  fs::remove_all(module);
  failed = testCodeServerNodePty(path("vscode"));
  ASSERT_FALSE(failed.ok());
  // Node prints a longer report whose text depends on its version, so the start and the one
  // telling phrase are checked separately.
  EXPECT_TRUE(failed.error().text().starts_with("node-pty spawn probe failed: exit status 1 ("))
      << failed.error().text();
  EXPECT_NE(failed.error().text().find("Cannot find module 'node-pty'"), std::string::npos);
}

// The fakes share one piece of state, the file pty.node: the probe succeeds exactly when it exists
// and npm creates it. Removing it later brings back the broken module.
TEST_F(ProvisionTest, NodePtyIsRebuiltOnlyWhenTheProbeFails) {
  osRelease("ID=alpine\n");
  fs::create_directories(path("cs/lib/vscode"));
  fs::create_directories(path("cs/bin"));
  fake("code-server");
  // Gives the layout the vscode lookup needs, bin/code-server next to lib/vscode.
  fs::rename(path("bin/code-server"), path("cs/bin/code-server"));
  const std::string vscode = path("cs/lib/vscode");
  const std::string built = vscode + "/node_modules/node-pty/build/Release/pty.node";
  // The probe passes once the module is built; npm rebuild builds it.
  fake("node", "[ \"$1\" = --version ] && { echo v20.11.1; exit 0; }\n[ -f \"" + built +
                   "\" ] || { echo 'Error: bad ELF' >&2; exit 1; }\n");
  fake("npm", "/bin/mkdir -p \"$(/usr/bin/dirname \"" + built + "\")\" && : > \"" + built + "\"\n");
  fake("apk");
  fake("bash");

  ::testing::internal::CaptureStderr();
  auto rebuilt = ensureCodeServerNodePty(path("cs/bin/code-server"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  const auto recorded = calls();
  // Probe, runtime packages, version query, rebuild, probe. The fake node reports 20, which meets
  // the minimum, so the Node.js table is not installed.
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_TRUE(recorded[0].starts_with("node -e const pty = require('node-pty');")) << recorded[0];
  EXPECT_EQ(recorded[1], "apk add --no-cache bash libstdc++ libc6-compat python3 build-base krb5-dev");
  EXPECT_EQ(recorded[2], "node --version");
  EXPECT_EQ(recorded[3], "npm rebuild node-pty --build-from-source");
  EXPECT_EQ(recorded[4], recorded[0]);  // the probe again
  EXPECT_EQ(
      err,
      "travik ide: code-server node-pty smoke test failed; rebuilding for Alpine: node-pty spawn probe "
      "failed: "
      "exit status 1 (Error: bad ELF)\n"
      "travik ide: installing package with apk add --no-cache bash libstdc++ libc6-compat python3 build-base "
      "krb5-dev\n"
      "travik ide: rebuilding node-pty from source in " +
          vscode + "\n");

  // With a working module only the probe runs.
  clearCalls();
  ASSERT_TRUE(ensureCodeServerNodePty(path("cs/bin/code-server")).ok());
  EXPECT_EQ(calls().size(), 1u);

  // A rebuild that creates nothing.
  fs::remove(built);
  // This npm exits 0 but builds nothing. Its exit status is therefore not enough, and the error
  // names the file that should have appeared.
  fake("npm");
  ::testing::internal::CaptureStderr();
  auto nothing = ensureCodeServerNodePty(path("cs/bin/code-server"));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().text(), "node-pty rebuild completed without creating " + built);
}

}  // namespace
}  // namespace travik::commands
