// travik daemon as a process, with the task commands: deferral against real setup state
// files, signals, the control socket from the command line, and the branch heartbeat
// against a real git repository and the stand-in platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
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
  // Passes once there are at least n occurrences, because a daemon that keeps polling may add more
  // between two looks.
  bool waitErrCount(const std::string& text, size_t n) const {
    return waitUntil([&] { return count(err(), text) >= n; });
  }
  // Sends `sig` and returns the exit status (-1 for a death by signal).
  int stop(int sig = SIGTERM) {
    // -2 means that no daemon was spawned, -3 that the wait failed, for example at its 30 second
    // limit. Both differ from any real exit status, so a comparison with 0 catches them.
    if (!child_) return -2;
    EXPECT_TRUE(child_->signal(sig).ok());
    auto status = child_->wait(base::Context::withTimeout(base::Context::background(), 30s));
    if (!status.ok()) return -3;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  static inline int serial_ = 0;
  std::string out_, err_;
  std::unique_ptr<base::Child> child_;
};

// Gives each test a project directory and a home inside the sandbox's temporary directory, so
// state file, socket and logs all land there. A test writes the configuration with devcontainer(),
// starts a DaemonProcess with local() or configured(), and waits for socketLine() before it talks
// to the daemon through task().
class Daemon : public SandboxTest {
 protected:
  void SetUp() override {
    // The base class goes first, because project_ is built from its tmp_.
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
    // Tests rely on these values. The 300ms stop grace appears word for word in the expected kill
    // message, and the 100ms heartbeat makes a pause of 500ms span about five ticks.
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
    // Creates the directory itself, since a test may write the state before any daemon has run in
    // this home.
    ASSERT_TRUE(base::ensureDir(tmp_->path() + "/.travik/state", 0700).ok());
    ASSERT_TRUE(base::writeFileAtomic(stateFile(), content).ok());
  }
  std::string logOf(const std::string& task) const {
    return read(tmp_->path() + "/.travik/logs/" + task + ".log");
  }
  std::string socketLine() const { return "travik daemon: IPC socket at " + socketPath() + "\n"; }
  CommandResult task(std::vector<std::string> args) {
    // The local environment is enough even for a daemon started with configured(), because both
    // use the same HOME and so the same socket path.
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

}  // namespace
}  // namespace travik::testing
