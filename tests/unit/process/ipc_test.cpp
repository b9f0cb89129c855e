/*
 * Exercises the IPC server end to end over a real Unix socket, together with the two functions
 * that work on a request before any task is touched. `Daemon` runs `ServeIPC` on a second thread
 * against a `Manager` owned by the test, and `exchange` plays a bare client so that replies can be
 * compared byte for byte. A test that starts a server has to go through `waitReady` before its
 * first real request, because the socket appears at some moment after the thread starts.
 * `SendCommand` covers the client side, including the error when no server is there.
 */
#include "process/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "process_test_util.h"

namespace travik::process {
namespace {

using namespace std::chrono_literals;
using testutil::waitUntil;

// A raw client: connects, writes `request` (optionally half-closing after it), and reads
// until the server closes.
std::string exchange(const std::string& path, const std::string& request, bool halfClose = false) {
  // There is no timeout on this socket: a server that answered but kept the connection open would
  // hang the test in the read loop below.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `sun_path` is a small fixed array, so the copy is bounded and always terminated; a longer path
  // would be cut and the connect would then miss the socket.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<connect failed>";
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; without it SIGPIPE
  // would end the whole test program.
  if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
    return "<send failed>";
  // Only the sending side is closed, so the server sees the end of the input while the answer can
  // still be read.
  if (halfClose) ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // End of stream and a read error both end the loop, so the caller gets whatever arrived up to
    // then.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool exists(const std::string& path) {
  // `lstat` looks at the directory entry itself and does not follow a link or need a listening
  // server.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ServeIPC on a thread of its own, stopped by the destructor.
class Daemon {
 public:
  explicit Daemon(Manager& manager) : ctx_(base::Context::withCancel(base::Context::background())) {
    // Started in the body, when all members are already constructed. The manager is captured by
    // reference, so it has to be declared before the `Daemon` and outlive it.
    thread_ = std::thread([this, &manager] { result_ = ServeIPC(ctx_, manager); });
  }
  ~Daemon() { (void)stop(); }
  base::Status stop() {
    // `result_` is written by the server thread, so it may be read only after the join. A second
    // call, such as the destructor's after an explicit stop, finds nothing to join and returns the
    // same status.
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Context ctx_;
  base::Status result_;
  std::thread thread_;
};

class IPCTest : public testutil::HomeTest {
 protected:
  std::string socketPath() const { return home_->path() + "/.travik/run/travik-cli.sock"; }
  // Ready once a list request is answered.
  void waitReady() {
    // A socket file can exist before its server listens, so finding the file is not enough; a
    // refused connect just means another round. The assertion returns from this helper only, not
    // from the test that called it.
    ASSERT_TRUE(waitUntil([&] {
      return exists(socketPath()) && exchange(socketPath(), "{\"action\":\"list\"}\n") != "<connect failed>";
    }));
  }
};

// The result is the number of bytes the first value takes up, or 0 while more input is needed.
// Leading blanks and a newline or space right after the value are counted: `{"action":"list"}` is
// 17 bytes and 18 with its newline. In ` {}{"x":1}` the answer is 3, which leaves the second
// object alone. Objects are framed by their brackets, so `{"a" 1}` is complete at 7 although it
// would not parse.
TEST(JsonValueLength, FramesTheFirstValue) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"  ", 0},
      {"{\"action\":", 0},
      {"{\"action\":\"list\"}", 17},
      {"{\"action\":\"list\"}\n", 18},
      {" {}{\"x\":1}", 3},
      {"[]", 2},
      {"hello\n", 6},  // not JSON: handed over whole, to be refused
      {"{\"a\" 1}", 7},
      {"[1,", 0},
      {"tru", 0},
      {"12", 0},  // more digits may follow
      {"12 ", 3},
      {"\"s\"", 3},
      {"{\"s\":\"}\\\"{\"}\n", 13},  // braces and escaped quotes inside strings do not count
  };
  for (const Case& c : cases) EXPECT_EQ(jsonValueLength(c.in), c.want) << c.in;
}

TEST_F(IPCTest, ProtocolByteForByte) {
  Manager manager;
  Daemon daemon(manager);
  waitReady();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  // The modes keep other users away from the socket: 0600 on the file and 0700 on its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_->path() + "/.travik/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    std::string request;
    bool halfClose;
    std::string want;
  };
  // These run in order before any task exists, hence the empty list and the "not found" answers.
  // An absent name and an empty one get the same refusal, keys match in any letter case, and
  // `null` counts as a request with an empty action. The two half-closed requests hold no complete
  // value, so the end of the input is what gets them an answer.
  const Case cases[] = {
      {"{\"action\":\"list\"}\n", false, "{\"success\":true,\"data\":[]}\n"},
      {"{\"action\":\"stop\"}\n", false, "{\"success\":false,\"error\":\"name is required\"}\n"},
      {"{\"action\":\"start\",\"name\":\"\"}\n", false,
       "{\"success\":false,\"error\":\"name is required\"}\n"},
      {"{\"action\":\"restart\"}", false, "{\"success\":false,\"error\":\"name is required\"}\n"},
      {"{\"action\":\"pause\",\"name\":\"web\"}\n", false,
       "{\"success\":false,\"error\":\"unknown action \\\"pause\\\"\"}\n"},
      {"{\"ACTION\":\"stop\",\"Name\":\"web\"}\n", false,
       "{\"success\":false,\"error\":\"task \\\"web\\\" not found\"}\n"},
      {"{\"action\":\"start\",\"name\":\"web\"}\n", false,
       "{\"success\":false,\"error\":\"task \\\"web\\\" not found\"}\n"},
      {"hello\n", false, "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"[]\n", false, "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"{\"action\":5}\n", false, "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"{\"action\":\"li", true, "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"", true, "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"null\n", false, "{\"success\":false,\"error\":\"unknown action \\\"\\\"\"}\n"},
      // Well-formed but over the limit: said so, not taken for bad JSON.
      {"{\"action\":\"list\",\"name\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}\n", false,
       "{\"success\":false,\"error\":\"request too large\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(socketPath(), c.request, c.halfClose), c.want);
  }

  ASSERT_TRUE(manager
                  .StartTask(devcontainer::Task{"web", {"sleep", "60"}, false},
                             {"PATH=" + base::getenvString("PATH")})
                  .ok());
  const TaskInfo web = manager.List()[0];
  // The task leads its own process group, so one number is expected for both `pid` and `pgid`.
  const std::string pid = std::to_string(web.PID);
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"list\"}\n"),
            "{\"success\":true,\"data\":[{\"name\":\"web\",\"pid\":" + pid + ",\"pgid\":" + pid +
                ",\"state\":\"running\"}]}\n");
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"start\",\"name\":\"web\"}\n"),
            "{\"success\":false,\"error\":\"task \\\"web\\\" is already running\"}\n");
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"stop\",\"name\":\"web\"}\n"), "{\"success\":true}\n");
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"stop\",\"name\":\"web\"}\n"),
            "{\"success\":false,\"error\":\"task \\\"web\\\" is not running (state: stopped)\"}\n");
  // The request carries only a name, so the manager must have kept the command and environment of
  // the stopped task.
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"start\",\"name\":\"web\"}\n"), "{\"success\":true}\n");
  EXPECT_EQ(exchange(socketPath(), "{\"action\":\"restart\",\"name\":\"web\"}\n"), "{\"success\":true}\n");
  EXPECT_NE(manager.List()[0].PID, web.PID);

  ASSERT_TRUE(daemon.stop().ok());
  EXPECT_FALSE(exists(socketPath())) << "the socket file goes with the server";
}

