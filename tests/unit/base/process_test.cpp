/*
 * Runs real child processes to check how they are started, fed, waited for, killed and reaped.
 * Small helpers build the options for a command or shell script, and run collects both output
 * streams, while the Child and StartingChild tests handle pipes, signals and waiting themselves.
 * Many tests end by asking the kernel whether a child is left or by counting open descriptors, so
 * a child that another test leaves behind can make them fail. Tests that kill whole groups make
 * this process adopt orphans, in order to see how a grandchild died.
 */
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"

namespace travik::base {
namespace {

using namespace std::chrono_literals;

// Sets argv and leaves every other option at its default; tests change the rest on the returned
// object.
SpawnOptions command(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

SpawnOptions sh(const std::string& script) { return command({"sh", "-c", script}); }

// The 60 second deadline turns a hanging child into a failed test. A failed run gives an empty
// result after the failure is recorded, so the caller can go on to its own checks.
RunResult runOk(const SpawnOptions& options, std::string_view stdinData = {}) {
  Result<RunResult> result = run(Context::withTimeout(Context::background(), 60s), options, stdinData);
  EXPECT_TRUE(result.ok()) << result.error().text();
  return result.ok() ? std::move(result).value() : RunResult{};
}

TempDir makeTempDir() {
  Result<TempDir> dir = TempDir::create("travik-process-test-");
  EXPECT_TRUE(dir.ok()) << dir.error().text();
  return std::move(dir).value();
}

// Orphaned grandchildren become our children while this lives, so a test can reap
// them and see how they died.
class SubreaperGuard {
 public:
  // The setting belongs to the whole process and must be on before the parent of an orphan dies,
  // since that is when the kernel picks the new parent. Tests therefore create the guard before
  // they spawn.
  SubreaperGuard() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~SubreaperGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps an adopted orphan; -1 if it was still alive after a generous bound (then it is
// killed, so that a failing test does not leave it behind).
int reapOrphan(pid_t pid) {
  // A pidfd becomes readable when its process ends, which allows a wait with a time limit; waitpid
  // alone has none.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, 10000);
  }
  int status = 0;
  // WNOHANG keeps this from blocking if the poll ran out of its 10 seconds, or was skipped because
  // there was no pidfd.
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Reads a byte at a time so that nothing after the newline is taken out of the pipe. End of file
// or a read error ends the line too, so the result may be empty or cut short.
std::string readLine(UniqueFd& fd) {
  std::string line;
  char ch;
  while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// waitpid fails with ECHILD only if there is no such child left; it returns 0 for a running child
// and the pid for a zombie. With -1 the question covers all children of this process.
bool reapedAlready(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(DescribeWaitStatus, RealChildren) {
  // Each script ends by its own exit code or by a signal it sends to its own shell. The core limit
  // of 0 keeps " (core dumped)" out of the segmentation fault text.
  struct Case {
    const char* script;
    const char* text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -TERM $$", "signal: terminated", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -INT $$", "signal: interrupt", false},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", false},
  };
  for (const Case& c : cases) {
    RunResult result = runOk(sh(c.script));
    EXPECT_EQ(result.describe(), c.text) << c.script;
    EXPECT_EQ(result.success(), c.success) << c.script;
  }
}

TEST(Child, SignalsIgnoredByTheParentAreDefaultInTheChild) {
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
    // A signal that is ignored stays ignored across exec. If the spawn did not reset it, the shell
    // would survive its own kill and exit normally. The old action is put back before the check.
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &saved), 0);
    RunResult result = runOk(sh("kill -" + std::to_string(sig) + " $$"));
    ::sigaction(sig, &saved, nullptr);
    EXPECT_EQ(result.describe(), "signal: " + signalName(sig));
  }
}

TEST(DescribeWaitStatus, StatusWords) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {255 << 8, "exit status 255"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGUSR2, "signal: user defined signal 2"},
      {SIGSYS, "signal: bad system call"},
      {34, "signal: signal 34"},
      {(SIGSTOP << 8) | 0x7f, "stop signal: stopped (signal)"},
      {0xffff, "continued"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeWaitStatus(c.status), c.text) << c.status;
}

TEST(Run, EnvironmentAndWorkingDirectory) {
  TempDir dir = makeTempDir();
  // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved as
  // well.
  std::string realDir = std::filesystem::canonical(dir.path()).string();
  ::setenv("TRAVIK_PROCESS_TEST_PARENT", "from-parent", 1);
  struct Case {
    // Without a value the child inherits the parent's environment; a given list replaces it
    // entirely, which is why the parent's variable is unset in the first case.
    std::optional<std::vector<std::string>> env;
    std::string cwd;
    std::string out;
  } cases[] = {
      {std::vector<std::string>{"ONLY=this one"}, dir.path(), "this one|unset|" + realDir + "\n"},
      {std::nullopt, dir.path(), "unset|from-parent|" + realDir + "\n"},
      {std::nullopt, "", "unset|from-parent|" + std::filesystem::current_path().string() + "\n"},
  };
  for (const Case& c : cases) {
    // ${NAME-word} gives the word only if the variable is not set at all, so an empty value would
    // show up as a difference.
    SpawnOptions options =
        sh("printf '%s|%s|' \"${ONLY-unset}\" \"${TRAVIK_PROCESS_TEST_PARENT-unset}\"; pwd -P");
    options.env = c.env;
    options.cwd = c.cwd;
    EXPECT_EQ(runOk(options).out, c.out);
  }
  ::unsetenv("TRAVIK_PROCESS_TEST_PARENT");
}

TEST(Run, StreamsGoWhereAsked) {
  TempDir dir = makeTempDir();
  // cat copies stdin before the echoes run, so the "input " passed in comes out directly in front
  // of "out".
  std::string script = "cat; echo out; echo err >&2";
  {
    SpawnOptions options = sh(script);
    RunResult result = runOk(options, "input ");
    EXPECT_EQ(result.out, "input out\n");
    EXPECT_EQ(result.err, "err\n");
  }
  {
    // /dev/null as stdin: cat ends at once instead of reading the test's own stdin.
    SpawnOptions options = sh(script);
    options.stdinSpec = StdioSpec::devNull();
    // Both streams end up in out in the order they were written, and err stays empty.
    options.stderrSpec = StdioSpec::sameAsStdout();
    RunResult result = runOk(options);
    EXPECT_EQ(result.out, "out\nerr\n");
    EXPECT_EQ(result.err, "");
  }
  {
    // A log file given as a descriptor, with stderr joining stdout in it.
    std::string log = dir.path() + "/log";
    UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd.valid());
    SpawnOptions options = sh(script);
    options.stdinSpec = StdioSpec::devNull();
    options.stdoutSpec = StdioSpec::fromFd(logFd.get());
    // The log is opened without O_APPEND, so "err" lands after "out" only because both streams
    // share one file offset. Two separate opens would overwrite each other.
    options.stderrSpec = StdioSpec::sameAsStdout();
    Result<Child> child = Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    // A descriptor supplied by the caller leaves no pipe for the parent to read.
    EXPECT_FALSE(child->stdoutPipe().valid());
    Result<int> status = child->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(*readFile(log), "out\nerr\n");
  }
}

TEST(Child, TalksThroughPipes) {
  SpawnOptions options;
  options.argv = {"tr", "a-z", "A-Z"};
  options.stdinSpec = StdioSpec::pipe();
  options.stdoutSpec = StdioSpec::pipe();
  Result<Child> child = Child::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().text();
  ASSERT_EQ(::write(child->stdinPipe().get(), "ping\n", 5), 5);
  // Closing the pipe gives tr its end of input. tr may hold back its output until then, so reading
  // first could block for good.
  child->stdinPipe().reset();
  EXPECT_EQ(readLine(child->stdoutPipe()), "PING");
  Result<int> status = child->wait(Context::background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(describeWaitStatus(*status), "exit status 0");
  // The child is already reaped, so the status has to come from what wait remembered, not from the
  // kernel.
  EXPECT_EQ(child->tryWait(), std::optional<int>(0));
}

TEST(Child, ProcessGroupAndSession) {
  // A session leader also leads its own process group, so newSession sets both flags.
  struct Case {
    SpawnOptions::Group group;
    bool ownGroup;
    bool ownSession;
  } cases[] = {
      {SpawnOptions::Group::inherit, false, false},
      {SpawnOptions::Group::newProcessGroup, true, false},
      {SpawnOptions::Group::newSession, true, true},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = {"cat"};
    options.group = c.group;
    options.stdinSpec = StdioSpec::pipe();  // keeps cat alive until closed
    Result<Child> child = Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    pid_t pid = child->pid();
    // A process whose group id equals its pid leads that group. cat is still blocked on its open
    // stdin here, so the ids are read from a live process.
    EXPECT_EQ(::getpgid(pid) == pid, c.ownGroup) << static_cast<int>(c.group);
    EXPECT_EQ(::getpgid(pid) == ::getpgid(0), !c.ownGroup);
    EXPECT_EQ(::getsid(pid) == pid, c.ownSession);
    EXPECT_EQ(::getsid(pid) == ::getsid(0), !c.ownSession);
    // End of input lets cat finish by itself with status 0; with the pipe still open, the wait
    // below would not return.
    child->stdinPipe().reset();
    Result<int> status = child->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
  }
}

TEST(LookPath, SearchesPathWithGoRules) {
  TempDir dir = makeTempDir();
  std::string plain = dir.path() + "/plain", exec = dir.path() + "/exec", asDir = dir.path() + "/asdir";
  // There are three entries called prog: a file without execute permission, an executable file,
  // and a directory. Only the second may be found.
  for (const std::string& d : {plain, exec, asDir}) ASSERT_TRUE(ensureDir(d).ok());
  ASSERT_TRUE(writeFileAtomic(plain + "/prog", "#!/bin/sh\n", 0644).ok());
  ASSERT_TRUE(writeFileAtomic(exec + "/prog", "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(ensureDir(asDir + "/prog").ok());

  const char* saved = ::getenv("PATH");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::string savedPath = saved ? saved : "";
  // A search passes over the non-executable file and the directory, and a trailing slash in PATH
  // does not double the separator. A name with a slash is checked directly without PATH, and its
  // error then gives the specific cause, such as permission denied.
  struct Case {
    std::string path;
    std::string name;
    std::string want;  // the path found, or the error text
  } cases[] = {
      {plain + ":" + asDir + ":" + exec + "/", "prog", exec + "/prog"},
      {plain + ":" + asDir, "prog", "exec: \"prog\": executable file not found in $PATH"},
      {"", "prog", "exec: \"prog\": executable file not found in $PATH"},
      {savedPath, exec + "/prog", exec + "/prog"},
      {savedPath, plain + "/prog", "exec: \"" + plain + "/prog\": permission denied"},
      {savedPath, dir.path() + "/none",
       "exec: \"" + dir.path() + "/none\": stat " + dir.path() + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    Result<std::string> got = lookPath(c.name);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want) << c.path;
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(Child, SpawnFailuresAreErrorsAndLeakNothing) {
  TempDir dir = makeTempDir();
  std::string plain = dir.path() + "/plain", garbage = dir.path() + "/garbage";
  ASSERT_TRUE(writeFileAtomic(plain, "echo hi\n", 0644).ok());
  // Looks like the start of an ELF program but is cut off, so the kernel refuses it although the
  // file is executable. The literal is split after \x7f because E is a hex digit and would be
  // taken into the escape.
  ASSERT_TRUE(writeFileAtomic(garbage,
                              std::string("\x7f"
                                          "ELF\x01\x02",
                                          6),
                              0755)
                  .ok());
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string text;
  } cases[] = {
      {{"travik-no-such-program"},
       "",
       "exec: \"travik-no-such-program\": executable file not found in $PATH"},
      {{plain}, "", "fork/exec " + plain + ": permission denied"},
      {{garbage}, "", "fork/exec " + garbage + ": exec format error"},
      {{dir.path() + "/none"}, "", "fork/exec " + dir.path() + "/none: no such file or directory"},
      {{"true"}, dir.path() + "/none", "chdir " + dir.path() + "/none: no such file or directory"},
      {{}, "", "exec: no command"},
  };
  // The descriptor that the iterator opens is itself listed, but it counts equally before and
  // after, so the comparison holds.
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  auto before = openFds();
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    // Pipes are requested although no child will use them, so that each failure has descriptors to
    // release.
    options.stdinSpec = StdioSpec::pipe();
    options.stdoutSpec = StdioSpec::pipe();
    options.stderrSpec = StdioSpec::devNull();
    Result<Child> child = Child::spawn(options);
    ASSERT_FALSE(child.ok()) << c.text;
    EXPECT_EQ(child.error().text(), c.text);
  }
  EXPECT_EQ(openFds(), before);
  // The failed children were reaped, not left as zombies.
  EXPECT_TRUE(reapedAlready(-1));

  Result<Child> missing = Child::spawn(command({"travik-no-such-program"}));
  ASSERT_FALSE(missing.ok());
  // The two failures carry different types: a program not found in PATH gives an ExecError, while
  // an exec refused by the kernel gives an OsError holding the errno.
  ASSERT_NE(missing.error().as<ExecError>(), nullptr);
  EXPECT_TRUE(missing.error().as<ExecError>()->notFound());
  Result<Child> denied = Child::spawn(command({plain}));
  ASSERT_FALSE(denied.ok());
  ASSERT_NE(denied.error().as<OsError>(), nullptr);
  EXPECT_EQ(denied.error().as<OsError>()->errnum(), EACCES);
}

// start() forks and returns; finish() reports the exec. Children started together each
// get their own outcome, whatever order they finish in, and none is left unreaped.
TEST(StartingChild, StartedTogetherFinishEachWithItsOwnOutcome) {
  TempDir dir = makeTempDir();
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = openFds();
  SpawnOptions missingDir = command({"true"});
  missingDir.cwd = dir.path() + "/none";
  // The argument after the script becomes $0, so the path added below reaches the shell as data
  // and needs no quoting inside the script.
  SpawnOptions writes = sh("echo started > \"$0\"");
  writes.argv.push_back(dir.path() + "/mark");
  writes.group = SpawnOptions::Group::newProcessGroup;
  SpawnOptions exits = command({"sh", "-c", "exit 3"});

  {
    // This block ends before descriptors are counted again, so that all started and finished
    // children are destroyed by then.
    std::vector<StartingChild> started;
    std::vector<pid_t> pids;
    for (const SpawnOptions* options : {&missingDir, &writes, &exits}) {
      Result<StartingChild> s = Child::start(*options);
      // Succeeds even for the missing directory, because that failure happens in the child after
      // the fork and is only reported by finish.
      ASSERT_TRUE(s.ok()) << s.error().text();
      pids.push_back(s->pid());
      EXPECT_GT(pids.back(), 0);
      started.push_back(std::move(*s));
    }
    // Finished in reverse order: each report pipe belongs to its own child.
    Result<Child> third = started[2].finish();
    Result<Child> second = started[1].finish();
    Result<Child> first = started[0].finish();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), "chdir " + dir.path() + "/none: no such file or directory");
    ASSERT_TRUE(second.ok()) << second.error().text();
    ASSERT_TRUE(third.ok()) << third.error().text();
    EXPECT_EQ(second->pid(), pids[1]);
    // Has to come before the wait on this child: a process that has exited but is not reaped still
    // has its group, while a reaped one can no longer be asked about.
    EXPECT_EQ(second->pid(), ::getpgid(pids[1]));
    Result<int> status = third->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(describeWaitStatus(*status), "exit status 3");
    status = second->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(describeWaitStatus(*status), "exit status 0");
    // The wait above guarantees that the shell has finished writing the file.
    Result<std::string> mark = readFile(dir.path() + "/mark");
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(*mark, "started\n");
    // finish() is once only.
    Result<Child> again = started[1].finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "exec: the child was already finished");
  }

  // Checks made before the fork fail start() itself.
  Result<StartingChild> unknown = Child::start(command({"travik-no-such-program"}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "exec: \"travik-no-such-program\": executable file not found in $PATH");

  EXPECT_EQ(openFds(), before);
  EXPECT_TRUE(reapedAlready(-1));
}

TEST(StartingChild, DroppedBeforeFinishKillsTheGroupAndReaps) {
  SubreaperGuard subreaper;
  // The shell puts a grandchild in the group and reports its pid on stdout.
  UniqueFd readEnd, writeEnd;
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  SpawnOptions options = sh("sleep 100 & echo $!; wait");
  options.group = SpawnOptions::Group::newProcessGroup;
  options.stdoutSpec = StdioSpec::fromFd(writeEnd.get());
  // Declared outside the block because both pids are checked after the StartingChild has been
  // destroyed at its end.
  pid_t pid;
  pid_t grandchild;
  {
    Result<StartingChild> s = Child::start(options);
    ASSERT_TRUE(s.ok()) << s.error().text();
    pid = s->pid();
    // Closes this process's copy of the write end. If it stayed open, readLine would block forever
    // should the child end without writing anything.
    writeEnd.reset();
    // The leading "0" turns an empty line into the number 0, which the next check rejects, where
    // stol would throw on an empty string. A real pid keeps its value: "0123" is 123.
    grandchild = static_cast<pid_t>(std::stol("0" + readLine(readEnd)));
    ASSERT_GT(grandchild, 0);
  }
  // Dropping the object must have reaped the shell already. The grandchild was not its own child,
  // so it passes to this process and is reaped separately below.
  EXPECT_TRUE(reapedAlready(pid));
  const int status = reapOrphan(grandchild);
  ASSERT_NE(status, -1);
  EXPECT_EQ(describeWaitStatus(status), "signal: killed");
}

// exec takes C strings, so a NUL byte would run a command or value cut short: refused
// before anything is forked, for Child::spawn and run() alike, without showing a value.
TEST(Child, NulBytesInArgumentsOrEnvironmentAreRefused) {
  using namespace std::string_literals;
  // The s suffix gives strings that keep the embedded NUL and what follows it. For an argument the
  // message shows the text with the NUL as \x00; for the environment it shows only the name before
  // the "=", so "abc" must not appear.
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
    std::string text;
  } cases[] = {
      {{"sh", "-c", "touch x\0; rm -rf y"s},
       std::nullopt,
       "invalid argument \"touch x\\x00; rm -rf y\": contains a NUL byte"},
      {{"true\0false"s}, std::nullopt, "invalid argument \"true\\x00false\": contains a NUL byte"},
      {{"true"},
       std::vector<std::string>{"PATH=/bin", "SECRET=abc\0def"s},
       "invalid environment variable \"SECRET\": contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SpawnOptions options = command(c.argv);
    options.env = c.env;
    Result<Child> child = Child::spawn(options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text(), c.text);
    Result<RunResult> ran = run(Context::background(), options);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().text(), c.text);
  }
  EXPECT_TRUE(reapedAlready(-1)) << "nothing was forked";
}

TEST(Child, DeadlineKillsTheWholeGroupAndReaps) {
  SubreaperGuard subreaper;
  SpawnOptions options = sh("sleep 100 & echo $!; wait");
  options.group = SpawnOptions::Group::newProcessGroup;
  options.stdoutSpec = StdioSpec::pipe();
  Result<Child> child = Child::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // Reading the pid first makes sure the grandchild exists before the deadline starts to run.
  pid_t grandchild = std::stoi(readLine(child->stdoutPipe()));

  Result<int> status = child->wait(Context::withTimeout(Context::background(), 100ms));
  ASSERT_FALSE(status.ok());
  ASSERT_NE(status.error().as<ContextError>(), nullptr);
  EXPECT_TRUE(status.error().as<ContextError>()->deadlineExceeded());
  EXPECT_EQ(status.error().text(), "context deadline exceeded");
  // wait returned an error, but it had already killed and reaped the child, so the status is there
  // at once.
  ASSERT_TRUE(child->tryWait().has_value());
  EXPECT_EQ(describeWaitStatus(*child->tryWait()), "signal: killed");
  EXPECT_TRUE(reapedAlready(child->pid()));
  EXPECT_EQ(describeWaitStatus(reapOrphan(grandchild)), "signal: killed");
  // Once a child is reaped its pid can be given to another process, so a signal has to be refused
  // instead of sent.
  EXPECT_EQ(child->signal(SIGTERM).error().text(), "os: process already finished");
}

TEST(Child, CancelFromAnotherThreadKills) {
  SpawnOptions options;
  options.argv = {"sleep", "100"};
  Result<Child> child = Child::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().text();
  Context ctx = Context::withCancel(Context::background());
  // The lambda holds a copy of the context, and cancelling the copy must reach the original. The
  // cancel may come before or during the wait, and the outcome has to be the same.
  std::thread canceller([ctx] { ctx.cancel(); });
  Result<int> status = child->wait(ctx);
  canceller.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "context canceled");
  ASSERT_TRUE(child->tryWait().has_value());
  EXPECT_EQ(describeWaitStatus(*child->tryWait()), "signal: killed");
  EXPECT_TRUE(reapedAlready(child->pid()));
}

