// travik harness install|serve|health, run as the adapter and users run them: against the
// stand-in harness found on PATH, fake harness scripts, in-process health servers and a
// local HTTPS server that hands out install scripts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "test_pki.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "Usage:\n"
    "  travik harness install <name>                        Install harness binary if not present\n"
    "  travik harness serve   <name> --port <n> [--timeout <s>]  Start server, block until healthy\n"
    "  travik harness health  <name> --port <n>             Check server health (exit 0 = healthy)\n"
    "\nSupported harness names: opencode, kilo\n";

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void writeExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The pid of the server `serve` started, from its progress line; -1 when none.
pid_t startedPid(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(started \w+ server \(pid (\d+)\))"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // An orphan's zombie lingers until its new parent reaps it.
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;  // ended between the two looks
  const std::string& all = *stat;
  const auto close = all.rfind(')');
  return close == std::string::npos || all.compare(close, 3, ") Z") == 0;
}

// Stops a server that `serve` left running, as its owner would, and checks that it obeys.
void stopServer(pid_t pid) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processGone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!processGone(pid)) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "server " << pid << " ignored SIGTERM";
  }
}

// Every process whose environment holds exactly this entry: the processes a test
// started with its own private HOME, detached servers and left-over jobs included.
std::vector<pid_t> processesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(proc.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(environ, var, '\0')) {
      if (var == entry) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/"}) {
      for (const char* name : {"opencode", "kilo"}) {
        if (fs::exists(std::string(dir) + name))
          GTEST_SKIP() << "a real " << name << " is installed in " << dir;
      }
    }
    auto dir = base::TempDir::create("travik-harness");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    fs::create_directories(bin());
  }

  // Whatever a case started and did not stop (a server whose test failed half-way, a job
  // an install script left behind) is killed here, on every path out of the test.
  void TearDown() override {
    if (!tmp_) return;
    const std::vector<pid_t> left = processesWithEnv("HOME=" + home());
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : left) {
      while (!processGone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  std::string home() const { return tmp_->path(); }
  std::string bin() const { return tmp_->path() + "/bin"; }
  std::string logPath() const { return home() + "/.travik/logs/harness.log"; }

  // HOME and TMPDIR in the private directory, the test's bin directory first on PATH.
  Env env() const {
    Env e;
    const char* path = std::getenv("PATH");
    e.set("PATH", bin() + ":" + (path ? path : "/usr/bin:/bin")).set("HOME", home()).set("TMPDIR", home());
    return e;
  }

  void linkStandin(const std::string& name) const {
    fs::create_symlink(TRAVIK_STANDIN_HARNESS, bin() + "/" + name);
  }

  std::unique_ptr<base::TempDir> tmp_;
};

TEST_F(HarnessTest, ArgumentHandling) {
  const std::string unsupported = "error: unsupported harness \"nope\"; allowed: opencode, kilo\n";
  struct Case {
    std::vector<std::string> args;
    int wantExit;
    std::string wantErr;        // the whole text, when not empty
    std::string wantErrSubstr;  // else a part of it
  };
  const Case cases[] = {
      {{"harness"}, 2, kUsage, ""},
      {{"harness", "bogus"}, 2, "unknown harness subcommand: bogus\n" + kUsage, ""},
      {{"harness", "install"}, 2, "Usage: travik harness install <name>\n", ""},
      {{"harness", "serve"}, 2, "Usage: travik harness serve <name> --port <n> [--timeout <seconds>]\n", ""},
      {{"harness", "health"}, 2, "Usage: travik harness health <name> --port <n>\n", ""},
      {{"harness", "serve", "opencode"}, 2, "error: --port is required\n", ""},
      {{"harness", "health", "opencode", "--port", "0"}, 2, "error: --port is required\n", ""},
      {{"harness", "serve", "opencode", "--port", "x"}, 2, "", "invalid value \"x\" for flag -port"},
      {{"harness", "serve", "opencode", "--bogus"},
       2,
       "",
       "Seconds to wait for the server to become healthy"},
      {{"harness", "health", "opencode", "-h"}, 0, "", "Port the harness server is listening on"},
      {{"harness", "install", "nope"}, 1, unsupported, ""},
      {{"harness", "serve", "nope", "--port", "1"}, 1, unsupported, ""},
      {{"harness", "health", "nope", "--port", "1"}, 1, unsupported, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandResult r = runTravik(c.args, env());
    EXPECT_EQ(r.exitCode, c.wantExit) << r.err;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err, c.wantErr);
    } else {
      EXPECT_NE(r.err.find(c.wantErrSubstr), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HarnessTest, InstallFindsAnExistingExecutableInOrder) {
  // $HOME/.local/bin comes before PATH; an existing file counts, executable or not.
  writeExecutable(bin() + "/kilo", "");
  writeExecutable(bin() + "/opencode", "");
  writeExecutable(home() + "/.local/bin/opencode", "");
  Env e = env();
  e.set("TRAVIK_OPENCODE_INSTALL_URL", "https://127.0.0.1:1/never")
      .set("TRAVIK_KILO_INSTALL_URL", "https://127.0.0.1:1/x");
  for (const auto& [name, where] :
       {std::pair{"opencode", home() + "/.local/bin/opencode"}, std::pair{"kilo", bin() + "/kilo"}}) {
    CommandResult r = runTravik({"harness", "install", name}, e);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, std::string("travik harness install: ") + name + " found at " + where + "\n");
  }
}

// An HTTPS server for install scripts: GET /<name> answers the script of that name; a
// name starting with "cut-" announces a longer body and drops the connection halfway.
class ScriptServer {
 public:
  ScriptServer(const TestPKI& pki, std::map<std::string, std::string> scripts)
      : scripts_(std::move(scripts)) {
    base::http::ServerOptions options;
    options.tlsCertFile = pki.path("server.pem");
    options.tlsKeyFile = pki.path("server.key");
    auto server = base::http::Server::create(options);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().text();
      return;
    }
    server_ = std::move(*server);
    server_->setFallback([this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      auto it = scripts_.find(req.path.substr(1));
      if (it == scripts_.end()) {
        w.writeHeader(404);
        return;
      }
      if (it->first.rfind("cut-", 0) == 0) {
        w.headers().set("Content-Length", std::to_string(it->second.size() + 4096));
        (void)w.write(it->second);
        (void)w.flush();
        w.abort();
        return;
      }
      (void)w.write(it->second);
    });
    EXPECT_TRUE(server_->start().ok());
  }
  ~ScriptServer() {
    if (server_) (void)server_->shutdown(std::chrono::seconds(1));
  }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/" + name;
  }

 private:
  const std::map<std::string, std::string> scripts_;
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(HarnessTest, InstallDownloadsTheWholeScriptBeforeRunningIt) {
  TestPKI pki;
  // Scripts leave a marker when they run, so a refused script shows it never started.
  const std::string marker = "touch \"$HOME/ran\"\n";
  const std::string installs = marker +
                               "mkdir -p \"$HOME/.local/bin\"\n"
                               "printf '#!/bin/sh\\n' > \"$HOME/.local/bin/$HARNESS\"\n"
                               "echo installing $HARNESS\n";
  const std::string fails = marker + "echo 'no network for the tarball' >&2\nexit 3\n";
  // A job left in the background holds the script's standard error open after it exits.
  const std::string lingers = "sleep 300 >&2 &\n";
  ScriptServer server(pki, {{"installs", installs},
                            {"fails", fails},
                            {"quiet", marker},
                            {"cut-installs", installs},
                            {"lingers", installs + lingers},
                            {"fails-lingering", lingers + fails}});
  const std::string wrongPin(64, 'a');

  struct Case {
    std::string name;
    std::string harness;
    std::string script;
    std::optional<std::string> pin;
    bool trustCA;
    int wantExit;
    std::string wantErrSubstr;
    bool wantRan;
  };
  const Case cases[] = {
      {"installs", "opencode", "installs", std::nullopt, true, 0,
       "travik harness install: opencode installed successfully\n", true},
      {"pinned digest matches (upper case)", "kilo", "installs", upperCase(sha256Hex(installs)), true, 0,
       "travik harness install: kilo installed successfully\n", true},
      {"pinned digest differs", "opencode", "installs", wrongPin, true, 1,
       "error: install script from " + server.url("installs") + " has SHA-256 " + sha256Hex(installs) +
           " but TRAVIK_OPENCODE_INSTALL_SHA256 pins " + wrongPin + "; refusing to run it\n",
       false},
      {"malformed pin", "kilo", "installs", "abc", true, 1,
       "error: TRAVIK_KILO_INSTALL_SHA256 must be a SHA-256 digest of 64 hexadecimal digits, got \"abc\"\n",
       false},
      {"connection cut", "opencode", "cut-installs", std::nullopt, true, 1,
       "error: curl failed: exit status 18\n", false},
      {"untrusted certificate", "opencode", "installs", std::nullopt, false, 1,
       "error: curl failed: exit status 60\n", false},
      {"script fails", "opencode", "fails", std::nullopt, true, 1,
       "error: install script failed: exit status 3\nno network for the tarball\n", true},
      {"script installs nothing", "kilo", "quiet", std::nullopt, true, 1,
       "error: install script succeeded but kilo binary not found in PATH\n", true},
      {"background job keeps stderr open", "kilo", "lingers", std::nullopt, true, 0,
       "travik harness install: kilo installed successfully\n", true},
      {"failing script leaves a job keeping stderr open", "opencode", "fails-lingering", std::nullopt, true,
       1, "error: install script failed: exit status 3\nno network for the tarball\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() + "/.local");
    fs::remove(home() + "/ran");
    Env e = env();
    const std::string prefix = c.harness == "kilo" ? "TRAVIK_KILO_INSTALL_" : "TRAVIK_OPENCODE_INSTALL_";
    e.set(prefix + "URL", server.url(c.script)).set("HARNESS", c.harness);
    if (c.pin) e.set(prefix + "SHA256", *c.pin);
    if (c.trustCA) e.set("SSL_CERT_FILE", pki.path("ca.pem"));
    const auto started = std::chrono::steady_clock::now();
    CommandResult r = runTravik({"harness", "install", c.harness}, e);
    // A hang bound, far below the background job's 300 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, c.wantExit) << r.err;
    EXPECT_EQ(r.err.rfind("travik harness install: " + c.harness + " not found, installing...\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(c.wantErrSubstr), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(home() + "/ran"), c.wantRan);
    EXPECT_EQ(fs::exists(home() + "/.local/bin/" + c.harness), c.wantExit == 0);
    // The private download directory is gone on every path.
    for (const auto& entry : fs::directory_iterator(home())) {
      EXPECT_EQ(entry.path().filename().string().find("travik-harness-install-"), std::string::npos);
    }
  }
}

TEST_F(HarnessTest, ServeStartsADetachedServerAndThenReusesIt) {
  linkStandin("opencode");
  const int port = freePort();
  const std::string portText = std::to_string(port);
  CommandResult r = runTravik({"harness", "serve", "opencode", "--port", portText, "--timeout", "20"}, env());
  const pid_t pid = startedPid(r.err);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "travik harness install: opencode found at " + bin() + "/opencode\n" +
                       "travik harness serve: started opencode server (pid " + std::to_string(pid) +
                       ") on port " + portText + " (logs -> " + logPath() + ")\n" +
                       "travik harness serve: opencode server is healthy on port " + portText + "\n");
  EXPECT_EQ(fs::status(home() + "/.travik/logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The server outlived the command that started it.
  CommandResult again = runTravik({"harness", "serve", "opencode", "--port", portText}, env());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.err.find("travik harness serve: reusing healthy opencode server on port " + portText +
                           " (logs -> " + logPath() + ")\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(startedPid(again.err), -1);

  CommandResult health = runTravik({"harness", "health", "opencode", "--port", portText}, env());
  EXPECT_EQ(health.exitCode, 0) << health.err;
  EXPECT_EQ(health.err, "");

  stopServer(pid);
  auto log = base::readFile(logPath());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("opencode server listening on http://127.0.0.1:" + portText), std::string::npos)
      << *log;
}

TEST_F(HarnessTest, KiloAskingForCredentialsCountsAsUpForServeButNotForHealth) {
  linkStandin("kilo");
  const std::string portText = std::to_string(freePort());
  Env e = env();
  e.set("KILO_SERVER_USERNAME", "kilo").set("KILO_SERVER_PASSWORD", "s3cret-pass");
  CommandResult r = runTravik({"harness", "serve", "kilo", "--port", portText, "--timeout", "20"}, e);
  const pid_t pid = startedPid(r.err);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("kilo server is healthy on port " + portText), std::string::npos) << r.err;

  CommandResult health = runTravik({"harness", "health", "kilo", "--port", portText}, e);
  EXPECT_EQ(health.exitCode, 1);
  EXPECT_EQ(health.err, "error: kilo server returned HTTP 401\n");
  EXPECT_EQ(r.err.find("s3cret-pass") + health.err.find("s3cret-pass"), 2 * std::string::npos);

  // With the right credentials the stand-in answers its health check.
  base::http::Client client;
  base::http::Request request;
  request.url = "http://127.0.0.1:" + portText + "/global/health";
  request.headers.set("Authorization", "Basic a2lsbzpzM2NyZXQtcGFzcw==");  // kilo:s3cret-pass
  auto answer = client.send(base::Context::background(), request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"healthy":true,"version":"7.3.21"})");

  stopServer(pid);
}

TEST_F(HarnessTest, ServeTimesOutWithTheTailOfTheLog) {
  // A harness that logs and never listens; earlier servers' logs fill the file beyond the tail.
  writeExecutable(bin() + "/opencode", "#!/bin/sh\necho \"fake harness: $*\"\nexec sleep 60\n");
  fs::create_directories(home() + "/.travik/logs");
  std::ofstream(logPath()) << std::string(9000, 'x') << "\n";
  fs::permissions(logPath(), fs::perms(0644));
  const std::string portText = std::to_string(freePort());

  struct Case {
    std::string timeout;
    std::string shown;
    std::string lastAttempt;  // a regular expression; empty when no attempt was made
  };
  const Case cases[] = {
      {"1", "1s",
       R"(: last attempt: dial tcp (127\.0\.0\.1|\[::1\]):)" + portText + ": connect: connection refused"},
      {"0", "0s", ""},
      {"-2", "-2s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    CommandResult r =
        runTravik({"harness", "serve", "opencode", "--port", portText, "--timeout", c.timeout}, env());
    const pid_t pid = startedPid(r.err);
    EXPECT_GT(pid, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1);
    const std::string prefix =
        "error: opencode server did not become healthy: health check timed out after " + c.shown;
    const std::string tailHead = "\nlast harness log lines:\n";
    const auto start = r.err.find(prefix);
    ASSERT_NE(start, std::string::npos) << r.err;
    const auto cause = start + prefix.size();
    const auto tail = r.err.find(tailHead, cause);
    ASSERT_NE(tail, std::string::npos) << r.err;
    const std::string lastAttempt = r.err.substr(cause, tail - cause);
    if (c.lastAttempt.empty()) {
      EXPECT_EQ(lastAttempt, "");
    } else {
      EXPECT_TRUE(std::regex_match(lastAttempt, std::regex(c.lastAttempt))) << lastAttempt;
    }
    const auto at = start;
    const std::string head = prefix + lastAttempt + tailHead;
    // An existing log that others could read is narrowed to its owner.
    EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    if (c.timeout == "1") {
      // By now the fake has logged its arguments; the tail is the log's last 8192 bytes.
      auto log = base::readFile(logPath());
      ASSERT_TRUE(log.ok());
      ASSERT_GT(log->size(), 8192u);
      EXPECT_NE(log->find("fake harness: serve --hostname 127.0.0.1 --port " + portText + "\n"),
                std::string::npos);
      EXPECT_EQ(r.err.substr(at + head.size()), log->substr(log->size() - 8192) + "\n");
    }
    stopServer(pid);
  }
}

// A health endpoint whose answer each case sets.
class HealthServer {
 public:
  HealthServer() {
    auto server = base::http::Server::create({});
    if (!server.ok()) {
      ADD_FAILURE() << server.error().text();
      return;
    }
    server_ = std::move(*server);
    server_->route("/global/health", [this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      std::lock_guard<std::mutex> lock(mu_);
      w.writeHeader(status_);
      (void)w.write(body_);
    });
    EXPECT_TRUE(server_->start().ok());
  }
  ~HealthServer() {
    if (server_) (void)server_->shutdown(std::chrono::seconds(1));
  }
  void answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = body;
  }
  std::string port() const { return std::to_string(server_->port()); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(HarnessTest, HealthAndTheReuseProbeReadTheAnswer) {
  writeExecutable(bin() + "/opencode", "#!/bin/sh\necho started >&2\nexit 1\n");
  HealthServer server;
  struct Case {
    int status;
    std::string body;
    int wantHealthExit;
    std::string wantHealthErr;
    std::string serveLastAttempt;  // empty: serve reuses the server
  };
  const Case cases[] = {
      {200, R"({"healthy":true,"version":"1"} trailing)", 0, "", ""},
      {200, R"({"Healthy":false})", 1, "error: opencode server reports unhealthy\n",
       "HTTP 200 reporting unhealthy"},
      {200, "<html>", 1,
       "error: failed to decode health response: invalid character '<' looking for beginning of value\n",
       "HTTP 200 with an undecodable body: invalid character '<' looking for beginning of value"},
      {401, "", 1, "error: opencode server returned HTTP 401\n", ""},
      {503, R"({"healthy":true})", 1, "error: opencode server returned HTTP 503\n", "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.answer(c.status, c.body);
    fs::remove(logPath());
    CommandResult health = runTravik({"harness", "health", "opencode", "--port", server.port()}, env());
    EXPECT_EQ(health.exitCode, c.wantHealthExit);
    EXPECT_EQ(health.err, c.wantHealthErr);
    CommandResult serve =
        runTravik({"harness", "serve", "opencode", "--port", server.port(), "--timeout", "1"}, env());
    if (c.serveLastAttempt.empty()) {
      EXPECT_EQ(serve.exitCode, 0) << serve.err;
      EXPECT_NE(serve.err.find("reusing healthy opencode server"), std::string::npos) << serve.err;
      EXPECT_FALSE(fs::exists(logPath()));
    } else {
      // The fake harness exits at once; the poll times out on what the server answers.
      EXPECT_EQ(serve.exitCode, 1);
      EXPECT_NE(
          serve.err.find("error: opencode server did not become healthy: health check timed out after 1s: "
                         "last attempt: " +
                         c.serveLastAttempt + "\nlast harness log lines:\n"),
          std::string::npos)
          << serve.err;
    }
  }

  const std::string closed = std::to_string(freePort());
  CommandResult down = runTravik({"harness", "health", "opencode", "--port", closed}, env());
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.err.rfind("error: opencode server at port " + closed + " is not reachable: ", 0), 0u)
      << down.err;
}

}  // namespace
}  // namespace travik::testing
