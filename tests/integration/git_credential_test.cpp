// travik git-credential run as git and users run it: the helper protocol against the
// stand-in platform, `git credential fill` through the installed helper, the global
// configuration written by real git (and by the file edit when git is missing), and
// `git fetch` against a smart-HTTP server that demands Basic authentication. The
// credential must never show up anywhere but in git's answer.
#include "commands/git_credential.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/digest.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "git_http_server.h"
#include "sandbox_test.h"

namespace travik::testing {
namespace {

// TearDown searches outputs and files for this exact text, so it has to be something that would
// not turn up by chance. The tests also compare it literally in git's answer.
constexpr const char* kPassword = "ghs_SeCrEt-0123456789";
constexpr const char* kUser = "x-access-token";
// One request in git's credential format: key=value lines closed by an empty line. Several tests
// expect its three attributes again in the JSON body that reaches the platform.
const std::string kRequest = "protocol=https\nhost=git.example.com\npath=o/r.git\n\n";

// Every regular file below `dir` (symbolic links not followed), for the secret search.
void forEachFile(const std::string& dir, const std::function<void(const std::string&)>& f) {
  // Walks depth first. A directory that cannot be opened is skipped without an error, so the walk
  // covers what the test user can read.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    // lstat reports a link as a link, so bin_/travik matches neither branch below and the binary
    // behind it is not read. It also keeps a link that points back up the tree from causing
    // endless recursion.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      forEachFile(p, f);
    else if (S_ISREG(st.st_mode))
      f(p);
  }
  ::closedir(d);
}

// Fixture for the helper tests. Programs are started through run(), which collects their output in
// outputs_, and TearDown searches that collection and the sandbox's files for the secret. A test
// that starts a process some other way escapes the output search.
class GitCredential : public SandboxTest {
 protected:
  // The base SetUp comes first because the directories made here lie below tmp_. A failed ASSERT
  // in SetUp makes GoogleTest skip the test body.
  void SetUp() override {
    SandboxTest::SetUp();
    // git finds `travik` on PATH, as the installed "!travik git-credential" needs.
    bin_ = tmp_->path() + "/bin";
    ASSERT_TRUE(base::ensureDir(bin_).ok());
    ASSERT_EQ(::symlink(travikBinary().c_str(), (bin_ + "/travik").c_str()), 0);
    // This directory holds nothing but the travik link. Used as the whole PATH, it makes git
    // impossible to find while travik can still be started.
    noGitBin_ = tmp_->path() + "/nogit";
    ASSERT_TRUE(base::ensureDir(noGitBin_).ok());
    ASSERT_EQ(::symlink(travikBinary().c_str(), (noGitBin_ + "/travik").c_str()), 0);
  }

  // Builds on the sandbox environment with the platform's URL. Tests that need a variable changed
  // or removed do so on the copy returned here.
  Env env() const {
    Env e = SandboxTest::env(platform_.url());
    // bin_ goes ahead of the inherited PATH so that the helper git starts is the binary under
    // test, not a travik installed on the machine. Without GIT_CONFIG_NOSYSTEM the machine's
    // system configuration could add helpers of its own, and GIT_TERMINAL_PROMPT=0 makes git fail
    // instead of waiting for someone to type a password.
    e.set("PATH", bin_ + ":" + base::getenvString("PATH"))
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_TERMINAL_PROMPT", "0")
        .set("GIT_ASKPASS", "")
        .set("SSH_ASKPASS", "");
    return e;
  }

