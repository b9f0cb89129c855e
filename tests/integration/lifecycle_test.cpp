// launch and setup as the platform runs them: the built binary in a temporary project,
// HOME in a temporary directory, ports opened through the stand-in platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "sandbox_test.h"
#include "setupstate/state.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class Lifecycle : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    project_ = tmp_->path() + "/project";
    fs::create_directories(project_);
  }

  // Calling this again replaces the earlier configuration, because an ofstream truncates by
  // default. The temporary stream is closed at the end of the statement, so the file is complete
  // before a command reads it.
  void devcontainer(const std::string& json) const {
    std::ofstream(project_ + "/.devcontainer.json") << json;
  }

  // A sandbox with the Self-API configured against the stand-in.
  Env configured() const {
    Env e = env(platform_.url());
    e.set("TRAVIK_PROJECT_PATH", project_);
    return e;
  }
  // A sandbox without any Self-API configuration.
  Env bare() const {
    // HOME must point into tmp_, since setup writes below $HOME/.travik and the helpers further
    // down look for its files there.
    Env e;
    e.set("HOME", tmp_->path()).set("TMPDIR", tmp_->path()).set("TRAVIK_PROJECT_PATH", project_);
    return e;
  }

  // The working directory is the project, so a relative "touch marker" in a task lands where
  // exists() looks.
  CommandResult travik(const std::vector<std::string>& args, const Env& e) const {
    return runTravik(args, e, project_);
  }

  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // comparison and not as an exception.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string logFile() const { return tmp_->path() + "/.travik/logs/travik.log"; }
  std::string stateFile() const { return tmp_->path() + "/.travik/state/post-create.json"; }
  // A helper that returns a value cannot use ASSERT, which needs a void function. A record that
  // does not decode is therefore reported as a failure, and the caller goes on with a default
  // State.
  setupstate::State state() const {
    auto s = setupstate::decode(read(stateFile()));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : setupstate::State{};
  }
  bool exists(const std::string& relative) const { return fs::exists(project_ + "/" + relative); }

  StandinPlatform platform_;
  std::string project_;
};

