/*
 * Runs real child processes through `Manager` and checks what becomes of them, by way of the task
 * list, the log files and the process table. Starting and stopping return before a process has
 * ended, so the tests poll with `waitUntil` for exits and output and read state directly only
 * where it must hold at once. Shell scripts stand in for awkward tasks: ones with children, ones
 * that ignore SIGTERM, ones that print their environment. The last test covers `BuildTaskEnv`,
 * which needs no manager but does read the environment of the test program.
 */
#include "process/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "process/env.h"
#include "process_test_util.h"

namespace travik::process {
namespace {

using namespace std::chrono_literals;
using testutil::processGone;
using testutil::readAll;
using testutil::waitUntil;

devcontainer::Task task(std::string name, std::vector<std::string> args) {
  return devcontainer::Task{std::move(name), std::move(args), false};
}

devcontainer::Task shell(std::string name, std::string script) {
  // The process the manager knows is the shell; whatever the script starts is a descendant of it,
  // which is what the tests of groups rely on.
  return task(std::move(name), {"sh", "-c", std::move(script)});
}

// Holds PATH alone, so that programs such as `sh` and `sleep` can be found and nothing else of the
// test's environment gets in.
std::vector<std::string> plainEnv() { return {"PATH=" + base::getenvString("PATH")}; }

class ManagerTest : public testutil::HomeTest {
 protected:
  // Gives a copy out of one snapshot of the list, so a later look at the state needs a new call.
  std::optional<TaskInfo> info(const Manager& m, const std::string& name) {
    for (const TaskInfo& t : m.List()) {
      if (t.Name == name) return t;
    }
    return std::nullopt;
  }
  std::string state(const Manager& m, const std::string& name) {
    auto t = info(m, name);
    // The placeholder lets a polling condition simply compare unequal while there is no entry.
    return t ? t->State : "<unknown>";
  }
  std::string logOf(const std::string& name) { return readAll(taskLogFile(logDir(), name)); }
};

TEST_F(ManagerTest, StopEndsTheWholeGroupAndStaysStopped) {
  Manager m;
  EXPECT_TRUE(m.List().empty());
  // The shell's child writes its pid, so the test can see it die with the shell.
  ASSERT_TRUE(m.StartTask(shell("web", "sleep 60 & echo child=$!; wait"), plainEnv()).ok());
  auto web = info(m, "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->State, kRunning);
  EXPECT_GT(web->PID, 0);
  EXPECT_EQ(web->PGID, web->PID) << "a group of its own";
  std::string log;
  // Waits for the newline, not just for some text, so that the pid is not read half written. The
  // assignment inside the condition keeps the text for the lines below.
  ASSERT_TRUE(waitUntil([&] { return (log = logOf("web")).find('\n') != std::string::npos; })) << log;
  // From `child=1234` and a newline this takes the part after `=`; `stoi` stops at the newline.
  const pid_t child = std::stoi(log.substr(log.find('=') + 1));
  EXPECT_EQ(::getpgid(child), web->PGID);

  ASSERT_TRUE(m.StopTask("web").ok());
  EXPECT_EQ(state(m, "web"), kStopped) << "at once, before the process ends";
  // Both have to go: a signal sent to the shell alone would leave the `sleep` running.
  EXPECT_TRUE(waitUntil([&] { return processGone(child) && processGone(static_cast<pid_t>(web->PID)); }));
  // The exit that follows the stop does not turn it into exited.
  std::this_thread::sleep_for(50ms);
  // The pause above gives the manager time to notice the exit, which must not overwrite the state
  // set by the stop.
  EXPECT_EQ(state(m, "web"), kStopped);
  auto again = m.StopTask("web");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "task \"web\" is not running (state: stopped)");
}

TEST_F(ManagerTest, LogAppendsAcrossRunsWithPrivateModes) {
  Manager m;
  ASSERT_TRUE(m.StartTask(shell("once", "echo out; echo err >&2"), plainEnv()).ok());
  // The name is free for a new start only once the first run has ended; until then a start is
  // refused as already running.
  ASSERT_TRUE(waitUntil([&] { return state(m, "once") == kExited; }));
  auto second = m.StartTask(shell("once", "echo again"), plainEnv());
  ASSERT_TRUE(second.ok()) << second.error().text() << ": an exited entry is replaced";
  ASSERT_TRUE(waitUntil([&] { return state(m, "once") == kExited; }));
  // Both output streams share one file, and the second run adds to it. The log is read without
  // polling, so the test relies on a task showing as exited only after its output has been
  // written.
  EXPECT_EQ(logOf("once"), "out\nerr\nagain\n");

  struct stat st {};
  ASSERT_EQ(::stat(logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(taskLogFile(logDir(), "once").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ManagerTest, TaskNamesCannotPlaceTheLogOutsideTheLogDirectory) {
  Manager m;
  ASSERT_TRUE(m.StartTask(shell("../../escape", "echo a"), plainEnv()).ok());
  ASSERT_TRUE(m.StartTask(shell("100%/x", "echo b"), plainEnv()).ok());
  ASSERT_TRUE(
      waitUntil([&] { return state(m, "../../escape") == kExited && state(m, "100%/x") == kExited; }));
  // Each `/` becomes `%2F` while dots stay, which leaves a single file name with no directory
  // steps in it. The percent sign is escaped too, as `%25`, so that a name already containing
  // `%2F` cannot end up on the same file as one containing a slash.
  EXPECT_EQ(readAll(logDir() + "/..%2F..%2Fescape.log"), "a\n");
  EXPECT_EQ(readAll(logDir() + "/100%25%2Fx.log"), "b\n");
  struct stat st {};
  EXPECT_NE(::stat((home_->path() + "/escape.log").c_str(), &st), 0);
}

TEST_F(ManagerTest, TaskGetsExactlyTheGivenEnvironmentAndNoInput) {
  Manager m;
  // `${HOME-unset}` prints `unset` only if HOME is missing from the environment. `cat` returns at
  // once when its input is empty; if it were left waiting on an open input, `eof` would never be
  // printed and the wait below would fail.
  ASSERT_TRUE(m.StartTask(shell("env", "echo \"$ONLY_HERE|${HOME-unset}\"; cat; echo eof"),
                          {"PATH=" + base::getenvString("PATH"), "ONLY_HERE=yes"})
                  .ok());
  ASSERT_TRUE(waitUntil([&] { return state(m, "env") == kExited; }));
  EXPECT_EQ(logOf("env"), "yes|unset\neof\n");
}

TEST_F(ManagerTest, Refusals) {
  Manager m;
  ASSERT_TRUE(m.StartTask(task("sleeper", {"sleep", "60"}), plainEnv()).ok());
  ASSERT_TRUE(m.StartTask(task("quick", {"true"}), plainEnv()).ok());
  ASSERT_TRUE(waitUntil([&] { return state(m, "quick") == kExited; }));
  // Remembered so that the end of the test can tell the original process from a replacement.
  const pid_t sleeper = static_cast<pid_t>(info(m, "sleeper")->PID);

  struct Case {
    std::string what;
    // Stored as a function so that each call runs inside the loop, under the trace naming its
    // case, and not while the table is built.
    std::function<base::Status()> call;
    std::string want;
  };
  const Case cases[] = {
      {"start while running",
       [&] {
         return m.StartTask(task("sleeper", {"sleep", "1"}), plainEnv());
       },
       "task \"sleeper\" is already running"},
      {"empty argument vector", [&] { return m.StartTask(task("empty", {}), plainEnv()); },
       "task \"empty\" has no command"},
      {"missing program", [&] { return m.StartTask(task("ghost", {"/nonexistent/prog"}), plainEnv()); },
       "failed to start task \"ghost\": fork/exec /nonexistent/prog: no such file or directory"},
      {"stop unknown", [&] { return m.StopTask("nobody"); }, "task \"nobody\" not found"},
      {"stop exited", [&] { return m.StopTask("quick"); }, "task \"quick\" is not running (state: exited)"},
      {"restart unknown", [&] { return m.RestartTask("nobody"); }, "task \"nobody\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
  // Failed starts leave no entry (the log file of the missing program exists, empty),
  // and the refused second start left the running one alone.
  EXPECT_FALSE(info(m, "ghost"));
  EXPECT_FALSE(info(m, "empty"));
  EXPECT_EQ(logOf("ghost"), "");
  EXPECT_EQ(info(m, "sleeper")->PID, sleeper);
  EXPECT_EQ(state(m, "sleeper"), kRunning);
  // A failed start must not leave a definition behind either, or a later restart could find it.
  EXPECT_FALSE(m.GetTaskDefAndEnv("ghost"));
  auto def = m.GetTaskDefAndEnv("sleeper");
  ASSERT_TRUE(def);
  // Still 60: the refused start asked for `sleep 1`, and its arguments must not replace those of
  // the running task.
  EXPECT_EQ(def->task.Args, (std::vector<std::string>{"sleep", "60"}));
  EXPECT_EQ(def->env, plainEnv());
}

// Started together, every task gets the result a StartTask of its own would give, in
// the order given: a name repeated in the batch is refused once the first one runs.
TEST_F(ManagerTest, StartTasksGivesEachTaskItsOwnResult) {
  Manager m;
  // Good and bad entries are mixed so that a failure in the middle has to leave the later ones
  // unaffected: `b` comes after two failures and still runs.
  const std::vector<devcontainer::Task> batch = {
      task("a", {"sleep", "60"}), task("ghost", {"/nonexistent/prog"}),
      task("empty", {}),          shell("b", "echo b-ran"),
      task("a", {"sleep", "1"}),
  };
  const std::vector<std::string> want = {
      "",
      "failed to start task \"ghost\": fork/exec /nonexistent/prog: no such file or directory",
      "task \"empty\" has no command",
      "",
      "task \"a\" is already running",
  };
  const std::vector<base::Status> got = m.StartTasks(batch, plainEnv());
  ASSERT_EQ(got.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    // Success is mapped to the empty string, so one table can hold both outcomes.
    EXPECT_EQ(got[i].ok() ? "" : got[i].error().text(), want[i]);
  }
  std::vector<std::string> names;
  for (const TaskInfo& t : m.List()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state(m, "a"), kRunning);
  // The first `a` in the batch wins; the refused repeat asked for `sleep 1`.
  EXPECT_EQ(m.GetTaskDefAndEnv("a")->task.Args, (std::vector<std::string>{"sleep", "60"}));
  const auto a = info(m, "a");
  EXPECT_EQ(a->PGID, a->PID);
  ASSERT_TRUE(waitUntil([&] { return state(m, "b") == kExited; }));
  EXPECT_EQ(logOf("b"), "b-ran\n");
  // An empty batch gives an empty result, keeping one status per task.
  EXPECT_TRUE(m.StartTasks({}, plainEnv()).empty());
}

ManagerOptions withGrace(std::chrono::milliseconds grace) {
  ManagerOptions options;
  // The time a restart gives the old process to end on SIGTERM before it is killed.
  options.restartGrace = grace;
  return options;
}

TEST_F(ManagerTest, RestartKillsAProcessThatIgnoresSigtermAfterTheGrace) {
  Manager m(withGrace(300ms));
  ASSERT_TRUE(
      m.StartTask(shell("stubborn", "trap '' TERM; echo up; while :; do sleep 0.05; done"), plainEnv()).ok());
  // The script prints `up` after setting the trap. Without this wait SIGTERM could arrive first
  // and end the shell, and the grace period would not be tested.
  ASSERT_TRUE(waitUntil([&] { return logOf("stubborn") == "up\n"; })) << "the trap is set";
  const pid_t old = static_cast<pid_t>(info(m, "stubborn")->PID);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.RestartTask("stubborn").ok());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the process was given its full grace; the upper one shows that the
  // kill follows soon after it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  auto now = info(m, "stubborn");
  ASSERT_TRUE(now);
  EXPECT_NE(now->PID, old);
  EXPECT_EQ(now->State, kRunning);
  EXPECT_TRUE(processGone(old)) << "never two copies side by side";
  std::this_thread::sleep_for(50ms);
  // The exit of the old process may be noticed after the new one has started under the same name,
  // so the state is checked again after a short pause.
  EXPECT_EQ(state(m, "stubborn"), kRunning) << "the old watcher leaves the new entry alone";
}

TEST_F(ManagerTest, RestartOfRunningAndExitedTasks) {
  // The grace is twice the 5 s limit checked below, so a restart that slept through all of it
  // could not pass.
  Manager m(withGrace(10s));
  ASSERT_TRUE(m.StartTask(task("polite", {"sleep", "60"}), plainEnv()).ok());
  ASSERT_TRUE(m.StartTask(task("done", {"true"}), plainEnv()).ok());
  ASSERT_TRUE(waitUntil([&] { return state(m, "done") == kExited; }));
  const auto politePid = info(m, "polite")->PID;
  const auto donePid = info(m, "done")->PID;

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.RestartTask("polite").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
      << "a process that ends on SIGTERM is not waited out";
  EXPECT_NE(info(m, "polite")->PID, politePid);
  // Checked without polling: the old process has to be gone by the time the restart returns.
  EXPECT_TRUE(processGone(static_cast<pid_t>(politePid)));

  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.RestartTask("done").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "an exited task starts at once";
  EXPECT_NE(info(m, "done")->PID, donePid);
  // A restart replaces the entry of its task and does not add another.
  EXPECT_EQ(m.List().size(), 2u);
}

TEST_F(ManagerTest, StopAllAndWaitStoppedFindTheSurvivors) {
  Manager m;
  ASSERT_TRUE(
      m.StartTask(shell("stubborn", "trap '' TERM; echo up; while :; do sleep 0.05; done"), plainEnv()).ok());
  ASSERT_TRUE(m.StartTask(task("polite", {"sleep", "60"}), plainEnv()).ok());
  ASSERT_TRUE(m.StartTask(task("finished", {"true"}), plainEnv()).ok());
  // Both conditions are needed before `StopAll`: the trap must be set, and `finished` must have
  // ended by itself, or it would be marked as stopped.
  ASSERT_TRUE(waitUntil([&] { return logOf("stubborn") == "up\n" && state(m, "finished") == kExited; }));

  m.StopAll();
  // The state records the request and not the outcome: this process ignores SIGTERM and is still
  // running while it shows as stopped.
  EXPECT_EQ(state(m, "stubborn"), kStopped);
  EXPECT_EQ(state(m, "polite"), kStopped);
  EXPECT_EQ(state(m, "finished"), kExited);
  // Takes a point in time, not a duration, and returns the tasks whose processes are still alive
  // then. `polite` ends on SIGTERM well within the 300 ms, which leaves one.
  std::vector<TaskInfo> alive = m.WaitStopped(std::chrono::steady_clock::now() + 300ms);
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].Name, "stubborn");
  const pid_t stubborn = static_cast<pid_t>(alive[0].PID);
  m.KillRemaining();
  // The kill is only sent by the call above; this waits for the processes to be gone, with 5 s as
  // the limit and not the expected time.
  EXPECT_TRUE(m.WaitStopped(std::chrono::steady_clock::now() + 5s).empty());
  EXPECT_TRUE(processGone(stubborn));
}

TEST_F(ManagerTest, DestructionKillsWhatStillRuns) {
  // Declared outside the block so that it can still be checked after the manager is destroyed.
  pid_t pid = 0;
  {
    Manager m;
    ASSERT_TRUE(
        m.StartTask(shell("stubborn", "trap '' TERM; while :; do sleep 0.05; done"), plainEnv()).ok());
    pid = static_cast<pid_t>(m.List()[0].PID);
  }
  // No polling here: the destructor must not return while the process is still there. Whether the
  // trap was already set does not matter, as the process has to be gone in both cases.
  EXPECT_TRUE(processGone(pid));
}

// Names are any JSON string: a NUL byte (which would end the path) and "/" are escaped,
// so every name has a log file of its own inside the log folder.
TEST_F(ManagerTest, OddNamesKeepTheirLogsApart) {
  Manager m;
  // The explicit lengths keep the NUL byte, at which a plain literal would be cut: `web.log`, NUL
  // and `x` make 9 bytes. Unescaped, the path for that name would end at the NUL and be `web.log`,
  // the log of the task `web`.
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"web", "web.log"},
      {std::string("web.log\0x", 9), "web.log%00x.log"},
      {std::string("travik.log\0", 11), "travik.log%00.log"},
      {"../up", "..%2Fup.log"},
  };
  for (const auto& [name, file] : tasks) {
    // Each task prints the name of its own file, and all are started before any log is read, so
    // two tasks sharing a file would show up as extra or wrong lines.
    ASSERT_TRUE(m.StartTask(shell(name, "echo " + file), plainEnv()).ok());
  }
  for (const auto& [name, file] : tasks) {
    SCOPED_TRACE(file);
    EXPECT_EQ(taskLogFile(logDir(), name), logDir() + "/" + file);
    EXPECT_TRUE(waitUntil([&] { return readAll(logDir() + "/" + file) == file + "\n"; }))
        << readAll(logDir() + "/" + file);
  }
  struct stat st {};
  EXPECT_NE(::stat((logDir() + "/travik.log").c_str(), &st), 0) << "the setup log is not touched";
}

// The variables are set in the test program itself and stay set for whatever runs later in the
// same process.
TEST(BuildTaskEnv, OverridesReplaceInheritedEntries) {
  ::setenv("TRAVIK_PROJECT_PATH", "/inherited", 1);
  ::setenv("TRAVIK_PORT_3000", "https://old", 1);
  ::setenv("TRAVIK_PORT_5432", "https://kept", 1);
  ::setenv("TRAVIK_PORT_30000", "https://unrelated", 1);
  struct Case {
    std::string path;
    std::map<int64_t, std::string> ports;
    std::vector<std::string> want;  // the TRAVIK_ entries, in order
  };
  // With no path and no ports all inherited entries stay. In the second case the path and port
  // 3000 replace theirs, while the empty URL for 5432 leaves the inherited one in place.
  // `TRAVIK_PORT_30000` begins with `TRAVIK_PORT_3000`, so it would be lost if names were compared
  // without their end.
  const Case cases[] = {
      {"",
       {},
       {"TRAVIK_PROJECT_PATH=/inherited", "TRAVIK_PORT_3000=https://old", "TRAVIK_PORT_5432=https://kept",
        "TRAVIK_PORT_30000=https://unrelated"}},
      {"/work/p",
       {{3000, "https://3000.preview"}, {5432, ""}},
       {"TRAVIK_PORT_5432=https://kept", "TRAVIK_PORT_30000=https://unrelated", "TRAVIK_PROJECT_PATH=/work/p",
        "TRAVIK_PORT_3000=https://3000.preview"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> got;
    size_t others = 0;
    for (const std::string& e : BuildTaskEnv(c.path, c.ports)) {
      if (e.rfind("TRAVIK_", 0) == 0) {
        got.push_back(e);
      } else {
        ++others;
      }
    }
    // The inherited order of environ decides the first entries; compare as sets there.
    std::vector<std::string> sortedGot = got, sortedWant = c.want;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(sortedGot, sortedWant);
    if (!c.path.empty()) {
      // Checked only with overrides present, since otherwise the last entry depends on the order
      // of the inherited environment.
      EXPECT_EQ(got.back(), c.want.back()) << "overrides come last";
    }
    EXPECT_GT(others, 0u) << "the rest of the environment is kept";
  }
}

}  // namespace
}  // namespace travik::process
