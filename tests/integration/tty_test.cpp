// `travik tty` as a browser meets it: real shells on real PTYs behind a WebSocket, the
// platform's stand-in receiving the activity reports and close notifications, and the
// process table checked for shells and zombies left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/net/http_client.h"
#include "base/timefmt.h"
#include "sandbox_test.h"
#include "standin.h"
#include "tty_server.h"
#include "ws_test_client.h"

namespace travik::testing {
namespace {

using namespace std::chrono_literals;

// One browser tab: a WebSocket to /pty and everything the shell wrote so far.
class Terminal {
 public:
  explicit Terminal(std::chrono::milliseconds bound = 30s) : ws_(bound) {}

  bool connect(int port, const nettest::WsClient::Fields& fields = {}) {
    auto ec = ws_.connect(static_cast<std::uint16_t>(port), "/pty", fields);
    if (ec) error_ = ec.message();
    return !ec;
  }
  int handshakeStatus() const { return static_cast<int>(ws_.response().result_int()); }
  void type(const std::string& text) { ASSERT_FALSE(ws_.write(true, text)) << "sending " << text; }
  void sendBinary(const std::string& data) { ASSERT_FALSE(ws_.write(false, data)); }

  // Reads until the output holds `text`; false when the connection ended first.
  bool readUntil(const std::string& text) {
    while (out_.find(text) == std::string::npos) {
      nettest::WsReceived message;
      if (auto ec = ws_.read(message)) {
        error_ = ec.message();
        return false;
      }
      if (message.text)
        texts_.push_back(message.data);
      else
        out_ += message.data;
    }
    return true;
  }
  // Reads until the connection ends; returns the error that ended it.
  boost::beast::error_code readToEnd() {
    for (;;) {
      nettest::WsReceived message;
      if (auto ec = ws_.read(message)) return ec;
      if (message.text)
        texts_.push_back(message.data);
      else
        out_ += message.data;
    }
  }
  // Runs a shell command and returns what it printed between two markers.
  std::string run(const std::string& command) {
    const std::string marker = "M" + std::to_string(++runs_);
    // The markers are split by quotes in what is typed, so only the command's own
    // output (not the terminal's echo of the line) holds them whole.
    type("echo \"<" + marker + "\"\">\"; " + command + "; echo \"</" + marker + "\"\">\"\r");
    const std::string open = "<" + marker + ">", close = "</" + marker + ">";
    if (!readUntil(close)) return "<connection ended: " + error_ + ">";
    const auto start = out_.rfind(open);
    const auto end = out_.rfind(close);
    std::string body = out_.substr(start + open.size(), end - start - open.size());
    // Strip the line endings the terminal adds around the output.
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.erase(0, 1);
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    return body;
  }

  nettest::WsClient& ws() { return ws_; }
  const std::string& output() const { return out_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::string& error() const { return error_; }

 private:
  nettest::WsClient ws_;
  std::string out_;
  std::vector<std::string> texts_;
  std::string error_;
  int runs_ = 0;
};

class TTYTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    project_ = tmp_->path() + "/project";
    ASSERT_TRUE(base::ensureDir(project_, 0755).ok());
    // An empty rc file: the shell's prompt and start-up stay those of a bare bash.
    ASSERT_TRUE(base::writeFileAtomic(tmp_->path() + "/.bashrc", "", 0644).ok());
  }

  Env ttyEnv() {
    Env e = env(platform_.url());
    e.set("TRAVIK_PROJECT_PATH", project_).set("TERM", "dumb").set("COLORTERM", "24bit");
    return e;
  }

  // The shells the server runs now (its bash children, zombies included).
  static std::vector<ProcessInfo> shells(const TTYServer& server) { return childrenOf(server.pid()); }

  // Nothing left of the server's shells: no child, and no member of their sessions.
  static bool nothingLeft(const TTYServer& server, const std::vector<pid_t>& sessions) {
    if (!childrenOf(server.pid()).empty()) return false;
    for (pid_t s : sessions) {
      if (!sessionMembers(s).empty()) return false;
    }
    return true;
  }

  std::vector<std::string> closedTickets() {
    std::vector<std::string> out;
    for (const auto& entry : platform_.log()) {
      const auto& o = entry.as_object();
      if (o.at("path").as_string() != "/sandbox-self/terminal/close") continue;
      auto body = boost::json::parse(o.at("body").as_string());
      out.emplace_back(body.at("ticket").as_string());
    }
    return out;
  }