TEST_F(Lifecycle, LaunchStopsAtTheFirstFailingUpdateTask) {
  struct Case {
    const char* name;
    std::string update;
    std::string wantOut;
    std::string wantErr;
  };
  // String commands are expected wrapped in "sh -c", arrays as they stand. The NUL case needs the
  // s suffix: without it the std::string would end at the embedded \0 and lose the rest of the
  // expected line.
  const Case cases[] = {
      {"non-zero exit",
       R"({"first":"echo one","second":["sh","-c","echo two; exit 3"],"third":"touch third-ran"})",
       "travik launch: running task \"first\": [sh -c echo one]\none\n"
       "travik launch: running task \"second\": [sh -c echo two; exit 3]\ntwo\n",
       "error: launch task \"second\" failed: exit status 3\n"},
      {"empty argument vector", R"({"empty":[],"third":"touch third-ran"})",
       "travik launch: running task \"empty\": []\n",
       "error: launch task \"empty\" failed: task \"empty\" has no command\n"},
      {"argument with a NUL byte, which exec would cut short",
       R"({"nul":["sh","-c","touch cut\u0000; touch third-ran"]})",
       "travik launch: running task \"nul\": [sh -c touch cut\0; touch third-ran]\n"s,
       "error: launch task \"nul\" failed: invalid argument \"touch cut\\x00; touch third-ran\": contains a "
       "NUL "
       "byte\n"},
      {"killed by a signal", R"({"victim":["sh","-c","kill -9 $$"],"third":"touch third-ran"})",
       "travik launch: running task \"victim\": [sh -c kill -9 $$]\n",
       "error: launch task \"victim\" failed: signal: killed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.reset();
    // The update value is spliced in as raw JSON, so each case must supply a complete JSON value,
    // quotes included. Port 3000 is there only to show that a failed task keeps launch from
    // reaching the ports.
    devcontainer(R"({"updateContentCommand":)" + c.update + R"(,"forwardPorts":[3000]})");
    CommandResult r = travik({"launch"}, configured());
    EXPECT_EQ(r.exitCode, 1);
    // Launch's own lines and the tasks' output share stdout, so the exact match also fixes their
    // order: "one" must come after the line that announces its task.
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
    // The marker is not removed between cases, so one that appears in an early case fails the
    // later ones as well.
    EXPECT_FALSE(exists("third-ran"));
    EXPECT_EQ(platform_.log().size(), 0u) << "a port was opened";
  }
}

TEST_F(Lifecycle, LaunchResumeOnlyOpensThePortsPublicly) {
  // The entry "db:5432" carries a host. Only its port number is used, so it is opened as 5432, in
  // its place between 3000 and 8080.
  devcontainer(R"({"updateContentCommand":"touch update-ran","forwardPorts":[3000,"db:5432",8080]})");
  CommandResult r = travik({"launch", "--resume"}, configured());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "travik launch: resuming \u2014 skipping updateContentCommand\n"
            "travik launch: opened port 3000 publicly\n"
            "travik launch: opened port 5432 publicly\n"
            "travik launch: opened port 8080 publicly\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists("update-ran"));
  auto log = platform_.log();
  // This has to be an ASSERT, because the loop below indexes three entries.
  ASSERT_EQ(log.size(), 3u);
  const char* paths[] = {"/sandbox-self/ports/3000/preview-url", "/sandbox-self/ports/5432/preview-url",
                         "/sandbox-self/ports/8080/preview-url"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& req = log[i].as_object();
    EXPECT_EQ(req.at("method").as_string(), "POST");
    EXPECT_EQ(req.at("path").as_string(), paths[i]);
    // The body is compared as text, so extra spaces or another field would fail here even if the
    // JSON meant the same.
    EXPECT_EQ(req.at("body").as_string(), R"({"public":true})");
  }
}

TEST_F(Lifecycle, LaunchRunsUpdateTasksThenOpensPorts) {
  devcontainer(
      R"({"updateContentCommand":["sh","-c","echo updating; touch update-ran"],"forwardPorts":[3000]})");
  CommandResult r = travik({"launch"}, configured());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A command given as an array is one task under a default name, unlike an object, whose keys
  // name the tasks. The port line comes last, which shows that the task had ended before the port
  // was opened.
  EXPECT_EQ(
      r.out,
      "travik launch: running task \"update-content-default\": [sh -c echo updating; touch update-ran]\n"
      "updating\n"
      "travik launch: opened port 3000 publicly\n");
  EXPECT_TRUE(exists("update-ran"));
  EXPECT_EQ(platform_.log().size(), 1u);
}

TEST_F(Lifecycle, LaunchWithoutSelfAPIConfigurationSkipsOnlyThePorts) {
  struct Case {
    const char* name;
    std::string document;
    Env env;
    bool resume;
    std::string wantOut;
    std::string wantErr;
  };
  Env malformed = bare();
  malformed.set("TRAVIK_API_URL", platform_.url())
      .set("TRAVIK_SANDBOX_ID", "sb")
      .set("TRAVIK_SANDBOX_TOKEN", "bad");
  const std::string nothing = "travik launch: no updateContentCommand defined, nothing to run\n";
  // This goes to stderr and is expected only when there are ports to open: the case with an empty
  // forwardPorts list wants no error text at all.
  const std::string skipping = "travik launch: skipping forwardPorts (no API client configured)\n";
  const Case cases[] = {
      {"ports", R"({"updateContentCommand":"echo hi","forwardPorts":[3000]})", bare(), false,
       "travik launch: running task \"update-content-default\": [sh -c echo hi]\nhi\n", skipping},
      {"malformed configuration counts as none", R"({"forwardPorts":[3000]})", malformed, false, nothing,
       skipping},
      {"no ports", R"({"forwardPorts":[]})", bare(), false, nothing, ""},
      {"no devcontainer file", "", bare(), false, nothing, ""},
      {"resume", R"({"forwardPorts":[1]})", bare(), true,
       "travik launch: resuming \u2014 skipping updateContentCommand\n", skipping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty document stands for no file, so the one from the previous case has to go first. In
    // the first case there is nothing to remove, which fs::remove reports by returning false, not
    // by throwing.
    fs::remove(project_ + "/.devcontainer.json");
    if (!c.document.empty()) devcontainer(c.document);
    std::vector<std::string> args{"launch"};
    if (c.resume) args.push_back("--resume");
    CommandResult r = travik(args, c.env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
  }
  EXPECT_EQ(platform_.log().size(), 0u);
}

TEST_F(Lifecycle, LaunchReportsAFailedPortAndGoesOn) {
  // The rule matches port 3000 alone; port 8080 gets the platform's normal answer.
  platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/ports/3000/preview-url",
      "responses":[{"status":409,"json":{"message":"port is taken","type":"conflict"}}]}]})");
  devcontainer(R"({"forwardPorts":[3000,8080]})");
  CommandResult r = travik({"launch", "--resume"}, configured());
  // A port that cannot be opened is reported on stderr but leaves the exit code at 0, whereas a
  // failed update task ends launch with 1.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "travik launch: resuming \u2014 skipping updateContentCommand\n"
            "travik launch: opened port 8080 publicly\n");
  EXPECT_EQ(r.err, "travik launch: forwardPorts: port 3000: api error (409): [conflict] port is taken\n");
  // One request for 3000 and one for 8080: the 409 is not tried again.
  EXPECT_EQ(platform_.log().size(), 2u);
}