  // Runs a program with `input` on standard input; every output is kept for the secret
  // search unless `mayHoldSecret` (git's own answer, which is the point).
  CommandResult run(std::vector<std::string> argv, const Env& e, const std::string& input = "",
                    const std::string& cwd = "", bool mayHoldSecret = false) {
    base::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = e.entries();
    options.cwd = cwd;
    options.stdinSpec = base::StdioSpec::devNull();
    // The two-minute limit keeps a child that hangs from blocking the whole test run.
    auto ran = base::run(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(120)),
                         options, input);
    CommandResult r;
    // If the program could not be run, the failure is recorded here and the caller gets a default
    // result, with nothing added to outputs_.
    if (!ran.ok()) {
      ADD_FAILURE() << ran.error().text();
      return r;
    }
    // A child ended by a signal has no exit status. It is reported as -1, which no expectation
    // here accepts as a result.
    r.exitCode = WIFEXITED(ran->waitStatus) ? WEXITSTATUS(ran->waitStatus) : -1;
    r.out = ran->out;
    r.err = ran->err;
    // The exemption covers standard output alone. Standard error is kept in both cases, so a
    // password printed in a diagnostic still fails the test.
    if (!mayHoldSecret) outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    return r;
  }
  // Uses the plain env() and keeps standard output for the secret search. A `get` that succeeds
  // therefore has to call run() directly with mayHoldSecret set, or TearDown would fail on the
  // correct answer.
  CommandResult travik(std::vector<std::string> args, const std::string& input = "",
                       const std::string& cwd = "") {
    args.insert(args.begin(), bin_ + "/travik");
    return run(std::move(args), env(), input, cwd);
  }
  // Runs git with the same environment travik gets, so both work on the same global configuration.
  // Its output is searched too, which is why `git credential fill` does not go through here.
  CommandResult git(std::vector<std::string> args, const std::string& cwd = "",
                    const std::string& input = "") {
    args.insert(args.begin(), "git");
    CommandResult r = run(std::move(args), env(), input, cwd);
    return r;
  }
  // Returns the values of a key in the order git lists them, repeated ones included, and an empty
  // list when the key is not set. The output "a\nb\n" gives {"a", "b"}.
  std::vector<std::string> globalValues(const std::string& key) {
    CommandResult r = git({"config", "--global", "--get-all", key});
    std::vector<std::string> values;
    // A view into r.out, which outlives the loop; the values themselves are copied into the
    // vector.
    std::string_view out = r.out;
    while (!out.empty()) {
      size_t end = out.find('\n');
      values.emplace_back(out.substr(0, end));
      // A last line without a newline ends the loop here. Going on would compute npos + 1, which
      // wraps to 0, so nothing would be removed and the loop would not end.
      if (end == std::string_view::npos) break;
      out.remove_prefix(end + 1);
    }
    return values;
  }

  // The JSON is put together as text, so host and extra go in unescaped. extra follows the
  // protocol member directly and must begin with a comma, as in ,"expiresAt":"...". The protocol
  // recorded is https even when the host is the local HTTP server.
  void setCredential(const std::string& host, const std::string& extra = "") {
    platform_.state(R"({"credentials":{")" + host + R"(":{"username":")" + kUser + R"(","password":")" +
                    kPassword + R"(","host":")" + host + R"(","protocol":"https")" + extra + "}}}");
  }

  // The secret (and its Base64 header form) appears in no output kept and no file
  // under the sandbox's HOME and TMPDIR (repositories included).
  void TearDown() override {
    // Basic authentication sends user:password in Base64, so a leaked request header would not
    // contain the plain password. Both forms are looked for.
    const std::string header = base::base64(std::string(kUser) + ":" + kPassword);
    for (const std::string& out : outputs_) {
      EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
      EXPECT_EQ(out.find(header), std::string::npos) << out;
    }
    // Covers what the test left on disk: the git configuration, repositories and temporary files.
    // A file that cannot be read is passed over.
    forEachFile(tmp_->path(), [&](const std::string& p) {
      auto text = base::readFile(p);
      if (!text.ok()) return;
      EXPECT_EQ(text->find(kPassword), std::string::npos) << p;
      EXPECT_EQ(text->find(header), std::string::npos) << p;
    });
  }

  // GoogleTest builds a new fixture object for each test, so request counts start from zero
  // without a reset. Only tests with several phases call reset().
  StandinPlatform platform_;
  std::string bin_, noGitBin_;
  // Filled by run() and read in TearDown.
  std::vector<std::string> outputs_;
};

// Fixes the order of the checks. No action gives the usage text and exit 2, store and erase
// succeed without configuration, and the other listed actions fail on the missing URL with exit 3
// before their name is examined.
TEST_F(GitCredential, ArgumentsWithoutConfiguration) {
  Env bare = env();
  bare.unset("TRAVIK_API_URL");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{},
       2,
       "Usage: travik git-credential <get|store|erase|install [--uninstall]|fetch [git-fetch-args...]>\n"},
      {{"store"}, 0, ""},
      {{"erase"}, 0, ""},
      {{"get"}, 3, "configuration error: TRAVIK_API_URL not set\n"},
      {{"fetch"}, 3, "configuration error: TRAVIK_API_URL not set\n"},
      {{"GET"}, 3, "configuration error: TRAVIK_API_URL not set\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {bin_ + "/travik", "git-credential"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = run(argv, bare, kRequest);
    EXPECT_EQ(r.exitCode, c.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The same unknown action with the URL set now gets past the configuration check, so the name is
  // what fails, with exit 4. Action names are case-sensitive.
  CommandResult r = travik({"git-credential", "GET"}, kRequest);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err,
            "error: unknown git-credential action: \"GET\" (expected get, store, erase, install, fetch)\n");
  // Neither the table nor the last call may contact the platform, although the last one knew its
  // URL.
  EXPECT_EQ(platform_.log().size(), 0u);
}