  std::vector<boost::json::object> activityReports() {
    std::vector<boost::json::object> out;
    for (const auto& entry : platform_.log()) {
      const auto& o = entry.as_object();
      if (o.at("method").as_string() != "PATCH" || o.at("path").as_string() != "/sandbox-self/me") continue;
      boost::json::object report = boost::json::parse(o.at("body").as_string()).as_object();
      report["atMs"] = o.at("atMs");
      out.push_back(report);
    }
    return out;
  }

  StandinPlatform platform_;
  std::string project_;
};

TEST_F(TTYTest, RoutesAnswerHealthAndRefuseOtherMethodsAndPaths) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  base::http::Client client;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, R"({"ok":true})"},    {"POST", "/healthz", 200, R"({"ok":true})"},
      {"DELETE", "/healthz", 200, R"({"ok":true})"}, {"POST", "/pty", 405, "method not allowed"},
      {"GET", "/nope", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    base::http::Request request;
    request.method = c.method;
    request.url = server.url(c.path);
    if (c.method == "POST") request.body = "";
    auto response = client.send(base::Context::background(), request);
    ASSERT_TRUE(response.ok()) << c.method << " " << c.path << ": " << response.error().text();
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(response->headers.get("Content-Type").value_or(""), "application/json");
    }
  }
  EXPECT_TRUE(shells(server).empty());
}

TEST_F(TTYTest, SecondServerOnTheSamePortExitsZeroAtOnce) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Env e = ttyEnv();
  e.set("TRAVIK_TTY_LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(server.port()));
  CommandResult second = runTravik({"tty"}, e);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TTYTest, MissingConfigurationIsAnErrorWithStatusOne) {
  Env e = ttyEnv();
  e.unset("TRAVIK_SANDBOX_TOKEN");
  CommandResult result = runTravik({"tty"}, e);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.err.starts_with("error: configuration error: ")) << result.err;
}

// Every case on a fresh connection (initial size 32 rows by 120 columns): the message is
// sent while `read` waits for a line, then "X" and a line end follow as input. A resize
// request never reaches the shell; anything else does, byte for byte.
TEST_F(TTYTest, ResizeRequestsResizeAndEverythingElseIsInput) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  struct Case {
    std::string message;
    std::string line;  // what `read` got
    std::string size;  // `stty size` afterwards
  };
  const Case cases[] = {
      {R"({"type":"resize","cols":100,"rows":40})", "X", "40 100"},
      {R"({"TYPE":"resize","Cols":90,"ROWS":30,"extra":[1,{"a":null}]})", "X", "30 90"},
      {R"({"type":"resize","cols":0,"rows":40})", "X", "32 120"},
      {R"({"type":"resize","rows":40})", "X", "32 120"},
      {R"( {"type":"resize","cols":100,"rows":40})", R"( {"type":"resize","cols":100,"rows":40}X)", "32 120"},
      {R"({"type":"resize","cols":-1,"rows":40})", R"({"type":"resize","cols":-1,"rows":40}X)", "32 120"},
      {R"({"type":"resize","cols":70000,"rows":40})", R"({"type":"resize","cols":70000,"rows":40}X)",
       "32 120"},
      {R"({"type":"resize","cols":100.5,"rows":40})", R"({"type":"resize","cols":100.5,"rows":40}X)",
       "32 120"},
      {R"({"type":"Resize","cols":100,"rows":40})", R"({"type":"Resize","cols":100,"rows":40}X)", "32 120"},
      {R"({"type":"resize","cols":100,"rows":40}z)", R"({"type":"resize","cols":100,"rows":40}zX)", "32 120"},
      {"{", "{X", "32 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Terminal term;
    ASSERT_TRUE(term.connect(server.port())) << term.error();
    ASSERT_EQ(term.run("stty -echo"), "");
    // The message goes out once `read` waits: typed ahead, it would meet the line
    // editor's terminal modes instead.
    term.type(
        "echo \"RE\"\"ADY\"; IFS= read -r line; printf 'GOT[%s]\\n' \"$line\"; stty size; echo "
        "\"DO\"\"NE\"\r");
    ASSERT_TRUE(term.readUntil("READY")) << term.error();
    term.type(c.message);
    term.sendBinary("X\r");  // binary frames are input as well
    ASSERT_TRUE(term.readUntil("DONE")) << term.error() << "\n" << term.output();
    const std::string& out = term.output();
    EXPECT_NE(out.find("GOT[" + c.line + "]"), std::string::npos) << out;
    EXPECT_NE(out.find(c.size + "\r\nDONE"), std::string::npos) << out;
  }
}