TEST_F(Lifecycle, ConfigurationErrorsEndBothCommands) {
  // Both values are invalid, but the error names updateContentCommand for both commands. Setup,
  // which does not run that command, still rejects the whole configuration because of it.
  devcontainer(R"({"postCreateCommand":{"web":5},"updateContentCommand":true})");
  CommandResult launch = travik({"launch"}, configured());
  EXPECT_EQ(launch.exitCode, 1);
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(
      launch.err,
      "error: travik launch: failed to load devcontainer config: updateContentCommand: unexpected lifecycle "
      "command format (must be string, array, or object)\n");

  CommandResult setup = travik({"setup"}, bare());
  EXPECT_EQ(setup.exitCode, 1);
  EXPECT_EQ(
      setup.err,
      "error: travik setup: failed to load devcontainer config: updateContentCommand: unexpected lifecycle "
      "command format (must be string, array, or object)\n");
  EXPECT_FALSE(fs::exists(stateFile())) << "no run started";
}

TEST_F(Lifecycle, SetupRunsEveryTaskLogsThemAndRecordsTheFailures) {
  // Unlike launch, setup goes on after a failure. Here a exits with 1, b succeeds, c exits with 2
  // and d has no command, which gives three failures, listed in task order.
  devcontainer(R"({"postCreateCommand":{
      "a":"echo a-out; exit 1",
      "b":["sh","-c","cat \"$HOME/.travik/state/post-create.json\""],
      "c":"echo c-err >&2; exit 2",
      "d":[]}})");
  const std::string wantErr =
      "error: travik setup: 3 task(s) failed: setup task \"a\" failed: exit status 1\n"
      "setup task \"c\" failed: exit status 2\n"
      "setup task \"d\" failed: task \"d\" has no command\n";
  CommandResult r = travik({"setup"}, bare());
  EXPECT_EQ(r.exitCode, 1);
  // The tasks' output goes to the log file, so nothing of it may show up on stdout.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, wantErr);

  const setupstate::State final = state();
  EXPECT_EQ(final.Status, setupstate::StatusFailed);
  EXPECT_EQ(final.FailedTasks, (std::vector<std::string>{"a", "c", "d"}));
  ASSERT_TRUE(final.CompletedAt.has_value());
  // Whole seconds are compared with "less or equal" because a short run can start and end within
  // the same second.
  EXPECT_LE(final.StartedAt.seconds, final.CompletedAt->seconds);

  // Task b printed the record as it stood while the tasks ran.
  const std::string running =
      "{\n  \"status\": \"running\",\n  \"startedAt\": \"" + base::formatRFC3339(final.StartedAt) + "\"\n}\n";
  // The record printed by b is built from the final StartedAt, so this also checks that the start
  // time stays the same from the running record to the last one, and that a running record has no
  // completion time or failed tasks.
  const std::string wantLog =
      "travik setup: running task \"a\": [sh -c echo a-out; exit 1]\n"
      "a-out\n"
      "travik setup: task \"a\" failed, continuing: exit status 1\n"
      "travik setup: running task \"b\": [sh -c cat \"$HOME/.travik/state/post-create.json\"]\n" +
      running +
      "travik setup: running task \"c\": [sh -c echo c-err >&2; exit 2]\n"
      "c-err\n"
      "travik setup: task \"c\" failed, continuing: exit status 2\n"
      "travik setup: running task \"d\": []\n"
      "travik setup: task \"d\" failed, continuing: task \"d\" has no command\n";
  EXPECT_EQ(read(logFile()), wantLog);
  struct stat st;
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_->path() + "/.travik/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run appends to the log and starts a new record.
  devcontainer(R"({"postCreateCommand":"echo again"})");
  r = travik({"setup"}, bare());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(logFile()),
            wantLog + "travik setup: running task \"post-create-default\": [sh -c echo again]\nagain\n");
  const setupstate::State second = state();
  EXPECT_EQ(second.Status, setupstate::StatusSucceeded);
  EXPECT_TRUE(second.FailedTasks.empty());
  // Both runs may fall within one second, so the full timestamps are compared and not just their
  // seconds.
  EXPECT_FALSE(second.StartedAt == final.StartedAt);
}

