/*
 * Exercises pseudo-terminals end to end, with real child processes where a test needs one. A pair
 * is created, a command is spawned on the slave side, and the test then plays the user at the
 * master: it types, resizes or closes, and reads back what the terminal shows. Tests with a
 * running child synchronise on text it prints, on hang-up or on its pidfd, and the final check is
 * often the wait status. The spawn helper has the parent's slave closed, because hang-up is seen
 * at the master only when no process holds the slave.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "base/oserror.h"
#include "base/process.h"

namespace travik::base {
namespace {

using namespace std::chrono_literals;

// Reads the master until `marker` appears or the terminal hangs up; gives up after 20 s
// so that a broken child fails the test instead of hanging it.
std::string readUntil(Pty& pty, const std::string& marker) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  // An empty marker means "read to hang-up". It needs its own test because find("") succeeds at
  // position 0 and would end the loop before the first read.
  while (marker.empty() || out.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no " << marker << " in " << out;
      break;
    }
    pollfd p{pty.masterFd(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up. Hang-up wakes the poll too, since POLLHUP is reported without being asked for.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    Result<std::size_t> n = pty.read(buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().text();
      break;
    }
    if (*n == 0) break;  // hung up
    out.append(buf, *n);
  }
  // May hold text past the marker if it arrived in the same read; a later call will not see that
  // text again.
  return out;
}

// On failure the test is marked failed but goes on with a default-constructed Pty.
Pty makePty(unsigned short rows = 24, unsigned short cols = 80) {
  Result<Pty> pty = Pty::create(rows, cols);
  EXPECT_TRUE(pty.ok()) << pty.error().text();
  return pty.ok() ? std::move(pty).value() : Pty();
}

Child spawnOn(Pty& pty, std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb", "PS1=$ "};
  options.pty = &pty;
  // With the slave left open here, a read to hang-up would run into its deadline even after the
  // child has exited.
  options.closePtySlave = true;
  Result<Child> child = Child::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().text();
  return std::move(child).value();
}

// Fields 7 and 8 of /proc/<pid>/stat: the controlling terminal's device number and the
// terminal's foreground process group.
std::pair<dev_t, pid_t> terminalOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses, so
  // parsing starts after the last one. For "42 (sh) S 1 42 42 34817 42", skipping ") " leaves "S"
  // as the first field, 34817 as the terminal and the final 42 as its foreground group.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
  fields >> state >> ppid >> pgrp >> session >> ttyNr >> tpgid;
  return {static_cast<dev_t>(ttyNr), static_cast<pid_t>(tpgid)};
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Pty, CreatesAClosedOnExecPairOfTheAskedSize) {
  Pty pty = makePty(33, 120);
  ASSERT_GE(pty.masterFd(), 0);
  ASSERT_GE(pty.slaveFd(), 0);
  EXPECT_TRUE(cloexec(pty.masterFd()));
  EXPECT_TRUE(cloexec(pty.slaveFd()));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(pty.slavePath().rfind("/dev/pts/", 0), 0u) << pty.slavePath();
  EXPECT_TRUE(::isatty(pty.slaveFd()));
  EXPECT_EQ(*pty.size(), (WindowSize{33, 120}));
  EXPECT_EQ(*windowSize(pty.slaveFd()), (WindowSize{33, 120}));

  Result<Pty> empty = Pty::create(0, 80);
  ASSERT_FALSE(empty.ok());
  // The text gives rows before columns: 0 rows by 80 columns, not a hexadecimal number.
  EXPECT_EQ(empty.error().text(), "pty: invalid window size 0x80");

  SpawnOptions options;
  options.argv = {"true"};
  options.pty = &pty;
  pty.closeSlave();
  Result<Child> child = Child::spawn(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().text(), "exec: the terminal's slave is closed");
}

TEST(Pty, AnInteractiveShellGetsATerminalWithJobControlAndSeesResizes) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  Pty pty = makePty(24, 80);
  const std::string slave = pty.slavePath();
  Child shell = spawnOn(pty, {"/bin/bash", "--norc", "--noprofile", "-i"});
  EXPECT_FALSE(pty.slaveFd() >= 0) << "the parent's slave stays open";
  // The shell must lead its own session, as only a session leader can acquire a controlling
  // terminal.
  EXPECT_EQ(::getsid(shell.pid()), shell.pid());

  // The echo of a typed line shows the quotes; only the shell's output joins the marker.
  ASSERT_TRUE(pty.write("tty; [ -t 0 ] && echo stdin-is-a\"-tty\"; echo \"fl\"\"ags:$-\"; stty size; "
                        "sleep 0 & wait; echo \"ONE\"\"DONE\"\n")
                  .ok());
  std::string first = readUntil(pty, "ONEDONE");
  // The terminal's output processing turns each "\n" into "\r\n", hence the line ends expected
  // here and below.
  EXPECT_NE(first.find(slave + "\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("stdin-is-a-tty"), std::string::npos) << first;
  EXPECT_NE(first.find("24 80\r\n"), std::string::npos) << first;
  // bash turns monitor mode (m) off, saying "no job control in this shell", when it
  // cannot take the terminal's foreground.
  EXPECT_EQ(first.find("job control"), std::string::npos) << first;
  std::size_t flags = first.find("flags:");
  ASSERT_NE(flags, std::string::npos) << first;
  // Cuts out one line, such as "flags:himBH". The label itself has no "m", so a match can only
  // come from the shell's option letters.
  EXPECT_NE(first.substr(flags, first.find('\r', flags) - flags).find('m'), std::string::npos) << first;

  ASSERT_TRUE(pty.resize(40, 132).ok());
  EXPECT_EQ(*pty.size(), (WindowSize{40, 132}));
  ASSERT_TRUE(pty.write("stty size; echo \"TWO\"\"DONE\"\n").ok());
  std::string second = readUntil(pty, "TWODONE");
  EXPECT_NE(second.find("40 132\r\n"), std::string::npos) << second;

  // The output ends (EIO mapped to 0) once the shell, the last holder of the slave, exits.
  ASSERT_TRUE(pty.write("exit 7\n").ok());
  readUntil(pty, "");
  Result<int> status = shell.wait(Context::withTimeout(Context::background(), 20s));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(describeWaitStatus(*status), "exit status 7");
}

TEST(Pty, ResizeSignalsTheForegroundGroup) {
  Pty pty = makePty();
  // The shell runs a trap only after its current foreground command ends, so the short sleeps keep
  // the reaction to a resize quick.
  Child child = spawnOn(pty, {"sh", "-c",
                              "trap 'stty size; echo \"WIN\"\"CH\"; exit 0' WINCH; echo READY; "
                              "while :; do sleep 0.05; done"});
  // READY is printed after the trap is set. SIGWINCH is ignored by default, so an earlier resize
  // would go unnoticed and the loop would never exit.
  readUntil(pty, "READY");
  ASSERT_TRUE(pty.resize(50, 70).ok());
  std::string out = readUntil(pty, "WINCH");
  EXPECT_NE(out.find("50 70\r\n"), std::string::npos) << out;
  Result<int> status = child.wait(Context::withTimeout(Context::background(), 20s));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, 0);
}

TEST(Pty, TheChildGetsTheSlaveAsItsOnlyDescriptors) {
  // Another pair held by the parent must not leak in either.
  Pty other = makePty();
  Pty pty = makePty();
  Child child = spawnOn(pty, {"ls", "-l", "/proc/self/fd"});
  std::string out = readUntil(pty, "");
  ASSERT_TRUE(child.wait(Context::withTimeout(Context::background(), 20s)).ok());

  std::map<std::string, std::string> fds;  // fd -> target, without ls's directory handle
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 0 -> /dev/pts/3" the descriptor number lies between the last space before the arrow
    // and the arrow.
    const std::size_t space = line.rfind(' ', arrow - 1);
    const std::string target = line.substr(arrow + 4);
    // Listing the directory takes a descriptor of its own, whose target looks like /proc/42/fd.
    // The size check keeps the subtraction from wrapping.
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd")
      continue;
    fds[line.substr(space + 1, arrow - space - 1)] = target;
  }
  const std::map<std::string, std::string> want = {
      {"0", pty.slavePath()}, {"1", pty.slavePath()}, {"2", pty.slavePath()}};
  // Comparing whole maps also fails on an extra descriptor, not just on a missing or wrong one.
  EXPECT_EQ(fds, want) << out;
}

TEST(Pty, PidfdBecomesReadableWhenTheChildExits) {
  Pty pty = makePty();
  struct stat slave;
  ASSERT_EQ(::stat(pty.slavePath().c_str(), &slave), 0);
  // The read keeps the child alive until the test types a line, so "still running" can be checked
  // without a race.
  Child child = spawnOn(pty, {"sh", "-c", "read line; exit 3"});
  // A shell that opens no terminal itself has the slave as its controlling terminal,
  // its own group in the foreground.
  EXPECT_EQ(terminalOf(child.pid()), std::make_pair(slave.st_rdev, child.pid()));
  const int pidfd = child.pidfd();
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(cloexec(pidfd));

  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_FALSE(child.tryWait().has_value());

  // The newline matters: by default the terminal hands input to the reader only as complete lines.
  ASSERT_TRUE(pty.write("go\n").ok());
  // A pidfd turns readable on exit, before the child is reaped, so the status is still there for
  // tryWait to collect.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  std::optional<int> status = child.tryWait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describeWaitStatus(*status), "exit status 3");
}

TEST(Pty, ClosingTheMasterHangsUpTheSession) {
  Pty pty = makePty();
  Child child = spawnOn(pty, {"sh", "-c", "echo READY; while :; do sleep 0.05; done"});
  readUntil(pty, "READY");
  // Closing the master makes the kernel send SIGHUP to the session leader, here the shell, which
  // has no trap for it and dies.
  pty.releaseMaster().reset();
  Result<int> status = child.wait(Context::withTimeout(Context::background(), 20s));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(describeWaitStatus(*status), "signal: hangup");
}

TEST(Pty, NonBlockingMasterReportsWouldBlock) {
  Pty pty = makePty();
  ASSERT_TRUE(pty.setNonBlocking(true).ok());
  char buf[16];
  // Nothing has been written yet and the slave is still open. With the slave closed, the read
  // would report hang-up as 0 instead of EAGAIN.
  Result<std::size_t> n = pty.read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  ASSERT_NE(n.error().as<OsError>(), nullptr);
  EXPECT_EQ(n.error().as<OsError>()->errnum(), EAGAIN);
  // Typed input is echoed by the line discipline while the slave is open.
  ASSERT_TRUE(pty.write("x").ok());
  pollfd p{pty.masterFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  n = pty.read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // The echo comes back at once, without waiting for a newline, so the single character is all
  // there is to read.
  EXPECT_EQ(std::string(buf, *n), "x");
}

}  // namespace
}  // namespace travik::base