TEST(Child, SignalAndDestructor) {
  pid_t pid;
  {
    SpawnOptions options;
    options.argv = {"sleep", "100"};
    Result<Child> child = Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    ASSERT_TRUE(child->signal(SIGTERM).ok());
    Result<int> status = child->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(describeWaitStatus(*status), "signal: terminated");

    // This child is left running on purpose. tryWait shows that it is alive, and the end of the
    // block destroys its owner.
    Result<Child> second = Child::spawn(options);
    ASSERT_TRUE(second.ok()) << second.error().text();
    pid = second->pid();
    EXPECT_FALSE(second->tryWait().has_value());
  }
  // The owner killed and reaped the child it still had.
  EXPECT_TRUE(reapedAlready(pid));
}

TEST(Run, DeadlineKillsGroupHoldingThePipesAfterTheLeaderExited) {
  SubreaperGuard subreaper;
  TempDir dir = makeTempDir();
  std::string pidFile = dir.path() + "/pid";
  // The leader exits at once; its background job keeps stdout open.
  SpawnOptions options = sh("sleep 100 & echo $! > " + pidFile);
  options.group = SpawnOptions::Group::newSession;
  // The shell ends almost at once, yet run keeps waiting because the background sleep still holds
  // the output pipe. When the deadline comes, the kill has to reach the group even though its
  // leader has gone.
  Result<RunResult> result = run(Context::withTimeout(Context::background(), 200ms), options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "context deadline exceeded");
  Result<std::string> pid = readFile(pidFile);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(describeWaitStatus(reapOrphan(std::stoi(*pid))), "signal: killed");
}

