// travik daemon as a process, with the task commands: deferral against real setup state
// files, signals, the control socket from the command line, and the branch heartbeat
// against a real git repository and the stand-in platform.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "sandbox_test.h"

namespace travik::testing {
namespace {

using namespace std::chrono_literals;

// Tests the condition before the deadline, so done() runs at least once even with a zero timeout.
// A slow done(), such as one that runs a command, is not interrupted and can carry the wait past
// the timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Uses lstat, so a socket file is seen without connecting to it and a dangling symbolic link
// counts as existing. An lstat failure of whatever kind reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be read gives an empty string, which lets the polling helpers start before
// the daemon or a task has created the file.
std::string read(const std::string& path) {
  auto r = base::readFile(path);
  return r.ok() ? *r : std::string();
}

// Gone, or a zombie waiting for an init that may never reap it.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or a ")", so the search runs
  // from the end. In "123 (sleep) Z 1" the state letter is two characters after the last
  // parenthesis. If the process vanished after the kill above, the text is empty and counts as
  // gone.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The numbers after each "<key>=" in text, in order.
std::vector<pid_t> numbersAfter(const std::string& text, const std::string& key) {
  std::vector<pid_t> out;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    out.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at + key.size())));
  }
  return out;
}

bool running(pid_t pid) { return pid > 0 && !processGone(pid); }

// Entirely gone, not even a zombie: its number may be handed out again.
bool pidFree(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t groupOf(pid_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

// Whether a live process has exactly this argument vector (words joined by spaces).
bool commandRuns(const std::string& command) {
  bool found = false;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = read(std::string("/proc/") + e->d_name + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd == command + " " && running(static_cast<pid_t>(std::atoi(e->d_name)))) found = true;
    }
    ::closedir(proc);
  }
  return found;
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A process of the test's own, unrelated to any daemon, that has the pid `want` and leads
// a process group of that number, as a stranger would once the number is handed out
// again. Pids are handed out in turn up to pid_max and then from the bottom, so forking
// until a child gets it takes one round at most (unless another process takes it first).
// Where the test may set the last pid handed out (as root), the round is skipped: the
// next fork is asked to get `want`, and the loop only runs when another process won.
class Decoy {
 public:
  explicit Decoy(pid_t want) {
    for (int i = 0; i < 200000 && pid_ < 0; ++i) {
      if (i % 1000 == 0) {
        if (std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
          std::fprintf(last, "%d", want - 1);
          std::fclose(last);
        }
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::getpid() == want) {
          ::setpgid(0, 0);
          for (;;) ::pause();
        }
        ::_exit(0);
      }
      if (pid < 0) return;
      if (pid == want) {
        pid_ = pid;
        break;
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (pid_ > 0) (void)waitUntil([&] { return groupOf(pid_) == pid_; });
  }
  ~Decoy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }
  // Not signalled: a TERM or KILL would have ended it.
  bool untouched() const { return running(pid_) && groupOf(pid_) == pid_; }

 private:
  pid_t pid_ = -1;
};

// The pid of each task in a `task list` answer, by name.
std::map<std::string, pid_t> pidsOf(const std::string& listing) {
  std::map<std::string, pid_t> out;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(listing, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& t : v.as_array()) {
    out[std::string(t.at("name").as_string())] = static_cast<pid_t>(t.at("pid").to_number<int64_t>());
  }
  return out;
}

// One request on the control socket, written whole, and the whole answer.
std::string rawRequest(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// One `travik daemon` with its output in files; killed by the destructor if still running.
class DaemonProcess {
 public:
  // The serial number gives each daemon files of its own, so two daemons in one test directory do
  // not truncate each other's output: daemon-1.out with daemon-1.out.err, then daemon-2.out. err_
  // is built from out_, so out_ must stay declared before it.
  DaemonProcess(const std::string& dir, const Env& env, std::vector<std::string> flags = {})
      : out_(dir + "/daemon-" + std::to_string(++serial_) + ".out"), err_(out_ + ".err") {
    // Files are used and not pipes: the daemon cannot block on a full pipe that nobody drains, and
    // the whole output can be read again from the start at each poll.
    base::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::SpawnOptions options;
    options.argv = {travikBinary(), "daemon"};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.env = env.entries();
    options.stdinSpec = base::StdioSpec::devNull();
    options.stdoutSpec = base::StdioSpec::fromFd(out.get());
    options.stderrSpec = base::StdioSpec::fromFd(err.get());
    auto child = base::Child::spawn(options);
    // gtest's ASSERT macros cannot be used in a constructor, so a failed spawn is only recorded
    // here. child_ then stays null and stop() answers -2.
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (child.ok()) child_ = std::make_unique<base::Child>(std::move(*child));
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return waitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
  }
  bool waitErrCount(const std::string& text, size_t n) const {
    return waitUntil([&] { return count(err(), text) >= n; });
  }
  // Sends `sig` and returns the exit status (-1 for a death by signal).
  int stop(int sig = SIGTERM) {
    if (!child_) return -2;
    EXPECT_TRUE(child_->signal(sig).ok());
    return waitExit();
  }
  // The exit status once it has exited by itself (-1 for a death by signal).
  int waitExit(std::chrono::milliseconds bound = 30s) {
    if (!child_) return -2;
    auto status = child_->wait(base::Context::withTimeout(base::Context::background(), bound));
    if (!status.ok()) return -3;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  static inline int serial_ = 0;
  std::string out_, err_;
  std::unique_ptr<base::Child> child_;
};

class Daemon : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    project_ = tmp_->path() + "/project";
    ASSERT_EQ(::mkdir(project_.c_str(), 0700), 0);
  }
  void devcontainer(const std::string& json) {
    ASSERT_TRUE(base::writeFileAtomic(project_ + "/.devcontainer.json", json).ok());
  }
  // The environment of a daemon without Self-API configuration, with short intervals.
  // The daemon lets go of its start-up pages at once, so every test here also shows that
  // it serves, starts and stops correctly on the pages it faults back in.
  Env local() const {
    Env e;
    e.set("HOME", tmp_->path())
        .set("TMPDIR", tmp_->path())
        .set("TRAVIK_PROJECT_PATH", project_)
        .set("TRAVIK_DAEMON_SETUP_POLL", "100ms")
        .set("TRAVIK_DAEMON_HEARTBEAT", "100ms")
        .set("TRAVIK_DAEMON_STOP_GRACE", "300ms")
        .set("TRAVIK_DAEMON_SETTLE", "1ms");
    return e;
  }
  Env configured(const std::string& url) const {
    Env e = local();
    e.set("TRAVIK_API_URL", url)
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken);
    return e;
  }
  std::string socketPath() const { return tmp_->path() + "/.travik/run/travik-cli.sock"; }
  std::string stateFile() const { return tmp_->path() + "/.travik/state/post-create.json"; }
  void writeState(const std::string& content) {
    ASSERT_TRUE(base::ensureDir(tmp_->path() + "/.travik/state", 0700).ok());
    ASSERT_TRUE(base::writeFileAtomic(stateFile(), content).ok());
  }
  std::string logOf(const std::string& task) const { return read(logPath(task)); }
  std::string logPath(const std::string& task) const {
    return tmp_->path() + "/.travik/logs/" + task + ".log";
  }
  void clearLogs(const std::vector<std::string>& tasks) {
    for (const std::string& t : tasks) ::unlink(logPath(t).c_str());
  }
  // The daemons' crash records in the runtime tree.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir((tmp_->path() + "/.travik/run").c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, "tasks-", 6) == 0) out.emplace_back(e->d_name);
      }
      ::closedir(dir);
    }
    return out;
  }
  std::string socketLine() const { return "travik daemon: IPC socket at " + socketPath() + "\n"; }
  CommandResult task(std::vector<std::string> args) {
    args.insert(args.begin(), "task");
    return runTravik(args, local());
  }

  std::string project_;
};