TEST_F(TTYTest, ShellRunsBashInTheProjectWithTerminalVariables) {
  Env e = ttyEnv();
  e.unset("SHELL");
  TTYServer server(e);
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port())) << term.error();
  EXPECT_EQ(term.run("printf '%s|%s|%s|%s' \"$0\" \"$TERM\" \"$COLORTERM\" \"$PWD\""),
            "/bin/bash|xterm-256color|truecolor|" + project_);
  // The shell leads a session of its own, with the PTY as its controlling terminal.
  EXPECT_EQ(term.run("[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && tty -s && echo leader"), "leader");
}

TEST_F(TTYTest, ShellStartsInTheServersDirectoryWithoutProjectOrHome) {
  const std::string serverDir = tmp_->path() + "/server-cwd";
  ASSERT_TRUE(base::ensureDir(serverDir, 0755).ok());
  Env e = ttyEnv();
  e.set("TRAVIK_PROJECT_PATH", "").set("HOME", tmp_->path() + "/missing");
  TTYServer server(e, serverDir);
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port())) << term.error();
  EXPECT_EQ(term.run("pwd"), serverDir);
}

TEST_F(TTYTest, LargeOutputArrivesWholeAndInOrder) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port())) << term.error();
  // 3,000,000 zero bytes are 4,000,000 'A's in base64, without a line break.
  const std::string out = term.run("head -c 3000000 /dev/zero | base64 -w0; echo; seq 1 3000 | tail -n 2");
  const auto last = out.find_first_not_of('A');
  EXPECT_EQ(last, 4000000u);
  EXPECT_EQ(out.substr(last), "\r\n2999\r\n3000");
}

TEST_F(TTYTest, PasteLargerThanTheTerminalTakesAtOnceArrivesWholeAndInOrder) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port())) << term.error();
  // Far more than the terminal's input buffers hold: most of it waits for the shell's
  // reader. Printable bytes only, so that raw mode passes them through unchanged.
  std::string paste(300000, '\0');
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  // The shell reads nothing until the test says so: the terminal fills up and the rest
  // of the paste (and what is typed after it) has to wait for room.
  term.type("stty raw -echo; echo \"RE\"\"ADY\"; until [ -e go ]; do sleep 0.01; done; head -c " +
            std::to_string(paste.size()) + " > pasted; stty sane; echo \"DO\"\"NE\"\r");
  ASSERT_TRUE(term.readUntil("READY")) << term.error();
  term.sendBinary(paste);
  term.type("\r");  // typed after the paste: must not overtake it
  ASSERT_TRUE(base::writeFileAtomic(project_ + "/go", "", 0644).ok());
  ASSERT_TRUE(term.readUntil("DONE")) << term.error() << "\n" << term.output();
  auto got = base::readFile(project_ + "/pasted");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), paste.size());
  const auto differ = std::mismatch(paste.begin(), paste.end(), got->begin()).first - paste.begin();
  EXPECT_EQ(differ, static_cast<std::ptrdiff_t>(paste.size()))
      << "the paste arrived changed from here: " << got->substr(static_cast<std::size_t>(differ), 40);
}

TEST_F(TTYTest, ExitedShellKeepsTheConnectionUntilTheNextMessage) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-exit"}})) << term.error();
  ASSERT_EQ(term.run("echo hi"), "hi");
  const auto running = shells(server);
  ASSERT_EQ(running.size(), 1u);
  const pid_t shell = running[0].pid;
  term.type("exit\r");
  // The shell ends; the connection does not: the shell waits as a zombie for the teardown.
  ASSERT_TRUE(eventually([&] {
    auto now = shells(server);
    return now.size() == 1 && now[0].pid == shell && now[0].state == 'Z';
  })) << "the shell did not exit";
  EXPECT_TRUE(closedTickets().empty());
  term.type("anything");
  EXPECT_TRUE(term.readToEnd());
  EXPECT_TRUE(eventually([&] { return nothingLeft(server, {shell}); }));
  EXPECT_TRUE(eventually([&] { return closedTickets().size() == 1; }));
  EXPECT_EQ(closedTickets(), std::vector<std::string>{"tkt-exit"});
}

