// The dispatcher as a user meets it: usage texts, exit statuses and the order in which
// arguments, configuration and requests are examined.
#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

const std::string kMainUsage =
    "travik - Sandbox CLI\n"
    "\n"
    "Sandbox Self-API:\n"
    "  travik me                                Print sandbox identity as JSON\n"
    "  travik port list                         List registered preview ports as JSON\n"
    "  travik port <port> [--public] [--raw]    Mint/refresh a preview URL for a port\n"
    "  travik activity --source <source>        Report sandbox activity (ide_user, branch_change)\n"
    "\n"
    "Git Credentials:\n"
    "  travik git-credential get              Git credential helper (called by git)\n"
    "  travik git-credential store            No-op (ephemeral helper)\n"
    "  travik git-credential erase            No-op (ephemeral helper)\n"
    "  travik git-credential install          Configure git to use this helper\n"
    "  travik git-credential install --uninstall  Remove helper from git config\n"
    "  travik git-credential fetch [args...]  git fetch with proactive Basic auth\n"
    "\n"
    "Process Orchestration:\n"
    "  travik extensions                                    Install recommended VS Code extensions\n"
    "  travik launch [--resume]                             Run updateContentCommand then mint forwardPorts; "
    "--resume skips updateContentCommand\n"
    "  travik setup                                         Run postCreateCommand (foreground, logs to "
    "file)\n"
    "  travik daemon [--post-create-active]                 Run postStartCommand tasks as supervised "
    "background "
    "procs\n"
    "  travik ide                                           Start code-server for the current sandbox\n"
    "  travik tty                                           Start the in-browser terminal for the current "
    "sandbox\n"
    "  travik task list                                     List daemon tasks (JSON)\n"
    "  travik task start|stop|restart <name>                Control a daemon task\n"
    "  travik task logs [-f] [-n N] <name>                  Print (and follow) a task's log\n"
    "  travik harness install <name>                        Install harness binary (opencode, kilo)\n"
    "  travik harness serve   <name> --port <n>             Start harness server, block until healthy\n"
    "  travik harness health  <name> --port <n>             Check harness server health\n"
    "\n"
    "Meta:\n"
    "  travik version                         Print version\n"
    "  travik help                            Show this help\n"
    "\n"
    "Environment variables:\n"
    "  TRAVIK_PROJECT_PATH        Path to the project root (default: current directory)\n"
    "  TRAVIK_API_URL             Base URL of the Sandbox Self-API\n"
    "  TRAVIK_SANDBOX_ID          Sandbox identifier\n"
    "  TRAVIK_SANDBOX_TOKEN       Bearer token (travik_sbx_...)\n";

// Printed when the subcommand is missing or is neither a known word nor a number. Mistakes in the
// flags after a valid port bring up kPortFlags instead.
const std::string kPortUsage =
    "Usage:\n"
    "  travik port list                         List registered preview ports as JSON\n"
    "  travik port <port> [--public] [--raw]    Mint/refresh a preview URL for a port\n";

// The flag parser's own layout: names with a single dash, although users may type two, and each
// description on its own line after four spaces and a tab.
const std::string kPortFlags =
    "Usage of port:\n"
    "  -public\n"
    "    \tMake the preview URL public\n"
    "  -raw\n"
    "    \tOutput only the raw URL\n";

const std::string kActivityFlags =
    "Usage of activity:\n"
    "  -source string\n"
    "    \tActivity source (ide_user, branch_change)\n";

const std::string kTaskUsage =
    "Usage:\n"
    "  travik task list              List all tasks (JSON)\n"
    "  travik task start <name>      Start a stopped task\n"
    "  travik task stop  <name>      Stop a running task\n"
    "  travik task restart <name>    Restart a task\n"
    "  travik task logs [-f] [-n N] <name>  Print the last N lines (100) of a task's log; -f follows it\n";

// Expected both for "-h" with status 0 and, after an error line, for an unknown flag with status
// 2.
const std::string kDaemonFlags =
    "Usage of daemon:\n"
    "  -post-create-active\n"
    "    \tDefer waiting postStartCommand tasks until postCreateCommand reaches a terminal state\n";

// One command line with its full expected result. wantOut is empty throughout the table, because
// usage texts go to stderr even when help was asked for and the status is 0.
struct Case {
  std::vector<std::string> args;
  bool configured;  // the three Self-API variables point at the stand-in
  int wantExit;
  std::string wantOut;
  std::string wantErr;
};