const std::string kRunning = R"({"status":"running","startedAt":"2026-01-02T03:04:05Z"})";
const std::string kSucceeded =
    R"({"status":"succeeded","startedAt":"2026-01-02T03:04:05Z","completedAt":"2026-01-02T03:05:00Z"})";
const std::string kFailed =
    R"({"status":"failed","startedAt":"2026-01-02T03:04:05Z","completedAt":"2026-01-02T03:05:00Z","failedTasks":["a"]})";

// "late" waits for setup (the default), "early" does not; file order is late, early.
const std::string kTwoTasks =
    R"({"postStartCommand":{"late":"sleep 60","early":"sleep 61"},
        "customizations":{"travik":{"postStartCommand":{"early":{"waitForPostCreate":false}}}}})";
// The two tasks sleep for 60 and 61 seconds so that their command lines differ as well as their
// names.
const std::string kStartLate = "travik daemon: starting task \"late\": [sh -c sleep 60]\n";
const std::string kStartEarly = "travik daemon: starting task \"early\": [sh -c sleep 61]\n";
const std::string kDeferLate = "travik daemon: deferring task \"late\" until postCreateCommand completes\n";
// "terminated" is the wording for SIGTERM, the default of stop(); a test that sends SIGINT has to
// expect "interrupt".
const std::string kStopLines =
    "travik daemon: received signal terminated, shutting down\ntravik daemon: stopping all tasks\n";