TEST_F(TTYTest, HeartbeatAndExactlyOneCloseNotificationPerTicket) {
  Env e = ttyEnv();
  e.set("TRAVIK_TTY_HEARTBEAT_INTERVAL", "150ms");
  TTYServer server(e);
  ASSERT_TRUE(server.ready());
  Terminal withTicket, withoutTicket;
  ASSERT_TRUE(withTicket.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-<1>"}}))
      << withTicket.error();
  ASSERT_TRUE(withoutTicket.connect(server.port())) << withoutTicket.error();
  ASSERT_EQ(withTicket.run("echo one"), "one");
  ASSERT_EQ(withoutTicket.run("echo two"), "two");

  // Each connection reports at once without a time, then once per interval with one.
  ASSERT_TRUE(eventually([&] { return activityReports().size() >= 6; }));
  auto reports = activityReports();
  int untimed = 0;
  std::vector<int64_t> timedAt;
  for (const auto& r : reports) {
    EXPECT_EQ(r.at("activitySource").as_string(), "terminal_user");
    EXPECT_FALSE(r.contains("baseBranch"));
    if (r.contains("activityAt")) {
      EXPECT_TRUE(base::parseRFC3339(r.at("activityAt").as_string()).ok()) << r.at("activityAt");
      timedAt.push_back(r.at("atMs").as_int64());
    } else {
      ++untimed;
    }
  }
  EXPECT_EQ(untimed, 2);
  ASSERT_GE(timedAt.size(), 2u);
  // Two connections tick on their own schedules; neither ticks faster than the interval.
  EXPECT_GE(timedAt.back() - reports.front().at("atMs").as_int64(), 150);

  const auto running = shells(server);
  ASSERT_EQ(running.size(), 2u);
  ASSERT_FALSE(withTicket.ws().close(1000, "bye"));
  ASSERT_FALSE(withoutTicket.ws().close(1000, "bye"));
  EXPECT_TRUE(eventually([&] { return nothingLeft(server, {running[0].pid, running[1].pid}); }));
  ASSERT_TRUE(eventually([&] { return !closedTickets().empty(); }));
  // The reports end with the connections: three intervals later at most the report each
  // had under way has come (asserting an absence takes a wait).
  const std::size_t reportsAtClose = activityReports().size();
  std::this_thread::sleep_for(450ms);
  EXPECT_LE(activityReports().size(), reportsAtClose + 2);
  EXPECT_EQ(closedTickets(), std::vector<std::string>{"tkt-<1>"});
}

TEST_F(TTYTest, ShellIgnoringTermAndHangupIsStillTornDown) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-stubborn"}})) << term.error();
  ASSERT_EQ(term.run("echo up"), "up");
  const pid_t shell = shells(server).at(0).pid;
  // The shell becomes a loop that ignores both signals and never reads its terminal.
  term.type("exec sh -c 'trap \"\" TERM HUP; echo \"STUB\"\"BORN\"; while :; do sleep 1; done'\r");
  ASSERT_TRUE(term.readUntil("STUBBORN")) << term.error();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(term.ws().close(1000, "bye"));
  ASSERT_TRUE(eventually([&] { return nothingLeft(server, {shell}); }, 15s))
      << "left: " << sessionMembers(shell).size() << " in the session";
  // Only the forced kill after the grace period could end it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(eventually([&] { return closedTickets() == std::vector<std::string>{"tkt-stubborn"}; }));
}

// A page on another origin must not get a shell: a browser's upgrade is accepted for the
// frontend's origin (compared as browsers compare), or, with no frontend configured, only
// through the platform's proxy, which adds the ticket header a page cannot add.
TEST_F(TTYTest, CrossSiteUpgradesNeedTheFrontendOrTheTicket) {
  Env e = ttyEnv();
  e.set("TRAVIK_FRONTEND_URL", " https://app.travik.test:443/some/path ");
  TTYServer guarded(e);
  ASSERT_TRUE(guarded.ready());
  TTYServer open(ttyEnv());
  ASSERT_TRUE(open.ready());
  struct Case {
    const TTYServer* server;
    std::string origin;  // empty: no Origin header
    std::string ticket;  // empty: no ticket header
    bool accepted;
  };
  const Case cases[] = {
      {&guarded, "https://app.travik.test", "", true},
      {&guarded, "HTTPS://App.Travik.test", "", true},
      {&guarded, "", "", true},
      {&guarded, "https://evil.test", "", false},
      {&guarded, "https://evil.test", "tkt-1", false},
      {&guarded, "http://app.travik.test", "", false},
      {&guarded, "https://app.travik.test:8443", "", false},
      {&guarded, "null", "", false},
      {&open, "https://evil.test", "", false},
      {&open, "null", "", false},
      {&open, "https://evil.test", "tkt-2", true},
      {&open, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.server == &guarded ? "guarded, origin " : "open, origin ") + c.origin + ", ticket " +
                 c.ticket);
    // The shell of the case before ends with its connection, asynchronously.
    ASSERT_TRUE(eventually([&] { return shells(*c.server).empty(); }));
    Terminal term;
    nettest::WsClient::Fields fields;
    if (!c.origin.empty()) fields.emplace_back("Origin", c.origin);
    if (!c.ticket.empty()) fields.emplace_back("X-Travik-Terminal-Ticket", c.ticket);
    const bool connected = term.connect(c.server->port(), fields);
    EXPECT_EQ(connected, c.accepted) << term.error();
    if (c.accepted) {
      EXPECT_EQ(term.run("echo in"), "in");
    } else {
      EXPECT_EQ(term.handshakeStatus(), 403);
      EXPECT_TRUE(shells(*c.server).empty());
    }
  }
}