TEST_F(GitCredential, GetAnswersFromThePlatform) {
  // The expiry is given as RFC 3339 text, but git expects Unix seconds: 2030-01-01T00:00:00Z is
  // 21915 days after the epoch, and 21915 * 86400 = 1893456000.
  setCredential("git.example.com", R"(,"expiresAt":"2030-01-01T00:00:00Z")");
  // The answer contains the password, so its standard output is exempt from the search.
  CommandResult r = run({bin_ + "/travik", "git-credential", "get"}, env(), kRequest, "", true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("protocol=https\nhost=git.example.com\nusername=") + kUser +
                       "\npassword=" + kPassword + "\npassword_expiry_utc=1893456000\n\n");
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("method").as_string(), "POST");
  EXPECT_EQ(log[0].at("path").as_string(), "/sandbox-self/git-credentials");
  EXPECT_EQ(log[0].at("body").as_string(),
            R"({"protocol":"https","host":"git.example.com","path":"o/r.git"})");

  // Without an expiry: four lines; the credential's own host and protocol are printed.
  platform_.reset();
  setCredential("git.example.com");
  // This input has spaces around the equals sign, CRLF line ends and no closing empty line. The
  // body expected below shows that the spaces and carriage returns are trimmed and that end of
  // input closes the request.
  r = run({bin_ + "/travik", "git-credential", "get"}, env(), "protocol = https\r\nhost=git.example.com\r\n",
          "", true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string("protocol=https\nhost=git.example.com\nusername=") + kUser +
                       "\npassword=" + kPassword + "\n\n");
  log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  // An attribute git did not send is left out of the body instead of being sent empty.
  EXPECT_EQ(log[0].at("body").as_string(), R"({"protocol":"https","host":"git.example.com"})");
}

// Separates two kinds of failure. Having no credential to offer is silent with exit 0, which lets
// git go on to its next source; real errors exit non-zero with a message. In both cases standard
// output stays empty, since git would parse whatever is there.
TEST_F(GitCredential, GetFailuresPrintNothingOnStandardOutput) {
  struct Case {
    std::string name;
    std::string input;
    std::string script;  // answer of the credential endpoint; empty: the stand-in's own
    int exit;
    std::string err;
    // Number of requests that must reach the platform. Zero shows that the input was turned down
    // before any call was made.
    size_t requests;
  };
  const std::string fail = "git-credential error: ";
  // Builds the two lines expected for a bad field: the same text once after "git-credential error:
  // " and once after "error: ".
  auto injected = [&](const std::string& field) {
    const std::string text = "invalid credential from the platform: " + field +
                             " contains a line feed, carriage return or NUL byte";
    return fail + text + "\nerror: " + text + "\n";
  };
  // The control character cases matter because the answer is line based: a user name of
  // "u\nhost=evil.example" would give git a second host line. The over-long case sends 5 + 70000 =
  // 70005 bytes on one line, above the limit of 65536.
  const Case cases[] = {
      {"not https", "protocol=http\nhost=git.example.com\n", "", 0, "", 0},
      {"host after the empty line", "protocol=https\n\nhost=git.example.com\n", "", 0, "",
       1},  // 403: no host
      {"403", kRequest, R"({"status":403,"json":{"message":"no credential"}})", 0, "", 1},
      {"401", kRequest, R"({"status":401,"json":{"message":"bad token","type":"unauthorized"}})", 1,
       fail + "api error (401): [unauthorized] bad token\nerror: api error (401): [unauthorized] bad token\n",
       1},
      {"undecodable", kRequest, R"({"status":200,"body":"not json"})", 4,
       fail + "invalid character 'o' in literal null (expecting 'u')\n" +
           "error: invalid character 'o' in literal null (expecting 'u')\n",
       1},
      {"line feed in the user name", kRequest,
       R"({"status":200,"json":{"username":"u\nhost=evil.example","password":"p","host":"git.example.com","protocol":"https"}})",
       4, injected("username"), 1},
      {"CR in the password", kRequest,
       R"({"status":200,"json":{"username":"u","password":"p\r","host":"git.example.com","protocol":"https"}})",
       4, injected("password"), 1},
      {"NUL in the host", kRequest,
       R"({"status":200,"json":{"username":"u","password":"p","host":"git.example.com\u0000","protocol":"https"}})",
       4, injected("host"), 1},
      {"over-long line", "path=" + std::string(70000, 'x') + "\n", "", 4,
       "error: reading credential input: line too long (over 65536 bytes)\n", 0},
  };
  for (const Case& c : cases) {
    platform_.reset();
    // With no credentials stored, the platform answers 403 unless the case scripts another
    // response.
    platform_.state(R"({"credentials":{}})");
    if (!c.script.empty()) {
      platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/git-credentials","responses":[)" +
                       c.script + "]}]}");
    }
    CommandResult r = travik({"git-credential", "get"}, c.input);
    EXPECT_EQ(r.exitCode, c.exit) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(platform_.log().size(), c.requests) << c.name;
  }
}