// Starts a new daemon for each case, compares its start-up output exactly and checks which tasks
// the control socket knows. For a deferred task it then publishes success and waits for the start.
TEST_F(Daemon, DeferralFollowsTheSetupState) {
  devcontainer(kTwoTasks);
  struct Case {
    std::string name;
    bool flag;
    std::optional<std::string> state;  // the state file's content; nullopt: no file
    std::string wantStart;             // stdout up to the socket line
    std::string wantErr;               // a line stderr must hold, or ""
    bool deferred;
  };
  // With the flag, a missing, running or unreadable state holds "late" back, while succeeded and
  // failed both let it start. "early" starts in every case, and without the flag even a corrupt
  // file changes nothing.
  const Case cases[] = {
      {"no flag: the state is not read", false, "{corrupt", kStartLate + kStartEarly, "", false},
      {"no state file", true, std::nullopt, kDeferLate + kStartEarly, "", true},
      {"running", true, kRunning, kDeferLate + kStartEarly, "", true},
      {"succeeded", true, kSucceeded, kStartLate + kStartEarly, "", false},
      {"failed", true, kFailed,
       "travik daemon: postCreateCommand failed; starting task \"late\" for compatibility\n" + kStartLate +
           kStartEarly,
       "", false},
      {"corrupt", true, "{corrupt", kDeferLate + kStartEarly,
       "travik daemon: could not read postCreateCommand state; deferring wait tasks: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(stateFile().c_str());
    // The unlink above is needed for the case without a file: the cases share one home, and each
    // earlier one leaves its state behind.
    if (c.state) writeState(*c.state);
    DaemonProcess daemon(
        tmp_->path(), local(),
        c.flag ? std::vector<std::string>{"--post-create-active"} : std::vector<std::string>{});
    // The socket line ends the start-up output, so once it is there the exact comparison below
    // cannot meet a half-written text.
    ASSERT_TRUE(daemon.waitOut(socketLine())) << daemon.out() << daemon.err();
    EXPECT_EQ(daemon.out(), c.wantStart + socketLine());
    // The corrupt case looks for a part of stderr only: the message ends in the decoder's own
    // words, and the poller may already have added lines of its own.
    if (!c.wantErr.empty()) {
      EXPECT_NE(daemon.err().find(c.wantErr), std::string::npos) << daemon.err();
    } else {
      EXPECT_EQ(daemon.err(), "");
    }
    CommandResult list = task({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // Both sides are booleans: "late" has to be missing from the list exactly when the case is
    // deferred.
    EXPECT_EQ(list.out.find("\"late\"") == std::string::npos, c.deferred) << list.out;
    if (c.deferred) {
      // Not yet known to the control socket.
      CommandResult start = task({"start", "late"});
      EXPECT_EQ(start.exitCode, 1);
      EXPECT_EQ(start.err, "error: daemon returned error: task \"late\" not found\n");
      // Plays the part of a setup run that finishes while the daemon is up. The poller has to
      // notice the new file by itself, without a signal or a command.
      writeState(kSucceeded);
      const std::string completed =
          "travik daemon: postCreateCommand completed; starting deferred postStartCommand tasks\n" +
          kStartLate;
      ASSERT_TRUE(daemon.waitOut(completed)) << daemon.out();
    }
    EXPECT_EQ(daemon.stop(), 0);
    // Only the tail is compared, because the lines before it differ by case. stop() has waited for
    // the exit, so nothing can follow these lines.
    EXPECT_EQ(daemon.out().substr(daemon.out().size() - kStopLines.size()), kStopLines);
    EXPECT_FALSE(exists(socketPath()));
  }
}

TEST_F(Daemon, PollerReportsUnreadableStateAtItsIntervalAndStartsOnFailure) {
  devcontainer(kTwoTasks);
  writeState("{corrupt");
  Env env = local();
  env.set("TRAVIK_DAEMON_SETUP_POLL", "300ms");
  // Taken before the spawn, so time spent on start-up can only lengthen the measured span and
  // never make the lower bound fail.
  const auto start = std::chrono::steady_clock::now();
  DaemonProcess daemon(tmp_->path(), env, {"--post-create-active"});
  // The colon after "state" keeps the start-up message out of the count, since that one goes on
  // with "; deferring wait tasks".
  const std::string pollLine = "travik daemon: could not read postCreateCommand state: ";
  ASSERT_TRUE(daemon.waitErrCount(pollLine, 3)) << daemon.err();
  // The first poll is at once, the others one interval apart: three take at least 600ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  writeState(kFailed);
  ASSERT_TRUE(
      daemon.waitOut("travik daemon: postCreateCommand failed; starting deferred postStartCommand tasks for "
                     "compatibility\n" +
                     kStartLate))
      << daemon.out();
  // SIGINT leads to the same orderly stop and status 0 as SIGTERM; only the signal's name in the
  // output differs.
  EXPECT_EQ(daemon.stop(SIGINT), 0);
  EXPECT_NE(daemon.out().find("travik daemon: received signal interrupt, shutting down\n"
                              "travik daemon: stopping all tasks\n"),
            std::string::npos)
      << daemon.out();
}

TEST_F(Daemon, TaskCommandsDriveTheTasks) {
  // Runs before any daemon exists in this home, so there is no socket file and the connection
  // fails with "no such file or directory".
  CommandResult none = task({"list"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: could not connect to daemon socket (" + socketPath() + "): dial unix " +
                          socketPath() + ": connect: no such file or directory\nIs the daemon running?\n");

  // The echo leaves one line in the log per run, which is counted at the end. The exec then turns
  // the shell into the sleep, so the listed pid stays that of the running task.
  devcontainer(R"({"postStartCommand":{"web":["sh","-c","echo web-ran; exec sleep 60"]}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(daemon.waitOut(socketLine())) << daemon.err();
  CommandResult list = task({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const size_t pidAt = list.out.find("\"pid\": ");
  ASSERT_NE(pidAt, std::string::npos) << list.out;
  // The key with its quotes, colon and space is 7 characters long, and the number ends at the next
  // comma. The search for the key cannot stop at "pgid", because the opening quote is part of it.
  const std::string pid = list.out.substr(pidAt + 7, list.out.find(',', pidAt) - pidAt - 7);
  // The same number is expected as pgid and pid: each task leads a process group of its own.
  EXPECT_EQ(list.out, "[\n  {\n    \"name\": \"web\",\n    \"pgid\": " + pid + ",\n    \"pid\": " + pid +
                          ",\n    \"state\": \"running\"\n  }\n]\n");

  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // The order matters, as each step starts from the state the last one left. The first start is
  // refused because the daemon already runs the task, and the second stop because the first one
  // worked. The later start and the restart, added to the run at daemon start, make the three runs
  // the log must show.
  const Step steps[] = {
      {{"start", "web"}, 1, "", "error: daemon returned error: task \"web\" is already running\n"},
      {{"stop", "web"}, 0, "task \"web\": stop ok\n", ""},
      {{"stop", "web"},
       1,
       "",
       "error: daemon returned error: task \"web\" is not running (state: stopped)\n"},
      {{"start", "web"}, 0, "task \"web\": start ok\n", ""},
      {{"restart", "web"}, 0, "task \"web\": restart ok\n", ""},
      {{"restart", "nobody"}, 1, "", "error: daemon returned error: task \"nobody\" not found\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    CommandResult r = task(s.args);
    EXPECT_EQ(r.exitCode, s.exit);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  // This pid belongs to the first run, which the first successful stop ended; the later runs have
  // processes of their own.
  EXPECT_TRUE(processGone(std::stoi(pid)));
  // Three runs append to one log; the restarted shell may not have written its line yet.
  EXPECT_TRUE(waitUntil([&] { return logOf("web") == "web-ran\nweb-ran\nweb-ran\n"; })) << logOf("web");
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Daemon, ASecondDaemonTakesTheSocketOver) {
  // The first daemon gets no tasks and the second gets one, so the answer to "list" tells which of
  // them is serving the socket.
  devcontainer(R"({})");
  DaemonProcess first(tmp_->path(), local());
  ASSERT_TRUE(first.waitOut(socketLine()));
  EXPECT_EQ(first.out(), "travik daemon: no postStartCommand defined\n" + socketLine());
  EXPECT_EQ(task({"list"}).out, "[]\n");

  devcontainer(R"({"postStartCommand":"sleep 60"})");
  DaemonProcess second(tmp_->path(), local());
  ASSERT_TRUE(second.waitOut(socketLine()));
  // A command given as a plain string gets the task name "post-start-default". Seeing it proves
  // that the second daemon answers, since the first never read this configuration.
  ASSERT_TRUE(waitUntil([&] { return task({"list"}).out.find("post-start-default") != std::string::npos; }));
  // The first one's exit leaves the second one's socket file in place.
  EXPECT_EQ(first.stop(), 0);
  // Sent after the first daemon's exit, so it fails if that exit removed the socket file or cut
  // off the second daemon.
  CommandResult r = task({"stop", "post-start-default"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(second.stop(), 0);
  EXPECT_FALSE(exists(socketPath()));
}

TEST_F(Daemon, StoppingKillsTasksThatIgnoreSigterm) {
  // The empty trap makes the shell ignore SIGTERM, and its loop goes on even when the signal ends
  // the short sleep inside it. "polite" becomes a plain sleep, which SIGTERM ends.
  devcontainer(R"({"postStartCommand":{
      "stubborn":"trap '' TERM; echo up; while :; do sleep 0.05; done",
      "polite":"exec sleep 60"}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(daemon.waitOut(socketLine()));
  // The trap is set before the echo, so "up" in the log means that SIGTERM is already being
  // ignored. Stopping earlier could end the shell normally, and the expected kill message would be
  // missing.
  ASSERT_TRUE(waitUntil([&] { return logOf("stubborn") == "up\n"; }));
  CommandResult list = task({"list"});
  std::vector<pid_t> pids;
  for (size_t at = list.out.find("\"pid\": "); at != std::string::npos;
       at = list.out.find("\"pid\": ", at + 1)) {
    // stoi stops at the first character that is not a digit, so the comma after the number needs
    // no handling.
    pids.push_back(std::stoi(list.out.substr(at + 7)));
  }
  // Without this check an empty list would let the loop at the end pass without testing anything.
  ASSERT_EQ(pids.size(), 2u) << list.out;
  EXPECT_EQ(daemon.stop(), 0);
  // The exact comparison also shows that "polite" stopped within the grace time, as it would
  // otherwise have a line of its own.
  EXPECT_EQ(daemon.err(), "travik daemon: task \"stubborn\" did not stop within 300ms; killing it\n");
  for (pid_t pid : pids) EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << pid;
}

// A daemon that dies without stopping its tasks (SIGKILL) leaves them running; the next
// one ends them before it starts its own, so nothing runs twice. SIGHUP is a stop like
// SIGTERM. A recorded leader whose number a stranger has now is left alone.
TEST_F(Daemon, TheNextDaemonEndsWhatACrashedOneLeft) {
  devcontainer(R"({"postStartCommand":{
      "web":"echo pid=$$; exec sleep 60",
      "stubborn":"trap '' TERM; echo pid=$$; while :; do sleep 0.05; done"}})");
  struct Case {
    std::string name;
    int sig;
    bool reuseWebPid;  // web's leader is gone and its number belongs to a stranger's group
    std::vector<std::string> wantEnded;
    int wantExit;
  };
  const Case cases[] = {
      {"kill -9", SIGKILL, false, {"web", "stubborn"}, -1},
      {"SIGHUP", SIGHUP, false, {}, 0},
      {"kill -9, then web's pid is reused", SIGKILL, true, {"stubborn"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs({"web", "stubborn"});
    pid_t web = 0, stubborn = 0;
    {
      DaemonProcess first(tmp_->path(), local());
      ASSERT_TRUE(waitUntil([&] { return !logOf("web").empty() && !logOf("stubborn").empty(); }));
      web = numbersAfter(logOf("web"), "pid=").at(0);
      stubborn = numbersAfter(logOf("stubborn"), "pid=").at(0);
      EXPECT_EQ(first.stop(c.sig), c.wantExit);
      if (c.sig == SIGHUP) {
        EXPECT_NE(first.out().find("travik daemon: received signal hangup, shutting down\n"
                                   "travik daemon: stopping all tasks\n"),
                  std::string::npos)
            << first.out();
        EXPECT_TRUE(processGone(web) && processGone(stubborn));
      } else {
        EXPECT_TRUE(running(web) && running(stubborn)) << "a crash leaves the tasks running";
      }
    }
    std::optional<Decoy> decoy;
    if (c.reuseWebPid) {
      ::kill(web, SIGKILL);
      ASSERT_TRUE(waitUntil([&] { return pidFree(web); }));
      decoy.emplace(web);
      ASSERT_EQ(decoy->pid(), web) << "could not get the number back";
    }
    DaemonProcess second(tmp_->path(), local());
    ASSERT_TRUE(second.waitOut(socketLine())) << second.out() << second.err();
    std::string ended;
    for (const std::string& name : c.wantEnded)
      ended += "travik daemon: ending task \"" + name + "\" left by a previous daemon\n";
    EXPECT_EQ(second.out().substr(0, ended.size()), ended);
    EXPECT_EQ(count(second.out(), "left by a previous daemon"), c.wantEnded.size())
        << second.out() << second.err() << records().size() << " " << (records().empty() ? "" : records()[0])
        << " web=" << web << " stubborn=" << stubborn << " daemon=" << second.pid();
    // The old ones were gone before the new ones started.
    EXPECT_TRUE(processGone(stubborn));
    if (decoy) {
      EXPECT_TRUE(decoy->untouched());
    } else {
      EXPECT_TRUE(processGone(web));
    }
    ASSERT_TRUE(waitUntil([&] { return numbersAfter(logOf("web"), "pid=").size() == 2; }));
    EXPECT_TRUE(running(numbersAfter(logOf("web"), "pid=").at(1)));
    EXPECT_EQ(records().size(), 1u) << "the new daemon's own record; the old one is gone";
    EXPECT_EQ(second.stop(), 0);
    EXPECT_TRUE(records().empty());
  }
}

// The group number of a task stopped long ago may be handed to a stranger's group; the
// daemon's shutdown must not take that group for its task.
TEST_F(Daemon, AStrangerWithAnOldGroupNumberIsNeverSignalled) {
  devcontainer(R"({"postStartCommand":{"old":"exec sleep 60","keep":"exec sleep 61"}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(daemon.waitOut(socketLine()));
  const pid_t old = pidsOf(task({"list"}).out)["old"];
  ASSERT_GT(old, 0);
  ASSERT_EQ(task({"stop", "old"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return pidFree(old); }));
  Decoy decoy(old);
  ASSERT_EQ(decoy.pid(), old) << "could not get the number back";
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(daemon.err(), "");
  EXPECT_TRUE(decoy.untouched());
}

// A task's children that leave its group and session (setsid) are still its own: they
// end with a stop, a restart (also of a task that has exited meanwhile) and the daemon's stop.
TEST_F(Daemon, EscapedDescendantsEndWithTheirTask) {
  const std::string escape = "setsid sh -c 'sleep 60 & echo gc=$!; echo esc=$$; wait' & ";
  struct Case {
    std::string name;
    std::string script;
    std::string action;  // stop, restart, daemon
  };
  const Case cases[] = {
      {"stop", escape + "exec sleep 60", "stop"},
      {"restart", escape + "exec sleep 60", "restart"},
      {"daemon stop", escape + "exec sleep 60", "daemon"},
      {"restart after the task exited", escape + "exit 0", "restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs({"esc"});
    devcontainer(R"({"postStartCommand":{"esc":)" + boost::json::serialize(boost::json::string(c.script)) +
                 "}}");
    DaemonProcess daemon(tmp_->path(), local());
    ASSERT_TRUE(waitUntil([&] {
      return numbersAfter(logOf("esc"), "gc=").size() == 1 && numbersAfter(logOf("esc"), "esc=").size() == 1;
    })) << logOf("esc");
    const std::vector<pid_t> escaped = {numbersAfter(logOf("esc"), "gc=")[0],
                                        numbersAfter(logOf("esc"), "esc=")[0]};
    for (pid_t p : escaped) EXPECT_NE(groupOf(p), pidsOf(task({"list"}).out)["esc"]) << "left the group";
    if (c.script.find("exit 0") != std::string::npos) {
      ASSERT_TRUE(waitUntil([&] { return task({"list"}).out.find("exited") != std::string::npos; }));
    }
    if (c.action == "daemon") {
      EXPECT_EQ(daemon.stop(), 0);
    } else {
      CommandResult r = task({c.action, "esc"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    for (pid_t p : escaped) EXPECT_TRUE(waitUntil([&] { return processGone(p); }, 2s)) << p;
    if (c.action == "restart") {
      ASSERT_TRUE(waitUntil([&] { return numbersAfter(logOf("esc"), "esc=").size() == 2; }));
      EXPECT_TRUE(running(numbersAfter(logOf("esc"), "esc=")[1])) << "one new copy runs";
      EXPECT_EQ(daemon.stop(), 0);
    }
  }
}

// A task whose child ignores SIGTERM is not "stopped" while that child runs: the stop
// kills it when the grace (5s) is over, and says stopped then.
TEST_F(Daemon, StopKillsWhatIgnoresSigtermAfterTheGrace) {
  devcontainer(R"({"postStartCommand":{
      "web":"sh -c 'trap \"\" TERM; echo child=$$; while :; do sleep 0.05; done' & exec sleep 60"}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(waitUntil([&] { return !numbersAfter(logOf("web"), "child=").empty(); }));
  const pid_t child = numbersAfter(logOf("web"), "child=")[0];
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = task({"stop", "web"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "task \"web\": stop ok\n") << r.err;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);  // the grace, then the kill: not a second grace (a sanitizer build is slow)
  EXPECT_TRUE(processGone(child));
  EXPECT_NE(task({"list"}).out.find("\"state\": \"stopped\""), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0);
}

// `yes` for 10 seconds: the log is rotated at 10 MiB, so at most 20 MiB stay on disk,
// and `task logs -f` follows it from file to file to the line after the flood.
TEST_F(Daemon, AFloodedLogStaysCappedAndIsFollowedAcrossRotations) {
  devcontainer(R"({"postStartCommand":{"flood":"timeout 10 yes; echo END-OF-FLOOD; exec sleep 60"}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(waitUntil([&] { return sizeOf(logPath("flood")) > 0; }));

  base::SpawnOptions follow;
  follow.argv = {travikBinary(), "task", "logs", "-f", "-n", "1", "flood"};
  follow.env = local().entries();
  follow.stdinSpec = base::StdioSpec::devNull();
  follow.stdoutSpec = base::StdioSpec::pipe();
  follow.stderrSpec = base::StdioSpec::devNull();
  auto follower = base::Child::spawn(follow);
  ASSERT_TRUE(follower.ok()) << follower.error().text();
  std::atomic<size_t> received{0};
  std::atomic<bool> sawEnd{false}, foreign{false};
  std::thread reader([&, fd = follower->stdoutPipe().get()] {
    std::string tail;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      received += static_cast<size_t>(n);
      tail = (tail + std::string(buf, static_cast<size_t>(n)));
      if (tail.find("END-OF-FLOOD\n") != std::string::npos) sawEnd = true;
      const std::string_view body = std::string_view(tail).substr(0, tail.find("END"));
      if (body.find_first_not_of("y\n") != std::string::npos) foreign = true;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  });

  off_t most = 0, mostBoth = 0;
  // EXPECT: on a failure the follower is still stopped and the reader joined below.
  EXPECT_TRUE(waitUntil(
      [&] {
        const off_t now = sizeOf(logPath("flood")), old = sizeOf(logPath("flood") + ".1");
        most = std::max({most, now, old});
        mostBoth = std::max(mostBoth, now + old);
        return sawEnd.load();
      },
      40s))
      << received.load();
  EXPECT_LE(most, off_t{10} << 20);
  EXPECT_LE(mostBoth, off_t{20} << 20);
  EXPECT_GT(received.load(), size_t{30} << 20) << "more than the files hold: it followed them";
  EXPECT_FALSE(foreign.load());
  (void)follower->signal(SIGINT);
  (void)follower->wait(base::Context::background());
  reader.join();

  CommandResult last = task({"logs", "-n", "2", "flood"});
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.out, "y\nEND-OF-FLOOD\n");
  EXPECT_EQ(daemon.stop(), 0);
}

// A control-socket path too long for a socket address (HOME of 120 characters) is the
// control socket's failure: the tasks are stopped and the daemon exits 0.
TEST_F(Daemon, AHomeTooLongForTheSocketIsAnErrorNotACrash) {
  std::string home = tmp_->path() + "/";
  home += std::string(120 - home.size(), 'h');
  ASSERT_EQ(home.size(), 120u);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  devcontainer(R"({"postStartCommand":{"web":["sleep","6173"]}})");
  Env env = local();
  env.set("HOME", home);
  DaemonProcess daemon(tmp_->path(), env);
  EXPECT_EQ(daemon.waitExit(10s), 0);
  const std::string sock = home + "/.travik/run/travik-cli.sock";
  EXPECT_EQ(daemon.err(), "travik daemon: IPC server error: failed to listen on " + sock + ": listen unix " +
                              sock + ": bind: invalid argument\n");
  EXPECT_NE(daemon.out().find("travik daemon: stopping all tasks\n"), std::string::npos) << daemon.out();
  EXPECT_NE(daemon.out().find("travik daemon: starting task \"web\": [sleep 6173]\n"), std::string::npos);
  EXPECT_FALSE(commandRuns("sleep 6173"));
}

// 500 clients restart a task that takes a while to stop, all at once: each gets an
// answer (done, refused, or busy), none a closed connection. A request over 1 MiB is
// answered as such.
TEST_F(Daemon, EveryConnectionGetsAnAnswer) {
  devcontainer(
      R"({"postStartCommand":{"slow":"trap 'sleep 0.2; exit 0' TERM; while :; do sleep 0.05; done"}})");
  DaemonProcess daemon(tmp_->path(), local());
  ASSERT_TRUE(daemon.waitOut(socketLine()));

  constexpr int kClients = 500;
  std::vector<std::unique_ptr<base::Child>> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string out = tmp_->path() + "/restart-" + std::to_string(i);
    base::UniqueFd o(::open((out + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd e(::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::SpawnOptions options;
    options.argv = {travikBinary(), "task", "restart", "slow"};
    options.env = local().entries();
    options.stdinSpec = base::StdioSpec::devNull();
    options.stdoutSpec = base::StdioSpec::fromFd(o.get());
    options.stderrSpec = base::StdioSpec::fromFd(e.get());
    auto child = base::Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    clients.push_back(std::make_unique<base::Child>(std::move(*child)));
  }
  const auto bound = base::Context::withTimeout(base::Context::background(), 120s);
  int done = 0;
  std::map<std::string, int> refusals;
  for (int i = 0; i < kClients; ++i) {
    auto status = clients[i]->wait(bound);
    ASSERT_TRUE(status.ok()) << "client " << i << " got no answer in time";
    const std::string out = read(tmp_->path() + "/restart-" + std::to_string(i) + ".out");
    const std::string err = read(tmp_->path() + "/restart-" + std::to_string(i) + ".err");
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && out == "task \"slow\": restart ok\n") {
      ++done;
      continue;
    }
    EXPECT_EQ(err.rfind("error: daemon returned error: ", 0), 0u) << "client " << i << ": " << err;
    ++refusals[err];
  }
  EXPECT_GE(done, 1);
  for (const auto& [err, n] : refusals) {
    EXPECT_TRUE(err == "error: daemon returned error: daemon busy; try again\n" ||
                err == "error: daemon returned error: task \"slow\" is already running\n")
        << n << " x " << err;
  }
  const std::string listing = task({"list"}).out;
  EXPECT_NE(listing.find("\"state\": \"running\""), std::string::npos) << listing;

  const std::string big = R"({"action":"list","name":")" + std::string(2 << 20, 'x') + "\"}\n";
  EXPECT_EQ(rawRequest(socketPath(), big), "{\"success\":false,\"error\":\"request too large\"}\n");
  EXPECT_EQ(daemon.stop(), 0);
}

// Adds a real git repository in the project directory and a view of what the platform received. A
// test moves the branch with git(), lets the daemon's heartbeat notice it, and compares the names
// that branches() takes from the logged PATCH requests.
class Heartbeat : public Daemon {
 protected:
  void git(const std::vector<std::string>& args) {
    base::SpawnOptions options;
    // git refuses to commit without a name and an address, so both are given here and the tests do
    // not depend on the machine's configuration.
    options.argv = {"git", "-C", project_, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto r = base::run(base::Context::background(), options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->success()) << r->err;
  }
  void repository() {
    // The branch is named explicitly because git's default name depends on its configuration. The
    // empty commit gives HEAD something to point at; without one there is nothing to detach from.
    git({"init", "-q", "-b", "main"});
    git({"commit", "-q", "--allow-empty", "-m", "init"});
  }
  // The bodies of the branch reports the stand-in received, in order.
  std::vector<std::string> reports(StandinPlatform& platform) {
    std::vector<std::string> out;
    for (const auto& e : platform.log()) {
      const auto& o = e.as_object();
      // Other requests, such as those for the identity, are also in the log and must not count as
      // reports.
      if (o.at("method").as_string() == "PATCH") out.emplace_back(o.at("body").as_string());
    }
    return out;
  }
  static std::string branchOf(const std::string& body) {
    const size_t at = body.find("\"baseBranch\":\"");
    // The key with its punctuation is 14 characters long. In {"baseBranch":"main"} it is found at
    // 1, the value starts at 15 and the closing quote is at 19, so the length is 19 - 1 - 14 = 4.
    // Escapes are not decoded.
    return at == std::string::npos ? "<none>" : body.substr(at + 14, body.find('"', at + 14) - at - 14);
  }
  std::vector<std::string> branches(StandinPlatform& platform) {
    std::vector<std::string> out;
    for (const std::string& body : reports(platform)) out.push_back(branchOf(body));
    return out;
  }
};

TEST_F(Heartbeat, OneReportPerChangeAndRetryAfterAFailure) {
  StandinPlatform platform;
  repository();
  devcontainer("{}");
  // Scripts a single refusal for the first report; the retry is expected to succeed, as no third
  // report for "main" may follow.
  platform.script(R"({"rules":[{"method":"PATCH","path":"/sandbox-self/me",
                     "responses":[{"status":400,"json":{"message":"not now","type":"bad_request"}}]}]})");
  DaemonProcess daemon(tmp_->path(), configured(platform.url()));
  ASSERT_TRUE(daemon.waitErr(
      "travik daemon: failed to report branch \"main\": api error (400): [bad_request] not now\n"))
      << daemon.err();
  // A refused report does not count as sent, so "main" has to arrive twice: the refused attempt
  // and its repeat.
  ASSERT_TRUE(waitUntil([&] { return branches(platform).size() == 2; })) << "the next tick tries again";
  const std::string body = reports(platform)[1];
  // rfind with position 0 tests for a prefix. The comparison ends where the time begins, as its
  // value changes with each run.
  EXPECT_EQ(body.rfind("{\"baseBranch\":\"main\",\"activitySource\":\"branch_change\",\"activityAt\":\"", 0),
            0u)
      << body;
  // Several ticks on the same branch send nothing more.
  std::this_thread::sleep_for(500ms);
  git({"checkout", "-q", "-b", "feature"});
  ASSERT_TRUE(waitUntil([&] { return branches(platform).size() == 3; }));
  std::this_thread::sleep_for(500ms);
  // Compares the whole history after another pause of about five ticks, so a repeated report for
  // "feature" would show up as a fourth entry.
  EXPECT_EQ(branches(platform), (std::vector<std::string>{"main", "main", "feature"}));
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Heartbeat, NothingOnADetachedHead) {
  StandinPlatform platform;
  repository();
  git({"checkout", "-q", "--detach"});
  devcontainer("{}");
  DaemonProcess daemon(tmp_->path(), configured(platform.url()));
  ASSERT_TRUE(daemon.waitOut(socketLine()));
  // Leaves time for about five ticks on the detached head. A report sent during them would stand
  // before "main" in the final list and break the comparison.
  std::this_thread::sleep_for(500ms);
  git({"checkout", "-q", "main"});
  ASSERT_TRUE(waitUntil([&] { return !branches(platform).empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(branches(platform), (std::vector<std::string>{"main"}));
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Heartbeat, TasksGetTheIdentityEnvironmentOnlyWithConfiguration) {
  StandinPlatform platform;
  repository();
  platform.state(R"({"identity":{"id":"sbx_test","projectPath":"/from/identity",
                   "ports":[{"port":3000,"url":"https://3000.preview.test","public":true},
                            {"port":5432,"url":"","public":false}]}})");
  // The "-unset" form prints the word only for a variable that is not defined; one defined as
  // empty would print nothing, so the two can be told apart.
  devcontainer(R"({"postStartCommand":{"env":
      "echo \"${TRAVIK_PROJECT_PATH-unset} ${TRAVIK_PORT_3000-unset} ${TRAVIK_PORT_5432-unset}\"; exec sleep 60"}})");
  {
    DaemonProcess daemon(tmp_->path(), configured(platform.url()));
    ASSERT_TRUE(waitUntil([&] { return !logOf("env").empty(); }));
    // The identity's project path replaces the daemon's own for the task. Port 3000 becomes a
    // variable, while port 5432, whose URL is empty, gets none.
    EXPECT_EQ(logOf("env"), "/from/identity https://3000.preview.test unset\n");
    // The first daemon must be gone before the reset below, or a late request from it could land
    // in the emptied log and spoil the final count.
    EXPECT_EQ(daemon.stop(), 0);
  }
  platform.reset();
  // Without a token there is no client: the task environment is the daemon's own and no
  // report is sent.
  Env partial = configured(platform.url());
  partial.unset("TRAVIK_SANDBOX_TOKEN");
  DaemonProcess daemon(tmp_->path(), partial);
  // Both daemons share one home, so the second run adds its line to the same log and the wait is
  // for two lines.
  ASSERT_TRUE(waitUntil([&] { return count(logOf("env"), "\n") == 2; }));
  EXPECT_EQ(logOf("env"), "/from/identity https://3000.preview.test unset\n" + project_ + " unset unset\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(daemon.stop(), 0);
  // Counts every request and not just PATCH, so fetching the identity would fail here too. The
  // repository is on a branch, so a heartbeat with a client would have had something to report.
  EXPECT_EQ(platform.log().size(), 0u);
  EXPECT_EQ(daemon.err(), "");
}

// SIGTERM while a branch report waits between its retries (the platform answers 503),
// with a task that ignores SIGTERM: the retries are abandoned at once, the task is
// killed when the grace started by the signal is over.
TEST_F(Heartbeat, SigtermDuringARetriedReportExitsWithinTheGrace) {
  StandinPlatform platform;
  repository();
  devcontainer(R"({"postStartCommand":{"stubborn":"trap '' TERM; echo up; while :; do sleep 0.05; done"}})");
  platform.script(R"({"rules":[{"method":"PATCH","path":"/sandbox-self/me",
                     "responses":[{"status":503,"times":100}]}]})");
  Env env = configured(platform.url());
  env.unset("TRAVIK_DAEMON_STOP_GRACE");  // the real 5 seconds
  DaemonProcess daemon(tmp_->path(), env);
  ASSERT_TRUE(waitUntil([&] { return reports(platform).size() >= 2 && logOf("stubborn") == "up\n"; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.stop(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 6500ms);  // within the grace and the kill (a sanitizer build is slow)
  EXPECT_GE(took, 4900ms) << "the task that ignores SIGTERM has its grace";
  EXPECT_EQ(daemon.err(), "travik daemon: task \"stubborn\" did not stop within 5s; killing it\n");
}

}  // namespace
}  // namespace travik::testing