// A setup task that writes 25 MB: the setup log is rotated at 10 MiB like a task's, and
// the lines after the flood are in the current file, in order.
TEST_F(Lifecycle, SetupLogIsCappedAndRotated) {
  // JSON turns the doubled backslash into '\0', so tr changes each zero byte into a y. With files
  // of 10485760 bytes, 25000000 bytes pass the limit twice and leave about 4 MB in the current
  // file.
  devcontainer(R"({"postCreateCommand":{
      "flood":"head -c 25000000 /dev/zero | tr '\\0' y; echo; exit 3",
      "after":"echo after-out"}})");
  CommandResult r = travik({"setup"}, bare());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  struct stat now {
  }, old{};
  ASSERT_EQ(::stat(logFile().c_str(), &now), 0);
  ASSERT_EQ(::stat((logFile() + ".1").c_str(), &old), 0);
  EXPECT_LE(now.st_size, off_t{10} << 20);
  // The rotated file is filled to the exact byte, so a write that crosses the limit is split
  // between two files.
  EXPECT_EQ(old.st_size, off_t{10} << 20);
  EXPECT_EQ(old.st_mode & 0777, 0600u);
  const std::string log = read(logFile());
  const std::string tail =
      "\ntravik setup: task \"flood\" failed, continuing: exit status 3\n"
      "travik setup: running task \"after\": [sh -c echo after-out]\n"
      "after-out\n";
  // Without this check the unsigned subtraction below would wrap for a short log, and substr would
  // throw.
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  // The first byte other than y must be the newline from echo, which opens the tail. The line
  // announcing "flood" has therefore left with an older file, and nothing was mixed into the
  // flood.
  EXPECT_EQ(log.find_first_not_of('y'), log.size() - tail.size()) << "only the flood before it";
}

TEST_F(Lifecycle, SetupWithoutPostCreateCommandSucceedsWithoutALog) {
  devcontainer(R"({"updateContentCommand":"touch update-ran","postStartCommand":"touch start-ran"})");
  CommandResult r = travik({"setup"}, bare());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "travik setup: no postCreateCommand defined, nothing to run\n");
  EXPECT_EQ(r.err, "");
  const setupstate::State s = state();
  EXPECT_EQ(s.Status, setupstate::StatusSucceeded);
  ASSERT_TRUE(s.CompletedAt.has_value());
  EXPECT_LE(s.StartedAt.seconds, s.CompletedAt->seconds);
  // The log directory is created even when there is nothing to run; the log file is not.
  EXPECT_TRUE(fs::is_directory(tmp_->path() + "/.travik/logs"));
  EXPECT_FALSE(fs::exists(logFile()));
  EXPECT_FALSE(exists("update-ran"));
  EXPECT_FALSE(exists("start-ran"));
}

TEST_F(Lifecycle, SetupThatCannotOpenItsLogRecordsAFailure) {
  devcontainer(R"({"postCreateCommand":"touch setup-ran"})");
  // Opening a directory for writing fails for root too, so the test does not depend on the user it
  // runs as, as one based on permissions would.
  fs::create_directories(logFile());  // a directory where the log belongs
  CommandResult r = travik({"setup"}, bare());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "error: failed to open travik log " + logFile() + ": open " + logFile() + ": is a directory\n");
  EXPECT_FALSE(exists("setup-ran"));
  const setupstate::State s = state();
  EXPECT_EQ(s.Status, setupstate::StatusFailed);
  EXPECT_TRUE(s.CompletedAt.has_value());
  // A failed record can have an empty task list: here the run ended before its first task, so
  // readers cannot take an empty list for success.
  EXPECT_TRUE(s.FailedTasks.empty());
}