TEST(Run, StdinWritesSurviveAChildThatDoesNotRead) {
  // 4 MiB is far more than a pipe holds by default, so not all of it can be written before the
  // child exits. The broken pipe that follows must neither fail the run nor kill this process with
  // SIGPIPE.
  RunResult result = runOk(sh("exit 0"), std::string(4 << 20, 'x'));
  EXPECT_EQ(result.describe(), "exit status 0");
}

TEST(Run, LargeOutputOnBothStreamsAndInputAtOnce) {
  // Output alternates between the streams, so draining one stream to its end before
  // the other would block both sides.
  std::string script =
      "head -c 1500000 /dev/zero | tr '\\0' e >&2; cat; head -c 1500000 /dev/zero | tr '\\0' f >&2";
  std::string input;
  // Counting numbers make every part of the 3 MiB input different, so lost, repeated or swapped
  // chunks would show up in the comparison.
  for (int i = 0; input.size() < (3 << 20); ++i) input += std::to_string(i) + "\n";
  RunResult result = runOk(sh(script), input);
  EXPECT_EQ(result.describe(), "exit status 0");
  // Compared as a boolean so that a failure prints the sizes and not megabytes of text.
  EXPECT_TRUE(result.out == input) << "out has " << result.out.size() << " bytes of " << input.size();
  EXPECT_TRUE(result.err == std::string(1500000, 'e') + std::string(1500000, 'f'))
      << "err has " << result.err.size() << " bytes";
}

