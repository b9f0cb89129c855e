// travik ide and travik extensions run as a user runs them: on a private search path of
// small recording scripts (code-server, curl, node, ...), with the install script, the
// npm registry document and the platform extension served by the stand-in platform over
// HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "standin.h"
#include "test_pki.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines, while a blank line in the middle is kept as "". Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// gtest builds a new fixture for each test, so the directory, the call log and changes to env_ do
// not carry over from one test to the next. Tests put fakes in bin, run travik with env_, then
// compare its output and the call log.
class IdeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the directory cannot be made, the fatal assertion leaves SetUp and gtest skips the test
    // body, so path() does not run on a null tmp_.
    auto dir = base::TempDir::create("travik-ide");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    for (const char* d : {"bin", "home", "tmp", "project"}) fs::create_directories(path(d));
    // PATH holds just this one directory, so a shell looked up by name needs the link. The fakes
    // call other tools such as /usr/bin/env by absolute path for the same reason.
    fs::create_symlink("/bin/sh", path("bin/sh"));
    std::ofstream(path("os-release")) << "ID=debian\n";
    // TEST_CALLS reaches a fake through travik's own environment, so a call is logged only if
    // travik passes that variable on to the program it starts.
    env_.set("PATH", path("bin"))
        .set("HOME", path("home"))
        .set("TMPDIR", path("tmp"))
        .set("TRAVIK_OS_RELEASE_PATH", path("os-release"))
        .set("TEST_CALLS", path("calls.log"))
        .set("SSL_CERT_FILE", pki_.path("ca.pem"))
        .set("CURL_CA_BUNDLE", pki_.path("ca.pem"));
  }

  std::string path(const std::string& rel) const { return tmp_->path() + "/" + rel; }

  // The script first appends its name and arguments to the log, then runs the body. $* joins
  // arguments with spaces, so the log does not show where one ended. With an empty body the exit
  // status is that of the printf.
  void fake(const std::string& name, const std::string& body = "") {
    const std::string file = path("bin/" + name);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> \"$TEST_CALLS\"\n" << body;
    ::chmod(file.c_str(), 0755);
  }

  // A missing log reads as no calls: nothing is copied from the unopened file, and the empty text
  // splits into an empty vector.
  std::vector<std::string> calls() const {
    std::ifstream in(path("calls.log"));
    std::stringstream s;
    s << in.rdbuf();
    return lines(s.str());
  }

  // The stand-in over HTTPS with scripted answers: path -> (status, body).
  std::unique_ptr<StandinPlatform> standin(
      const std::vector<std::tuple<std::string, int, std::string>>& answers, const std::string& state = "") {
    boost::json::array rules;
    for (const auto& [p, status, body] : answers) {
      rules.push_back(boost::json::object{
          {"method", "GET"},
          {"path", p},
          {"responses",
           boost::json::array{boost::json::object{{"status", status}, {"body", body}, {"times", 100}}}}});
    }
    std::ofstream(path("script.json")) << boost::json::serialize(boost::json::object{{"rules", rules}});
    std::vector<std::string> args = {
        "--tls-cert",   pki_.path("server.pem"), "--tls-key", pki_.path("server.key"),
        "--script",     path("script.json"),     "--token",   kStandinToken,
        "--sandbox-id", kStandinSandboxID};
    if (!state.empty()) {
      std::ofstream(path("state.json")) << state;
      args.insert(args.end(), {"--state", path("state.json")});
    }
    // The caller has to keep the returned pointer for as long as travik is to reach this URL.
    return std::make_unique<StandinPlatform>(args);
  }

  TestPKI pki_;
  std::unique_ptr<base::TempDir> tmp_;
  Env env_;
};

// These are absolute paths, which the private PATH cannot hide, so the ide tests skip when either
// exists.
bool codeServerInstalled() {
  return fs::exists("/usr/local/bin/code-server") || fs::exists("/usr/bin/code-server");
}