// The server closes (a message over 4 MiB) and the client never answers the close frame:
// the shell goes at once all the same, and so, within the close handshake's bound, does
// the connection.
TEST_F(TTYTest, OversizedMessageFromAPeerThatNeverAnswersEndsTheShell) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-silent"}})) << term.error();
  term.run("true");
  const pid_t shell = shells(server).at(0).pid;
  (void)term.ws().write(false, std::string((std::size_t{4} << 20) + 1, 'a'));
  // Nothing is read from here on: the close frame stays unanswered.
  EXPECT_TRUE(eventually([&] { return nothingLeft(server, {shell}); }));
  EXPECT_TRUE(eventually([&] { return closedTickets() == std::vector<std::string>{"tkt-silent"}; }));
  // The listener is the server's one socket left once the connection is dropped.
  auto sockets = [&] {
    int n = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return sockets() == 1; })) << sockets() << " sockets";
}

TEST_F(TTYTest, OversizedMessageEndsTheConnectionWith1009) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-big"}})) << term.error();
  // A background job: the shell hands its hangup on to it.
  term.run("sleep 1000 & true");
  const pid_t shell = shells(server).at(0).pid;
  ASSERT_EQ(sessionMembers(shell).size(), 2u);
  // The write may fail part-way once the server has closed; the read tells what happened.
  (void)term.ws().write(false, std::string((std::size_t{4} << 20) + 1, 'a'));
  EXPECT_EQ(term.readToEnd(), boost::beast::websocket::error::closed);
  EXPECT_EQ(term.ws().closeReason().code, 1009);
  EXPECT_TRUE(eventually([&] { return nothingLeft(server, {shell}); }));
  EXPECT_TRUE(eventually([&] { return closedTickets() == std::vector<std::string>{"tkt-big"}; }));
}

TEST_F(TTYTest, ShutdownEndsShellsWithoutCloseNotification) {
  TTYServer server(ttyEnv());
  ASSERT_TRUE(server.ready());
  Terminal term;
  ASSERT_TRUE(term.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-shutdown"}})) << term.error();
  ASSERT_EQ(term.run("echo up"), "up");
  const pid_t shell = shells(server).at(0).pid;
  EXPECT_EQ(server.stop(), 0) << server.stderrText();
  EXPECT_TRUE(term.readToEnd());
  EXPECT_TRUE(eventually([&] { return sessionMembers(shell).empty(); }));
  EXPECT_TRUE(closedTickets().empty());
}

// A port nothing listens on: connecting to it is refused at once.
int refusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Activity reports and close notifications that the platform refuses are retried with
// growing waits; a stopping server abandons them instead of waiting them out.
TEST_F(TTYTest, StopsAtOnceWhileThePlatformRefusesItsCalls) {
  const int port = refusingPort();
  ASSERT_GT(port, 0);
  Env e = ttyEnv();
  e.set("TRAVIK_API_URL", "http://127.0.0.1:" + std::to_string(port));
  TTYServer server(e);
  ASSERT_TRUE(server.ready()) << server.stderrText();
  // One connection whose close notification is being retried, one whose activity report is.
  {
    Terminal closed;
    ASSERT_TRUE(closed.connect(server.port(), {{"X-Travik-Terminal-Ticket", "tkt-refused"}}))
        << closed.error();
    EXPECT_EQ(closed.run("echo hi"), "hi");
    (void)closed.ws().close(1000, "bye");
  }
  Terminal open;
  ASSERT_TRUE(open.connect(server.port())) << open.error();
  EXPECT_EQ(open.run("echo still"), "still");
  std::this_thread::sleep_for(700ms);  // past the first retry: the calls wait between attempts now
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace travik::testing