TEST_F(Lifecycle, ProjectPathFallsBackToTheWorkingDirectory) {
  // Tasks run in the working directory; the configuration comes from the project path.
  const std::string elsewhere = tmp_->path() + "/elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/.devcontainer.json")
      << R"({"updateContentCommand":"touch launched-elsewhere","postCreateCommand":"touch setup-elsewhere"})";
  // The two configurations create differently named files. The name of a marker shows which
  // configuration was read, and its directory shows where the task ran: in the last case
  // "launched-here" appears in elsewhere.
  devcontainer(R"({"updateContentCommand":"touch launched-here","postCreateCommand":"touch setup-here"})");
  struct Case {
    const char* name;
    std::optional<std::string> projectPath;
    std::string cwd;
    std::vector<std::string> wantFiles;  // in cwd
  };
  const Case cases[] = {
      {"unset: the working directory", std::nullopt, project_, {"launched-here", "setup-here"}},
      {"empty counts as unset", "", elsewhere, {"launched-elsewhere", "setup-elsewhere"}},
      {"set: the variable, tasks still in the working directory",
       project_,
       elsewhere,
       {"launched-here", "setup-here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = bare();
    // bare() sets the variable, so it is removed first. An absent optional then leaves it unset,
    // while "" sets it to an empty value.
    e.unset("TRAVIK_PROJECT_PATH");
    if (c.projectPath) e.set("TRAVIK_PROJECT_PATH", *c.projectPath);
    for (const char* command : {"launch", "setup"}) {
      // travik() would fix the working directory to the project, so the cases call runTravik with
      // their own.
      CommandResult r = runTravik({command}, e, c.cwd);
      EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
    }
    for (const std::string& file : c.wantFiles) {
      EXPECT_TRUE(fs::exists(c.cwd + "/" + file)) << file;
      fs::remove(c.cwd + "/" + file);
    }
  }
}

TEST_F(Lifecycle, WorkingDirectoryThatIsGoneFallsBackToTheCurrentDirectory) {
  // The shell removes its own working directory before it becomes travik.
  const std::string gone = tmp_->path() + "/gone";
  fs::create_directories(gone);
  Env e = bare();
  e.unset("TRAVIK_PROJECT_PATH");
  // After the script, "sh" becomes $0, the directory $1 and the binary $2. exec keeps the process
  // and with it the removed working directory, which could not be given as a starting directory
  // once it was gone.
  CommandResult r = runProgram(
      "/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" setup", "sh", gone, travikBinary()}, e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "travik setup: no postCreateCommand defined, nothing to run\n");
  EXPECT_EQ(r.err, "warning: could not determine working directory: getwd: no such file or directory\n");
}

// Daemons poll the record while setup replaces it; they must only ever find whole
// records. Setup runs many times here while a reader polls the file.
TEST_F(Lifecycle, StateReaderNeverSeesAPartialRecordWhileSetupRuns) {
  // One task always fails, so each run ends as failed with exit code 1, and the reader can treat a
  // status other than running or failed as an error.
  devcontainer(R"({"postCreateCommand":{"ok":"true","bad":"false"}})");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Only the reader touches this vector until join() returns, so it needs no lock; the two values
  // that both threads use at the same time are atomic.
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!stop.load()) {
      auto bytes = base::readFile(stateFile());
      if (!bytes.ok()) continue;  // before the first record
      ++reads;
      auto s = setupstate::decode(*bytes);
      if (!s.ok()) {
        problems.push_back(s.error().text() + " in " + base::quoteBytes(*bytes));
      } else if (s->Status != setupstate::StatusRunning && s->Status != setupstate::StatusFailed) {
        problems.push_back("unexpected status " + s->Status);
      }
    }
  });
  for (int i = 0; i < 25; ++i) {
    CommandResult r = travik({"setup"}, bare());
    ASSERT_EQ(r.exitCode, 1) << r.err;
  }
  stop = true;
  reader.join();
  // Without a successful read the empty problem list would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.size() << " bad reads, first: " << problems.front();
  // Whatever setup uses to replace the record, no second file may remain beside it after the 25
  // runs.
  for (const auto& e : fs::directory_iterator(tmp_->path() + "/.travik/state")) {
    EXPECT_EQ(e.path().filename(), "post-create.json");
  }
}

}  // namespace
}  // namespace travik::testing