TEST_F(IdeCommandTest, CodeServerReplacesTheProcess) {
  if (codeServerInstalled()) GTEST_SKIP() << "a code-server is installed on this machine";
  // code-server reports its parent (the test, if travik replaced itself), its folder,
  // working directory and PORT variables, and exits with a status of its own.
  fake("code-server",
       "printf '%s\\n' \"parent $PPID\" \"cwd $(pwd)\" >> \"$TEST_CALLS\"\n"
       "/usr/bin/env | /usr/bin/sort | /bin/grep '^PORT' >> \"$TEST_CALLS\"\nexit 7\n");
  // The fake prints each variable whose name begins with PORT. Only the two longer names are
  // expected back, so the removal must match PORT exactly and not as a prefix.
  env_.set("PORT", "3000").set("PORTAL", "kept").set("PORT_X", "kept too");
  // TRAVIK_PROJECT_PATH is not set by the test here, so the folder argument is expected to be the
  // working directory.
  const CommandResult r = runTravik({"ide"}, env_, path("project"));
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(r.err, "");
  // Resolves symbolic links, so the comparison also holds where the temporary directory is reached
  // through one.
  const std::string project = fs::canonical(path("project")).string();
  // A forked child would report travik's process ID as its parent. Seeing the test's own ID means
  // code-server took over the process that the test started.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "code-server --auth none --bind-addr 0.0.0.0:8000 --disable-proxy --disable-telemetry "
                "--disable-update-check --disable-getting-started-override --disable-workspace-trust "
                "--link-protection-trusted-domains https://*.travik.dev --app-name Travik " +
                    project,
                "parent " + std::to_string(::getpid()), "cwd " + project, "PORTAL=kept", "PORT_X=kept too"}));
  // The fake does not write this file, so travik must have done so before the exec, after which
  // none of its own code runs.
  std::ifstream settings(path("home/.travik/code-server/Machine/settings.json"));
  std::stringstream text;
  text << settings.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"remote.autoForwardPorts\": false\n}\n");

  // TRAVIK_PROJECT_PATH names the folder.
  fs::remove(path("calls.log"));
  // The run still starts in the project directory, so the ending checked below shows that the
  // variable wins over the working directory.
  env_.set("TRAVIK_PROJECT_PATH", "/srv/app");
  EXPECT_EQ(runTravik({"ide"}, env_, path("project")).exitCode, 7);
  EXPECT_TRUE(calls().at(0).ends_with(" --app-name Travik /srv/app")) << calls().at(0);
}

TEST_F(IdeCommandTest, CodeServerGetsTheSandboxEnvironment) {
  if (codeServerInstalled()) GTEST_SKIP() << "a code-server is installed on this machine";
  fake("code-server",
       "printf '%s\\n' \"env ${TRAVIK_PROJECT_PATH-unset} ${TRAVIK_PORT_3000-unset} "
       "${TRAVIK_PORT_5432-unset}\" "
       ">> \"$TEST_CALLS\"\n");
  auto platform = standin({}, R"({"identity":{"id":"sbx_test","projectPath":"/from/identity",
      "ports":[{"port":3000,"url":"https://3000.preview.test","public":true},
               {"port":5432,"url":"","public":false}]}})");
  struct Case {
    const char* name;
    const char* token;  // nullptr: no Self-API configuration
    std::string wantEnv;
    std::string wantErr;
  };
  const Case cases[] = {
      // Refused before fetched: a fetched identity is cached for the sandbox ID.
      {"identity refused", "travik_sbx_wrong-token", "env unset unset unset",
       "travik daemon: could not fetch sandbox identity (TRAVIK_* vars will not be set): "},
      {"no configuration", nullptr, "env unset unset unset", ""},
      {"identity", kStandinToken, "env /from/identity https://3000.preview.test unset", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("calls.log"));
    Env env = env_;
    env.set("TRAVIK_API_URL", platform->url()).set("TRAVIK_SANDBOX_ID", kStandinSandboxID);
    if (c.token != nullptr) {
      env.set("TRAVIK_SANDBOX_TOKEN", c.token);
    } else {
      env.unset("TRAVIK_SANDBOX_TOKEN");
    }
    const CommandResult r = runTravik({"ide"}, env, path("project"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, c.wantErr.size()), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.err.find("wrong-token"), std::string::npos) << r.err;
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1], c.wantEnv);
  }
}