// Covers the whole chain: install writes the configuration, git reads it and starts the helper
// through PATH, and the helper asks the platform.
TEST_F(GitCredential, GitCredentialFillThroughTheInstalledHelper) {
  CommandResult r = travik({"git-credential", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "travik git-credential helper installed\n");
  setCredential("git.example.com", R"(,"expiresAt":"2030-01-01T00:00:00Z")");
  // Called through run() because git prints the password here.
  r = run({"git", "credential", "fill"}, env(), kRequest, "", true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string want = std::string("protocol=https\nhost=git.example.com\npath=o/r.git\nusername=") +
                           kUser + "\npassword=" + kPassword + "\n";
  // git 2.41 and later pass the expiry on; older ones drop the attribute.
  EXPECT_TRUE(r.out == want || r.out == want + "password_expiry_utc=1893456000\n") << r.out;
  // useHttpPath made git pass the path on to the helper.
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("body").as_string(),
            R"({"protocol":"https","host":"git.example.com","path":"o/r.git"})");
}

TEST_F(GitCredential, InstallAndUninstallWithGit) {
  // This helper must be gone after the install, while the unrelated user.name below must survive
  // both install and uninstall.
  ASSERT_EQ(git({"config", "--global", "credential.helper", "store"}).exitCode, 0);
  ASSERT_EQ(git({"config", "--global", "user.name", "Dev"}).exitCode, 0);
  // The second round shows that installing again changes nothing. globalValues lists repeated
  // entries, so an install that appended would show up as extra values.
  for (int i = 0; i < 2; ++i) {
    CommandResult r = travik({"git-credential", "install"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "travik git-credential helper installed\n");
    // The order counts: git asks its helpers in turn, so the cache gets the chance to answer
    // before travik is started.
    EXPECT_EQ(globalValues("credential.helper"),
              (std::vector<std::string>{"cache --timeout=3600", "!travik git-credential"}));
    EXPECT_EQ(globalValues("credential.useHttpPath"), std::vector<std::string>{"true"});
    EXPECT_EQ(globalValues("http.proactiveAuth"), std::vector<std::string>{"basic"});
    EXPECT_EQ(globalValues("url.https://gitlab.com/.insteadOf"), std::vector<std::string>{"git@gitlab.com:"});
    EXPECT_EQ(globalValues("url.https://github.com/.insteadOf"), std::vector<std::string>{"git@github.com:"});
  }
  // Only the first argument counts.
  CommandResult r = travik({"git-credential", "install", "extra", "--uninstall"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "travik git-credential helper installed\n");

  for (int i = 0; i < 2; ++i) {  // the second time every step fails quietly
    r = travik({"git-credential", "install", "--uninstall", "extra"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "travik git-credential helper uninstalled\n");
    CommandResult all = git({"config", "--global", "--list"});
    // Comparing the complete listing catches leftovers of any key. The earlier "store" helper is
    // not brought back.
    EXPECT_EQ(all.out, "user.name=Dev\n");
  }
}

TEST_F(GitCredential, InstallStepFailureIsReported) {
  // git refuses to write a configuration file it cannot parse.
  ASSERT_TRUE(base::writeFileAtomic(tmp_->path() + "/.gitconfig", "[broken\n").ok());
  CommandResult r = travik({"git-credential", "install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The number after "exit status" is git's own and is left open.
  EXPECT_NE(r.err.find("error: setting credential.helper (cache): exit status "), std::string::npos) << r.err;
  // The broken file must keep its content, so a failed install does not cost users their
  // configuration.
  EXPECT_EQ(*base::readFile(tmp_->path() + "/.gitconfig"), "[broken\n");
}

TEST_F(GitCredential, InstallWithoutGitEditsTheFileThatGitThenReads) {
  Env noGit = env();
  // Replaces PATH entirely, since adding to it would leave the real git reachable.
  noGit.set("PATH", noGitBin_);
  const std::string path = tmp_->path() + "/.gitconfig";
  // CRLF line ends, an unrelated section and an existing helper test that the file edit copes with
  // all three.
  ASSERT_TRUE(
      base::writeFileAtomic(path, "[user]\r\n\tname = Dev\r\n[credential]\r\n\thelper = store\r\n").ok());
  CommandResult r = run({noGitBin_ + "/travik", "git-credential", "install"}, noGit);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "travik git-credential helper installed\n");
  // globalValues runs with the normal environment, so real git parses what the file edit wrote.
  EXPECT_EQ(globalValues("credential.helper"),
            (std::vector<std::string>{"cache --timeout=3600", "!travik git-credential"}));
  EXPECT_EQ(globalValues("http.proactiveAuth"), std::vector<std::string>{"basic"});
  EXPECT_EQ(globalValues("url.https://github.com/.insteadOf"), std::vector<std::string>{"git@github.com:"});
  EXPECT_EQ(globalValues("user.name"), std::vector<std::string>{"Dev"});

  r = run({noGitBin_ + "/travik", "git-credential", "install", "--uninstall"}, noGit);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "travik git-credential helper uninstalled\n");
  EXPECT_EQ(git({"config", "--global", "--list"}).out, "user.name=Dev\n");

  // Not readable as a file: nothing is written, exit 1.
  ASSERT_TRUE(base::removeAll(path).ok());
  ASSERT_TRUE(base::ensureDir(path).ok());
  r = run({noGitBin_ + "/travik", "git-credential", "install"}, noGit);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: reading " + path + ": read " + path + ": is a directory\n");
}

// A bare repository served over smart HTTP with Basic authentication, and a clone-to-be
// whose remotes point at it.
class GitFetch : public GitCredential {
 protected:
  // The served repository gets one commit on main, pushed by file path so that no server is needed
  // yet. The clone stays without a remote, as each test adds the URL form it is about.
  void SetUp() override {
    GitCredential::SetUp();
    const std::string root = tmp_->path() + "/served";
    const std::string work = tmp_->path() + "/seed";
    ASSERT_EQ(git({"init", "-q", "--bare", "-b", "main", root + "/org/repo.git"}).exitCode, 0);
    ASSERT_EQ(git({"init", "-q", "-b", "main", work}).exitCode, 0);
    // The identity is passed with -c for this commit, which leaves the global configuration
    // untouched.
    ASSERT_EQ(
        git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "one"}, work)
            .exitCode,
        0);
    ASSERT_EQ(git({"push", "-q", root + "/org/repo.git", "main"}, work).exitCode, 0);
    server_ = std::make_unique<GitHTTPServer>(root, kUser, kPassword);
    repo_ = tmp_->path() + "/clone";
    ASSERT_EQ(git({"init", "-q", repo_}).exitCode, 0);
    // Includes the port, because the platform is asked for the credential under host:port and
    // setCredential must use the same key.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  // A failed ASSERT returns from this helper only; the test itself goes on.
  void addRemote(const std::string& name, const std::string& url) {
    ASSERT_EQ(git({"remote", "add", name, url}, repo_).exitCode, 0);
  }
  // True when ref resolves to an object in the clone. With -q a missing ref gives a non-zero exit
  // and no message.
  bool fetched(const std::string& ref) {
    return git({"rev-parse", "--verify", "-q", ref}, repo_).exitCode == 0;
  }

  std::unique_ptr<GitHTTPServer> server_;
  std::string repo_, host_;
};

TEST_F(GitFetch, SendsTheCredentialWithTheFirstRequest) {
  addRemote("origin", server_->url() + "/org/repo.git");
  setCredential(host_);
  CommandResult r = travik({"git-credential", "fetch"}, "", repo_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fetched("origin/main"));
  auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  // Git left to itself tries without credentials and repeats the request after a 401. Here even
  // the first request must carry the header.
  for (const auto& s : seen) EXPECT_TRUE(s.authorized) << s.method << " " << s.target;
  auto log = platform_.log();
  // One lookup serves the whole fetch, however many HTTP requests git makes. Unlike `get`, fetch
  // also asks for a plain http remote.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("body").as_string(),
            R"({"protocol":"http","host":")" + host_ + R"(","path":"org/repo.git"})");
}

// `fetch --all` reaches every remote, but the credential fetched for origin goes to
// origin's server only: another remote's server (here another port) never sees it.
TEST_F(GitFetch, TheCredentialGoesToItsOwnRemoteOnly) {
  GitHTTPServer other(tmp_->path() + "/served", kUser, kPassword);
  addRemote("origin", server_->url() + "/org/repo.git");
  addRemote("mirror", other.url() + "/org/repo.git");
  setCredential(host_);
  CommandResult r = travik({"git-credential", "fetch", "--all"}, "", repo_);
  EXPECT_EQ(r.exitCode, 4) << "the mirror refuses a fetch without credentials: " << r.err;
  EXPECT_TRUE(fetched("origin/main"));
  EXPECT_FALSE(fetched("mirror/main"));
  auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_TRUE(s.authorized) << s.method << " " << s.target;
  auto mirror = other.requests();
  ASSERT_FALSE(mirror.empty()) << "git asked the mirror too";
  for (const auto& s : mirror) EXPECT_FALSE(s.sentAuthorization) << s.method << " " << s.target;
}

TEST_F(GitFetch, WithoutACredentialTheServerRefuses) {
  addRemote("origin", server_->url() + "/org/repo.git");
  platform_.state(R"({"credentials":{}})");  // 403: fetch without the header
  CommandResult r = travik({"git-credential", "fetch"}, "", repo_);
  // Git's own status 128 appears in the message, while travik exits with 4.
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("error: exit status 128\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("git-credential error"), std::string::npos) << r.err;
  EXPECT_FALSE(fetched("origin/main"));
  auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].sentAuthorization);

  // An empty password: no header either.
  platform_.state(R"({"credentials":{")" + host_ + R"(":{"username":"u","password":""}}})");
  r = travik({"git-credential", "fetch"}, "", repo_);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(fetched("origin/main"));
}

TEST_F(GitFetch, RemoteForms) {
  addRemote("upstream", "http://someone@" + host_ + "/org/repo.git");
  addRemote("ssh", "git@git.invalid:org/repo.git");
  setCredential(host_);
  Env e = env();
  // An inherited one-entry configuration is replaced, not added to.
  e.set("GIT_CONFIG_COUNT", "1")
      .set("GIT_CONFIG_KEY_0", "http.extraHeader")
      .set("GIT_CONFIG_VALUE_0", "X-A: b");

  // An option before the remote name; user information and port in the URL.
  CommandResult r =
      run({bin_ + "/travik", "git-credential", "fetch", "--prune", "upstream", "main"}, e, "", repo_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fetched("upstream/main"));
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("body").as_string(),
            R"({"protocol":"http","host":")" + host_ + R"(","path":"org/repo.git"})");

  // SCP-style: plain git fetch (which fails here), no request to the platform.
  platform_.reset();
  // Makes git's SSH transport fail at once instead of trying to reach the host.
  e.set("GIT_SSH_COMMAND", "false");
  r = run({bin_ + "/travik", "git-credential", "fetch", "ssh"}, e, "", repo_);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("error: exit status 128\n"), std::string::npos) << r.err;
  EXPECT_EQ(platform_.log().size(), 0u);

  // An option's separate value is taken as the remote name: nothing is fetched.
  r = travik({"git-credential", "fetch", "--depth", "1"}, "", repo_);
  // The name "1" fails to resolve as a remote, so the command stops before the platform is asked.
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "error: resolving remote \"1\": exit status 2\n");
  EXPECT_EQ(platform_.log().size(), 0u);
}

TEST_F(GitFetch, PlatformAndGitFailures) {
  addRemote("origin", server_->url() + "/org/repo.git");
  platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/git-credentials","responses":[
      {"status":401,"json":{"message":"bad token"}}]}]})");
  CommandResult r = travik({"git-credential", "fetch"}, "", repo_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "git-credential error: api error (401): bad token\nerror: api error (401): bad token\n");
  // Unlike the 403 case, a 401 stops the command before git contacts the server.
  EXPECT_TRUE(server_->requests().empty());

  Env noGit = env();
  noGit.set("PATH", noGitBin_);
  r = run({noGitBin_ + "/travik", "git-credential", "fetch"}, noGit, "", repo_);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "error: git not found: exec: \"git\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace travik::testing
