// travik's entry: selects the command by the first argument and maps results to exit
// statuses (0 success, 1 failure or error answer, 2 usage, 3 configuration, 4 a
// Self-API command that got no error answer).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/oserror.h"
#include "base/thread.h"
#include "base/version.h"
#include "client/client.h"
#include "cmd/travik/git_credential_entry.h"
#include "cmd/travik/harness_entry.h"
#include "cmd/travik/ide_entry.h"
#include "cmd/travik/run_proxy_entry.h"
#include "cmd/travik/selfapi_entry.h"
#include "cmd/travik/usage.h"
#include "commands/daemon.h"
#include "commands/lifecycle.h"
#include "commands/selfapi.h"
#include "commands/task.h"
#include "commands/tty.h"
#include "config/config.h"

namespace travik::cmd {
namespace {

using Args = std::vector<std::string>;

// Being [[noreturn]], it may end a function that returns int, as in handleTask. std::exit does not
// unwind the stack, so destructors of the callers' locals, such as a client, do not run.
[[noreturn]] void fail(int status, const std::string& text) {
  writeStderr(text);
  std::exit(status);
}

// handleAPIError reports the error and exits with its own status, so the 0 is for success.
int finishAPI(const base::Status& status) {
  if (!status.ok()) handleAPIError(status.error());
  return 0;
}

// A decimal integer with an optional sign that fits in 64 bits.
bool parseInteger(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign without digits is refused.
  if (s.empty()) return false;
  uint64_t value = 0;
  // The negative range reaches one further: INT64_MIN has the magnitude 9223372036854775808,
  // INT64_MAX is 9223372036854775807.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so value * 10 + digit never passes the limit. For a positive
    // number that has reached 922337203685477580, a next digit 7 gives the bound (limit - 7) / 10
    // = 922337203685477580 and is accepted; 8 gives 922337203685477579 and is refused.
    if (value > (limit - uint64_t(c - '0')) / 10) return false;
    value = value * 10 + uint64_t(c - '0');
  }
  // Negating while still unsigned avoids signed overflow for INT64_MIN, whose magnitude does not
  // fit in int64_t. For "-5", 0 - 5 wraps to 2^64 - 5, which converts to -5.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// Reports the error of a command whose failures all exit 1.
int finish(const base::Status& status) {
  if (!status.ok()) fail(1, "error: " + status.error().text() + "\n");
  return 0;
}

// The project root: TRAVIK_PROJECT_PATH when set, else the working directory, else ".".
std::string projectPathFromEnv() {
  // The variable's value is returned as it stands; it is neither checked for existence nor made
  // absolute.
  if (const char* path = std::getenv("TRAVIK_PROJECT_PATH"); path != nullptr && path[0] != '\0') return path;
  // With a null buffer and size 0, getcwd allocates the result with malloc, so it is copied and
  // then released with free.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    std::string out(cwd);
    std::free(cwd);
    return out;
  }
  // errno still belongs to the failed getcwd here; a call placed in between could overwrite it.
  writeStderr("warning: could not determine working directory: " + base::osError("getwd", "", errno).text() +
              "\n");
  return ".";
}

int handleVersion(const Args&) {
  std::string line = std::string("travik version ") + base::versionString() + "\n";
  // Writes straight to standard output so that a failure, such as a closed descriptor, shows in
  // the exit status.
  if (::write(1, line.data(), line.size()) < 0) return 1;
  return 0;
}

int handleHelp(const Args&) {
  // Help that was asked for exits 0, though the text goes to standard error like the usage printed
  // for a mistake.
  writeStderr(mainUsage());
  return 0;
}

int handleMe(const Args&) {
  auto client = loadClient();
  return finishAPI(commands::RunMe(base::Context::background(), *client));
}

int handlePorts(const Args&) {
  auto client = loadClient();
  return finishAPI(commands::RunPortList(base::Context::background(), *client));
}

int handlePort(const Args& args) {
  if (args.empty()) fail(2, portUsage());
  auto client = loadClient();
  if (args[0] == "list") return finishAPI(commands::RunPortList(base::Context::background(), *client));
  int64_t port = 0;
  if (!parseInteger(args[0], port))
    fail(2, "unknown subcommand or invalid port: " + args[0] + "\n" + portUsage());
  base::FlagSet flags("port");
  bool& isPublic = flags.boolFlag("public", false, "Make the preview URL public");
  bool& raw = flags.boolFlag("raw", false, "Output only the raw URL");
  base::parseOrExit(flags, Args(args.begin() + 1, args.end()));
  return finishAPI(commands::RunPort(base::Context::background(), *client, port, isPublic, raw));
}

int handleActivity(const Args& args) {
  base::FlagSet flags("activity");
  std::string& source = flags.stringFlag("source", "", "Activity source (ide_user, branch_change)");
  base::parseOrExit(flags, args);
  // An absent --source and an empty one look the same here, and both end in the usage text before
  // a client is loaded.
  if (source.empty()) {
    fail(2, "Usage: travik activity --source <source>\nValid sources: ide_user, branch_change\n");
  }
  auto client = loadClient();
  auto status = commands::RunActivity(base::Context::background(), *client, source);
  // Every failure of this command exits 1 under its own prefix; it does not go through
  // handleAPIError, which tells more cases apart.
  if (!status.ok()) fail(1, "travik activity: " + status.error().text() + "\n");
  return 0;
}

int handleLaunch(const Args& args) {
  base::FlagSet flags("launch");
  bool& resume = flags.boolFlag("resume", false, "Skip updateContentCommand and only re-mint forwardPorts");
  base::parseOrExit(flags, args);
  // Resolved after the flags are parsed, so a flag error or a request for help exits before the
  // working directory is looked up.
  const std::string projectPath = projectPathFromEnv();
  // Without a Self-API configuration the lifecycle command still runs; only the ports
  // are skipped, which RunLaunch reports itself.
  std::unique_ptr<client::Client> client;
  if (auto config = config::Load(); config.ok()) client = client::Client::New(*config);
  return finish(commands::RunLaunch(base::Context::background(), projectPath, client.get(), resume));
}

int handleSetup(const Args&) {
  return finish(commands::RunSetup(base::Context::background(), projectPathFromEnv()));
}

int handleDaemon(const Args& args) {
  base::FlagSet flags("daemon");
  // boolFlag returns a reference into the flag set, so the value is final only after parseOrExit
  // and `flags` has to live until RunDaemon has been given it.
  bool& postCreateActive =
      flags.boolFlag("post-create-active", false,
                     "Defer waiting postStartCommand tasks until postCreateCommand reaches a terminal state");
  base::parseOrExit(flags, args);
  return finish(commands::RunDaemon(base::Context::background(), projectPathFromEnv(), postCreateActive,
                                    commands::daemonTimingsFromEnv()));
}

int handleTask(const Args& args) {
  if (args.empty()) fail(2, taskUsage());
  const std::string& sub = args[0];
  if (sub == "list") return finish(commands::RunTaskList());
  if (sub == "start" || sub == "stop" || sub == "restart") {
    if (args.size() < 2) fail(2, "Usage: travik task " + sub + " <name>\n");
    return finish(commands::taskAction(sub, args[1]));
  }
  if (sub == "logs") {
    base::FlagSet flags("task logs");
    bool& follow = flags.boolFlag("f", false, "Follow the log as it grows, across rotations");
    int64_t& lines = flags.intFlag("n", 100, "Number of lines to print");
    base::parseOrExit(flags, Args(args.begin() + 1, args.end()));
    if (flags.args().size() != 1 || lines < 0) fail(2, "Usage: travik task logs [-f] [-n N] <name>\n");
    return finish(commands::RunTaskLogs(flags.args()[0], lines, follow));
  }
  fail(2, "unknown task subcommand: " + sub + "\n" + taskUsage());
}

int handleIdeCommand(const Args&) { return handleIde(projectPathFromEnv()); }

int handleTTY(const Args&) { return finish(commands::RunTTYCommand()); }

// Handlers are plain function pointers, so each takes the argument list, even those that ignore
// it.
struct Command {
  std::string_view name;
  int (*handler)(const Args& args);
};

constexpr Command kCommands[] = {
    {"-h", handleHelp},
    {"help", handleHelp},
    {"--help", handleHelp},
    {"version", handleVersion},
    {"me", handleMe},
    {"port", handlePort},
    {"ports", handlePorts},
    {"activity", handleActivity},
    {"git-credential", handleGitCredential},
    {"harness", handleHarness},
    {"run-proxy", handleRunProxy},
    {"ide", handleIdeCommand},
    {"extensions", handleExtensions},
    {"launch", handleLaunch},
    {"setup", handleSetup},
    {"daemon", handleDaemon},
    {"task", handleTask},
    {"tty", handleTTY},
};

int dispatch(const Args& argv) {
  if (argv.empty()) {
    writeStderr(mainUsage());
    return 2;
  }
  // The command name is removed, so a handler's args[0] is the first argument after it: `travik
  // task stop web` calls handleTask with {"stop", "web"}.
  const Args rest(argv.begin() + 1, argv.end());
  for (const Command& c : kCommands) {
    if (c.name == argv[0]) return c.handler(rest);
  }
  // Unlike the help command, an unknown or missing command exits 2, so scripts can tell the
  // mistake from a request for help.
  writeStderr("unknown command: " + argv[0] + "\n" + mainUsage());
  return 2;
}

}  // namespace
}  // namespace travik::cmd

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = travik::cmd::dispatch(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    // An exception no command caught is a bug: it ends the command as an error would,
    // not with an abort.
    travik::cmd::writeStderr("error: " + travik::base::currentExceptionText() + "\n");
    status = 1;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;  // the sanitizers report leaks and races from their exit handlers
#else
  // Every command has written and closed what it keeps by now; the static destructors
  // that exit() would run only free memory, and touching their code cost a short
  // command a third of its page faults. stdio is flushed for anything still buffered.
  std::fflush(nullptr);
  ::_exit(status);
#endif
}