// What is answered on the I/O thread: `list` and the refusals; the task actions, which
// may wait, are passed on (and left untouched).
TEST_F(IPCTest, OnlyListAndRefusalsAreAnsweredWithoutAWorker) {
  // No server runs here; `answerNow` is called directly. An empty optional means the request has
  // to be handed on, which also holds for a name that does not exist, since names are not looked
  // up at this point.
  Manager manager;
  ASSERT_TRUE(manager
                  .StartTask(devcontainer::Task{"web", {"sleep", "60"}, false},
                             {"PATH=" + base::getenvString("PATH")})
                  .ok());
  const TaskInfo web = manager.List()[0];
  struct Case {
    std::string request;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{\"action\":\"list\"}\n",
       "{\"success\":true,\"data\":[{\"name\":\"web\",\"pid\":" + std::to_string(web.PID) +
           ",\"pgid\":" + std::to_string(web.PGID) + ",\"state\":\"running\"}]}\n"},
      {"{\"action\":\"stop\"}\n", "{\"success\":false,\"error\":\"name is required\"}\n"},
      {"{\"action\":\"pause\",\"name\":\"web\"}",
       "{\"success\":false,\"error\":\"unknown action \\\"pause\\\"\"}\n"},
      {"nope", "{\"success\":false,\"error\":\"invalid JSON request\"}\n"},
      {"{\"action\":\"stop\",\"name\":\"web\"}\n", std::nullopt},
      {"{\"action\":\"start\",\"name\":\"web\"}\n", std::nullopt},
      {"{\"action\":\"restart\",\"name\":\"web\"}\n", std::nullopt},
      {"{\"action\":\"start\",\"name\":\"nobody\"}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answerNow(c.request, manager), c.want);
  }
  // The comparison covers the pid, so a restart would show even though the name and state stay the
  // same.
  EXPECT_EQ(manager.List(), (std::vector<TaskInfo>{web})) << "nothing was stopped or restarted";
}

TEST_F(IPCTest, SilentClientsHoldNothingBack) {
  Manager manager;
  Daemon daemon(manager);
  waitReady();
  // Keeps all 100 connections open, with nothing sent, until the end of the test, so they are
  // still pending when the server is stopped.
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(std::move(fd));
  }
  auto answer = SendCommand("list", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_TRUE(answer->Success);
  ASSERT_TRUE(answer->Data);
  EXPECT_TRUE(answer->Data->is_array());
  // Stopping does not wait for the silent ones either.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(IPCTest, SecondServerTakesThePathOver) {
  // The first manager has no tasks and the second has one, so the length of the list tells which
  // server answered.
  Manager first, second;
  ASSERT_TRUE(second
                  .StartTask(devcontainer::Task{"only-in-second", {"sleep", "60"}, false},
                             {"PATH=" + base::getenvString("PATH")})
                  .ok());
  Daemon one(first);
  // The first server must hold the path before the second one starts, or there would be nothing to
  // take over.
  waitReady();
  Daemon two(second);
  ASSERT_TRUE(waitUntil([&] {
    auto r = SendCommand("list", "");
    return r.ok() && r->Data && r->Data->is_array() && r->Data->as_array().size() == 1;
  }));
  // The first one's end must not remove the file that now belongs to the second.
  ASSERT_TRUE(one.stop().ok());
  // Reaches the task only if the path still leads to the second server.
  auto r = SendCommand("stop", "only-in-second");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Success) << r->Error;
}

TEST_F(IPCTest, SendCommandWithoutDaemon) {
  auto r = SendCommand("list", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "could not connect to daemon socket (" + socketPath() + "): dial unix " +
                                  socketPath() +
                                  ": connect: no such file or directory\nIs the daemon running?");
}

TEST_F(IPCTest, ServeFailsWhenTheDirectoryCannotBeMade) {
  // A file where the run directory should be.
  ASSERT_TRUE(base::writeFileAtomic(home_->path() + "/.travik", "x").ok());
  Manager manager;
  // The context is never cancelled, so this call returns only because setting up the directory
  // fails; a server that got going would block the test here.
  base::Status s = ServeIPC(base::Context::background(), manager);
  ASSERT_FALSE(s.ok());
  // `rfind` with position 0 is a prefix test; the system's own reason after the prefix is left
  // open.
  EXPECT_EQ(s.error().text().rfind("failed to create IPC directory: ", 0), 0u) << s.error().text();
}

}  // namespace
}  // namespace travik::process