TEST(Dispatcher, UsageTextsAndExitStatuses) {
  StandinPlatform platform;
  auto tmp = base::TempDir::create("travik-dispatch");
  ASSERT_TRUE(tmp.ok());
  const Case cases[] = {
      {{}, false, 2, "", kMainUsage},
      {{"help"}, false, 0, "", kMainUsage},
      {{"-h"}, false, 0, "", kMainUsage},
      {{"--help"}, false, 0, "", kMainUsage},
      {{"-help"}, false, 2, "", "unknown command: -help\n" + kMainUsage},
      {{"Me"}, true, 2, "", "unknown command: Me\n" + kMainUsage},
      {{"port"}, false, 2, "", kPortUsage},
      {{"port", "3000"}, false, 3, "", "configuration error: TRAVIK_API_URL not set\n"},
      {{"me"}, false, 3, "", "configuration error: TRAVIK_API_URL not set\n"},
      {{"ports"}, false, 3, "", "configuration error: TRAVIK_API_URL not set\n"},
      {{"port", "abc"}, true, 2, "", "unknown subcommand or invalid port: abc\n" + kPortUsage},
      {{"port", "--public", "3000"},
       true,
       2,
       "",
       "unknown subcommand or invalid port: --public\n" + kPortUsage},
      {{"port", "99999999999999999999"},
       true,
       2,
       "",
       "unknown subcommand or invalid port: 99999999999999999999\n" + kPortUsage},
      {{"port", "70000"}, true, 4, "", "error: port must be between 1 and 65535, got 70000\n"},
      {{"port", "0"}, true, 4, "", "error: port must be between 1 and 65535, got 0\n"},
      {{"port", "-1"}, true, 4, "", "error: port must be between 1 and 65535, got -1\n"},
      {{"port", "+65536"}, true, 4, "", "error: port must be between 1 and 65535, got 65536\n"},
      {{"port", "3000", "--bogus"}, true, 2, "", "flag provided but not defined: -bogus\n" + kPortFlags},
      {{"port", "3000", "-h"}, true, 0, "", kPortFlags},
      {{"activity"},
       false,
       2,
       "",
       "Usage: travik activity --source <source>\nValid sources: ide_user, branch_change\n"},
      {{"activity", "--source"}, false, 2, "", "flag needs an argument: -source\n" + kActivityFlags},
      {{"activity", "--source", "ide_user"}, false, 3, "", "configuration error: TRAVIK_API_URL not set\n"},
      {{"activity", "--source", "foo"},
       true,
       1,
       "",
       "travik activity: unknown activity source \"foo\"; valid values: ide_user, branch_change, "
       "terminal_user\n"},
      {{"activity", "-source=a\tb"},
       true,
       1,
       "",
       "travik activity: unknown activity source \"a\\tb\"; valid values: ide_user, branch_change, "
       "terminal_user\n"},
      {{"task"}, false, 2, "", kTaskUsage},
      {{"task", "stop"}, false, 2, "", "Usage: travik task stop <name>\n"},
      {{"task", "restart"}, false, 2, "", "Usage: travik task restart <name>\n"},
      {{"task", "logs"}, false, 2, "", "Usage: travik task logs [-f] [-n N] <name>\n"},
      {{"task", "logs", "-n", "-1", "web"}, false, 2, "", "Usage: travik task logs [-f] [-n N] <name>\n"},
      {{"task", "pause", "web"}, false, 2, "", "unknown task subcommand: pause\n" + kTaskUsage},
      {{"task", "List"}, false, 2, "", "unknown task subcommand: List\n" + kTaskUsage},
      {{"daemon", "--bogus"}, false, 2, "", "flag provided but not defined: -bogus\n" + kDaemonFlags},
      {{"daemon", "-h"}, false, 0, "", kDaemonFlags},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    Env env;
    env.set("TMPDIR", tmp->path()).set("HOME", tmp->path());
    if (c.configured) {
      env.set("TRAVIK_API_URL", platform.url())
          .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
          .set("TRAVIK_SANDBOX_TOKEN", kStandinToken);
    }
    CommandResult r = runTravik(c.args, env);
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
  }
  // None of the cases above may have reached the platform.
  EXPECT_EQ(platform.log().size(), 0u);
}

TEST(Dispatcher, ConfigurationErrorsInTheirOrder) {
  const std::string token = kStandinToken;
  struct ConfigCase {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string wantErr;
  };
  const ConfigCase cases[] = {
      {{}, "configuration error: TRAVIK_API_URL not set\n"},
      {{{"TRAVIK_API_URL", "http://127.0.0.1:9"}, {"TRAVIK_SANDBOX_TOKEN", "garbage"}},
       "configuration error: TRAVIK_SANDBOX_ID not set\n"},
      {{{"TRAVIK_API_URL", "http://127.0.0.1:9"}, {"TRAVIK_SANDBOX_ID", "sb"}},
       "configuration error: TRAVIK_SANDBOX_TOKEN not set\n"},
      {{{"TRAVIK_API_URL", "http://127.0.0.1:9"},
        {"TRAVIK_SANDBOX_ID", "sb"},
        {"TRAVIK_SANDBOX_TOKEN", "xyz-secret"}},
       "configuration error: TRAVIK_SANDBOX_TOKEN has invalid format (must start with travik_sbx_)\n"},
      {{{"TRAVIK_API_URL", "http://127.0.0.1:9"},
        {"TRAVIK_SANDBOX_ID", "sb"},
        {"TRAVIK_SANDBOX_TOKEN", "travik_sbx"}},
       "configuration error: TRAVIK_SANDBOX_TOKEN has invalid format (must start with travik_sbx_)\n"},
  };
  for (const auto& c : cases) {
    Env env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    CommandResult r = runTravik({"me"}, env);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.err.find("xyz-secret"), std::string::npos);
  }
}

TEST(Dispatcher, VersionIsTheShortRevision) {
  CommandResult r = runTravik({"version"}, Env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("travik version ([0-9a-f]{7})\n"))) << r.out;
  // In a checkout the text names a commit of it that HEAD contains (HEAD itself in a
  // fresh build; an older one when commits were made after the build).
  const std::string rev = m[1].str();
  CommandResult inside =
      runProgram("/usr/bin/git", {"-C", TRAVIK_SOURCE_DIR, "rev-parse", "--is-inside-work-tree"}, Env());
  if (inside.exitCode != 0) GTEST_SKIP() << "not a git checkout";
  CommandResult commit =
      runProgram("/usr/bin/git", {"-C", TRAVIK_SOURCE_DIR, "cat-file", "-e", rev + "^{commit}"}, Env());
  EXPECT_EQ(commit.exitCode, 0) << rev << " is not a commit: " << commit.err;
  CommandResult ancestor = runProgram(
      "/usr/bin/git", {"-C", TRAVIK_SOURCE_DIR, "merge-base", "--is-ancestor", rev, "HEAD"}, Env());
  EXPECT_EQ(ancestor.exitCode, 0) << rev << " is not contained in HEAD";
}

}  // namespace
}  // namespace travik::testing