TEST(Run, OutputOverTheLimitKillsTheChild) {
  // The limit is inclusive and applies to each stream: 4096 bytes pass, 4097 fail. In the last
  // case the child goes on sleeping after too much output, so the error has to come from the limit
  // and not from the child's exit.
  struct Case {
    const char* script;
    std::size_t limit;
    const char* err;  // empty: succeeds
  } cases[] = {
      {"head -c 4096 /dev/zero", 4096, ""},
      {"head -c 4097 /dev/zero", 4096, "sh: standard output exceeds 4096 bytes"},
      {"head -c 4097 /dev/zero >&2", 4096, "sh: standard error exceeds 4096 bytes"},
      // Endless output: only the limit ends it before the context's minute is up.
      {"yes", 1 << 20, "sh: standard output exceeds 1048576 bytes"},
      {"head -c 5000 /dev/zero; exec sleep 100", 4096, "sh: standard output exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<RunResult> result =
        run(Context::withTimeout(Context::background(), 60s), sh(c.script), {}, c.limit);
    if (*c.err == '\0') {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(result->out.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.err);
    ASSERT_NE(result.error().as<OutputLimitError>(), nullptr);
    EXPECT_EQ(result.error().as<OutputLimitError>()->limit(), c.limit);
  }
  // The killed children were reaped.
  EXPECT_TRUE(reapedAlready(-1));
}

// The fds of the child other than 0, 1 and 2, as ls lists them, leaving out the one ls
// opened to read the directory.
std::set<std::string> extraFdsOfChild() {
  SpawnOptions options;
  // /proc/self is resolved by ls itself, so the listing shows the descriptors of the child.
  options.argv = {"ls", "-l", "/proc/self/fd"};
  options.stdinSpec = StdioSpec::devNull();
  RunResult result = runOk(options);
  std::set<std::string> extra;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line ending in "5 -> pipe:[9]" gives the target "pipe:[9]" and, from the word between the
    // last space and the arrow, the descriptor "5". Lines without an arrow, such as the total, are
    // skipped.
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd")
      continue;
    extra.insert(fd + " -> " + target);
  }
  return extra;
}

TEST(Child, NoDescriptorLeaksIntoChildrenEvenWhenSpawningConcurrently) {
  // A descriptor someone opened without O_CLOEXEC, and pipes of another live child.
  int leaky[2];
  // Plain pipe leaves close-on-exec unset, so these two descriptors would pass into every child
  // unless the spawn itself closes them.
  ASSERT_EQ(::pipe(leaky), 0);
  UniqueFd leakyRead(leaky[0]), leakyWrite(leaky[1]);
  SpawnOptions catOptions;
  catOptions.argv = {"cat"};
  catOptions.stdinSpec = StdioSpec::pipe();
  catOptions.stdoutSpec = StdioSpec::pipe();
  Result<Child> other = Child::spawn(catOptions);
  ASSERT_TRUE(other.ok()) << other.error().text();

  std::vector<std::thread> threads;
  // Each thread writes only to its own set and the sets are read after the joins, so no lock is
  // needed.
  std::vector<std::set<std::string>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        for (const std::string& fd : extraFdsOfChild()) seen[t].insert(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The first element is read only if the check fails, and then the set is not empty.
  for (const auto& fds : seen) EXPECT_TRUE(fds.empty()) << *fds.begin();
}

TEST(ExecutablePath, IsThisTestProgram) {
  std::string path = executablePath();
  EXPECT_EQ(path.front(), '/');
  // Tied to the name of the test binary, so renaming that target means changing this text too.
  EXPECT_EQ(std::filesystem::path(path).filename(), "unit_base");
}

}  // namespace
}  // namespace travik::base
