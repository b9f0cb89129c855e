/*
 * Maps `travik harness` arguments to the install, serve and health commands and their results to
 * exit statuses. handleHarness picks the subcommand and takes the harness name; serve and health
 * then parse their own flags, check the port and pass the values on. Usage mistakes end with 2
 * before a command runs, and finish turns a command's own result into 0 or 1.
 */
#include "cmd/travik/harness_entry.h"

#include <chrono>
#include <cstdint>

#include "base/flags.h"
#include "cmd/travik/usage.h"
#include "commands/harness.h"
#include "harnessruntime/acp/agents.h"

namespace travik::cmd {
namespace {

using Args = std::vector<std::string>;

int finish(const base::Status& status) {
  if (status.ok()) return 0;
  writeStderr("error: " + status.error().text() + "\n");
  return 1;
}

// Only 0 (also an absent --port) is refused here; a negative port fails later, where the
// server or the probe meets it.
bool requirePort(int64_t port) {
  if (port != 0) return true;
  writeStderr("error: --port is required\n");
  return false;
}

int handleServe(const std::string& name, const Args& flagArgs) {
  base::FlagSet flags("harness serve");
  // intFlag returns a reference to the value that parsing fills in, so port and timeout hold their
  // defaults until parseOrExit has run.
  int64_t& port = flags.intFlag("port", 0, "Port for the harness server");
  int64_t& timeout = flags.intFlag("timeout", 30, "Seconds to wait for the server to become healthy");
  base::parseOrExit(flags, flagArgs);
  // An ACP agent has no port: the command says what applies instead.
  if (!harnessruntime::acp::isAcpHarness(name) && !requirePort(port)) return 2;
  return finish(commands::RunHarnessServe(name, port, std::chrono::seconds(timeout)));
}

int handleHealth(const std::string& name, const Args& flagArgs) {
  base::FlagSet flags("harness health");
  int64_t& port = flags.intFlag("port", 0, "Port the harness server is listening on");
  base::parseOrExit(flags, flagArgs);
  // As in serve, an ACP harness passes without --port, so RunHarnessHealth can receive port 0 for
  // such a name.
  if (!harnessruntime::acp::isAcpHarness(name) && !requirePort(port)) return 2;
  return finish(commands::RunHarnessHealth(name, port));
}

}  // namespace

std::string harnessUsage() {
  return "Usage:\n"
         "  travik harness install <name>                        Install harness binary if not present\n"
         "  travik harness serve   <name> --port <n> [--timeout <s>]  Start server, block until healthy\n"
         "  travik harness health  <name> --port <n>             Check server health (exit 0 = healthy)\n"
         "\nSupported harness names: opencode, kilo\n";
}

int handleHarness(const Args& args) {
  if (args.empty()) {
    writeStderr(harnessUsage());
    return 2;
  }
  struct Subcommand {
    const char* name;
    const char* usage;
  };
  // Supplies the accepted names and the usage line for a missing harness name. A new row also
  // needs its own branch in the loop below, because whatever is neither install nor serve falls
  // through to health.
  static constexpr Subcommand kSubcommands[] = {
      {"install", "Usage: travik harness install <name>\n"},
      {"serve", "Usage: travik harness serve <name> --port <n> [--timeout <seconds>]\n"},
      {"health", "Usage: travik harness health <name> --port <n>\n"},
  };
  const std::string& sub = args[0];
  for (const Subcommand& s : kSubcommands) {
    if (sub != s.name) continue;
    if (args.size() < 2) {
      writeStderr(s.usage);
      return 2;
    }
    const std::string& name = args[1];
    // The size check above makes begin() + 2 valid. For `serve opencode --port 4096` the name is
    // "opencode" and flagArgs holds "--port" and "4096"; with no flags it is empty.
    const Args flagArgs(args.begin() + 2, args.end());
    if (sub == "install") return finish(commands::RunHarnessInstall(name));
    if (sub == "serve") return handleServe(name, flagArgs);
    return handleHealth(name, flagArgs);
  }
  writeStderr("unknown harness subcommand: " + sub + "\n" + harnessUsage());
  return 2;
}

}  // namespace travik::cmd