TEST_F(IdeCommandTest, AFailedExecIsReported) {
  if (codeServerInstalled()) GTEST_SKIP() << "a code-server is installed on this machine";
  // Without chmod the file has no execute bit, so the exec fails with a permission error. The file
  // is still found, and the exact error text below leaves no room for the install messages.
  std::ofstream(path("bin/code-server")) << "not executable";
  const CommandResult r = runTravik({"ide"}, env_, path("project"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: permission denied\n");
}

TEST_F(IdeCommandTest, InstallsAPinnedReleaseThroughTheScriptThenStartsIt) {
  if (codeServerInstalled()) GTEST_SKIP() << "a code-server is installed on this machine";
  // Node 18.19.0 fails the latest release's >=20 but meets >=18 and >=16. Both older releases
  // would fit, and the newer one, 4.90.0, is the one expected.
  const std::string registry = R"({"dist-tags":{"latest":"4.99.0"},"versions":{)"
                               R"("4.99.0":{"version":"4.99.0","engines":{"node":">=20"}},)"
                               R"("4.90.0":{"version":"4.90.0","engines":{"node":">=18"}},)"
                               R"("4.80.0":{"version":"4.80.0","engines":{"node":">=16"}}}})";
  // The install script records its arguments and puts a code-server on the search path.
  const std::string script =
      "printf '%s\\n' \"install.sh $*\" >> \"$TEST_CALLS\"\n"
      "printf '#!/bin/sh\\nprintf \"%%s\\\\n\" \"code-server $*\" >> \"$TEST_CALLS\"\\n' > \"" +
      path("bin/code-server") + "\"\n/bin/chmod 755 \"" + path("bin/code-server") +
      "\"\necho 'code-server installed'\n";
  auto platform = standin({{"/code-server", 200, registry}, {"/install.sh", 200, script}});
  fake("curl", "exec /usr/bin/curl \"$@\"\n");
  fake("node", "echo v18.19.0\n");
  env_.set("TRAVIK_NPM_REGISTRY_URL", platform->url())
      .set("TRAVIK_CODE_SERVER_INSTALL_URL", platform->url() + "/install.sh");

  const CommandResult r = runTravik({"ide"}, env_, path("project"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "travik ide: code-server not found, attempting install...\n"
      "travik ide: Node 18.19.0 does not meet code-server 4.99.0 requirements — pinning code-server 4.90.0\n"
      "code-server installed\n");
  // The last entry comes from the code-server that the install script wrote. Its $* and
  // $TEST_CALLS sit inside single quotes in that script, so they expand only when the new program
  // runs.
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0], "node --version");
  EXPECT_TRUE(recorded[1].starts_with("curl -fsSL --proto =https --proto-redir =https -o ")) << recorded[1];
  EXPECT_EQ(recorded[2], "install.sh --version 4.90.0");
  EXPECT_TRUE(recorded[3].starts_with("code-server --auth none ")) << recorded[3];
  // Whatever was downloaded must be gone before code-server replaces travik, as nothing of travik
  // is left to clean up later.
  EXPECT_TRUE(fs::is_empty(path("tmp")));

  // An install script that fails: exit 1 with its error output.
  fs::remove(path("bin/code-server"));
  // The registry answers 404 here, yet the install script still runs and no pinning message is
  // printed. The script's status 9 appears in the text, while travik itself exits with 1.
  auto failing = standin(
      {{"/code-server", 404, ""}, {"/install.sh", 200, "echo 'no release for this arch' >&2\nexit 9\n"}});
  env_.set("TRAVIK_NPM_REGISTRY_URL", failing->url())
      .set("TRAVIK_CODE_SERVER_INSTALL_URL", failing->url() + "/install.sh");
  const CommandResult f = runTravik({"ide"}, env_, path("project"));
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_EQ(f.err,
            "travik ide: code-server not found, attempting install...\n"
            "error: code-server not found and install failed: install script failed: exit status 9\n"
            "no release for this arch\n\n");
}

class ExtensionsTest : public IdeCommandTest {
 protected:
  // The base SetUp has to come first: path() needs tmp_, and fake() writes into the bin directory
  // made there.
  void SetUp() override {
    IdeCommandTest::SetUp();
    env_.set("TRAVIK_PROJECT_PATH", path("project"));
    // code-server records each installation; a .vsix reports its folder's mode and its
    // bytes; "bad.ext" fails. Each run takes a moment, so that runs overlap, and
    // records how many were running at its start.
    fs::create_directories(path("running"));
    // $2 is the extension name or the .vsix path, after --install-extension. Each process adds a
    // file named by its process ID before it counts the files, so the count includes itself and is
    // at least 1.
    fake("code-server",
         "case \"$2\" in *.vsix) printf '%s\\n' \"vsix $(/usr/bin/stat -c %a \"$(/usr/bin/dirname \"$2\")\") "
         "$(/bin/cat \"$2\")\" >> \"$TEST_CALLS\";; esac\n"
         ": > \"" +
             path("running") +
             "/$$\"\n"
             "printf '%s\\n' \"running $(/bin/ls \"" +
             path("running") +
             "\" | /usr/bin/wc -l)\" >> \"$TEST_CALLS\"\n"
             "/bin/sleep 0.2\n/bin/rm \"" +
             path("running") +
             "/$$\"\n"
             "[ \"$2\" = bad.ext ] && { echo 'extension not found'; exit 1; }\nexit 0\n");
  }
  void devcontainer(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path("project/" + rel)).parent_path());
    std::ofstream(path("project/" + rel)) << text;
  }
  // Parallel installs log in no fixed order, so the calls are sorted before comparison. The "vsix"
  // and "running" lines are left out.
  std::vector<std::string> installs() const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c.starts_with("code-server ")) out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // "running 3" yields 3, as the prefix is eight characters long; stoi skips any padding that wc
  // puts before the number. Without such lines the result is 0.
  int mostRunning() const {
    int most = 0;
    for (const std::string& c : calls()) {
      if (c.starts_with("running ")) most = std::max(most, std::stoi(c.substr(8)));
    }
    return most;
  }
};

TEST_F(ExtensionsTest, PlatformExtensionFirstThenFourAtATime) {
  auto platform = standin({{"/travik-latest.vsix", 200, "PK-package"}});
  env_.set("TRAVIK_DOWNLOAD_URL", platform->url());
  // Twelve entries in all: these three and ext.n2 to ext.n10. Dropping the empty one and the
  // repeated a.one leaves the 10 that the output announces.
  std::string list = R"("a.one", "", "a.one")";
  for (int i = 2; i <= 10; ++i) list += ", \"ext.n" + std::to_string(i) + "\"";
  devcontainer(".devcontainer/devcontainer.json",
               R"({"customizations":{"vscode":{"extensions":[)" + list + "]}}}");

  const CommandResult r = runTravik({"extensions"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = lines(r.out);
  // Three opening lines, one for each of the 10 extensions, and a closing line. Entries 3 to 12
  // are not compared, since parallel runs may finish in any order.
  ASSERT_EQ(out.size(), 14u) << r.out;
  EXPECT_EQ(out[0], "Installing travik extension from " + platform->url() + "/travik-latest.vsix");
  EXPECT_EQ(out[1], "travik extension installed.");
  EXPECT_EQ(out[2], "Installing 10 extensions in parallel...");
  EXPECT_EQ(out[13], "All extensions installed successfully.");
  const auto recorded = calls();
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_TRUE(
      recorded[0].starts_with("code-server --install-extension " + path("tmp") + "/travik-extension-"));
  EXPECT_TRUE(recorded[0].ends_with("/travik.vsix --force")) << recorded[0];
  // Being second in the log shows that the platform extension ran before the others. Its folder
  // was open to the owner alone and the package arrived unchanged.
  EXPECT_EQ(recorded[1], "vsix 700 PK-package");
  std::vector<std::string> want;
  for (int i = 2; i <= 10; ++i)
    want.push_back("code-server --install-extension ext.n" + std::to_string(i) + " --force");
  want.push_back("code-server --install-extension a.one --force");
  // The middle of the package path is not known beforehand, so the recorded line, checked above,
  // is reused.
  want.push_back(recorded[0]);
  // Plain string order puts ext.n10 before ext.n2, so the expected list needs the same sort as
  // installs().
  std::sort(want.begin(), want.end());
  EXPECT_EQ(installs(), want);
  EXPECT_LE(mostRunning(), 4);
  EXPECT_GE(mostRunning(), 2);             // they did run side by side
  EXPECT_TRUE(fs::is_empty(path("tmp")));  // the downloaded package is gone
}

TEST_F(ExtensionsTest, FailuresAreReportedAndTheRestInstalled) {
  auto platform = standin({{"/travik-latest.vsix", 404, "gone"}});
  env_.set("TRAVIK_DOWNLOAD_URL", platform->url());
  devcontainer(".devcontainer.json",
               R"({"customizations":{"vscode":{"extensions":["ok.one","bad.ext","ok.two"]}}})");
  // "other" is missing from the installs expected below, so .devcontainer.json wins and the two
  // lists are not merged.
  devcontainer(".devcontainer/devcontainer.json",
               R"({"customizations":{"vscode":{"extensions":["other"]}}})");

  const CommandResult r = runTravik({"extensions"}, env_);
  // The failed download is only a warning; ConfigurationCases exits with 0 after the same 404. The
  // status 4 here comes from bad.ext.
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "warning: failed to download travik extension: unexpected status 404 from " +
                       platform->url() +
                       "/travik-latest.vsix\n"
                       "failed to install bad.ext: exit status 1\nOutput: extension not found\n\n"
                       "error: some extensions failed to install\n");
  EXPECT_EQ(installs(), (std::vector<std::string>{"code-server --install-extension bad.ext --force",
                                                  "code-server --install-extension ok.one --force",
                                                  "code-server --install-extension ok.two --force"}));
  EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// The package goes into the editor: it is fetched over verified HTTPS only. A plain-http
// download URL, and an HTTPS server redirecting to plain http, are both refused before
// anything is asked of the http server, and nothing is installed.
TEST_F(ExtensionsTest, OnlyVerifiedHttpsDownloadsArePackages) {
  std::ofstream(path("plain.json")) << R"({"rules":[{"method":"GET","path":"/travik-latest.vsix",)"
                                       R"("responses":[{"status":200,"body":"PK-plain","times":100}]}]})";
  StandinPlatform plain({"--script", path("plain.json"), "--token", kStandinToken});
  ASSERT_EQ(plain.url().rfind("http://", 0), 0u);
  const std::string plainPackage = plain.url() + "/travik-latest.vsix";
  std::ofstream(path("redirect.json")) << boost::json::serialize(boost::json::object{
      {"rules", boost::json::array{boost::json::object{
                    {"method", "GET"},
                    {"path", "/travik-latest.vsix"},
                    {"responses", boost::json::array{boost::json::object{
                                      {"status", 302},
                                      {"headers", boost::json::object{{"Location", plainPackage}}},
                                      {"times", 100}}}}}}}});
  StandinPlatform redirecting({"--tls-cert", pki_.path("server.pem"), "--tls-key", pki_.path("server.key"),
                               "--script", path("redirect.json"), "--token", kStandinToken});
  devcontainer(".devcontainer.json", R"({"customizations":{"vscode":{}}})");
  for (const std::string& base : {plain.url(), redirecting.url()}) {
    SCOPED_TRACE(base);
    env_.set("TRAVIK_DOWNLOAD_URL", base);
    const CommandResult r = runTravik({"extensions"}, env_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "warning: failed to download travik extension: fetch: Get \"" + plainPackage +
                         "\": refusing a non-HTTPS URL\n");
    EXPECT_EQ(lines(r.out).back(), "No extensions found in devcontainer configuration.");
    EXPECT_TRUE(installs().empty());
  }
  EXPECT_TRUE(plain.log().empty()) << boost::json::serialize(plain.log());
}

TEST_F(ExtensionsTest, ConfigurationCases) {
  auto platform = standin({{"/travik-latest.vsix", 404, ""}});
  env_.set("TRAVIK_DOWNLOAD_URL", platform->url());
  // Each case meets the same 404, so this warning comes before any configuration error, and the
  // download is tried even when there is no configuration to read.
  const std::string warning = "warning: failed to download travik extension: unexpected status 404 from " +
                              platform->url() + "/travik-latest.vsix\n";
  struct Case {
    std::string name;
    // nullopt writes no file at all, unlike an empty text.
    std::optional<std::string> file;
    int exit;
    std::string lastOut;
    std::string err;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 4, "", "error: devcontainer configuration not found\n"},
      {"comments", "// c\n{}", 4, "",
       "error: failed to parse devcontainer file: invalid character '/' looking for beginning of value\n"},
      {"no list", R"({"customizations":{"vscode":{}}})", 0,
       "No extensions found in devcontainer configuration.", ""},
      {"only empty", R"({"customizations":{"vscode":{"extensions":["",""]}}})", 0,
       "No valid extensions found in recommendations.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty project, so the file of the case before cannot be picked up.
    fs::remove_all(path("project"));
    fs::create_directories(path("project"));
    if (c.file) devcontainer(".devcontainer.json", *c.file);
    const CommandResult r = runTravik({"extensions"}, env_);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.err, warning + c.err);
    // An empty lastOut means that the download line is the whole output.
    EXPECT_EQ(r.out, "Installing travik extension from " + platform->url() + "/travik-latest.vsix\n" +
                         (c.lastOut.empty() ? "" : c.lastOut + "\n"));
  }
}

TEST_F(ExtensionsTest, ProjectPathFromTheSelfAPIOrAConfigurationError) {
  // Undoes what the fixture's SetUp set, leaving the API as the other source of the path.
  env_.unset("TRAVIK_PROJECT_PATH");
  const CommandResult missing = runTravik({"extensions"}, env_);
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(
      missing.err,
      "configuration error: TRAVIK_API_URL not set\nTRAVIK_PROJECT_PATH is not set and API configuration is "
      "missing\n");

  devcontainer(".devcontainer.json", R"({"customizations":{"vscode":{"extensions":["from.api"]}}})");
  auto platform = standin({{"/travik-latest.vsix", 404, ""}},
                          R"({"identity":{"id":"sbx_test","projectPath":")" + path("project") + R"("}})");
  // The project path is now given only by the identity, so finding from.api shows that the
  // identity's projectPath was used.
  env_.set("TRAVIK_DOWNLOAD_URL", platform->url())
      .set("TRAVIK_API_URL", platform->url())
      .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
      .set("TRAVIK_SANDBOX_TOKEN", kStandinToken);
  const CommandResult r = runTravik({"extensions"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(installs(), std::vector<std::string>{"code-server --install-extension from.api --force"});
}

}  // namespace
}  // namespace travik::testing
