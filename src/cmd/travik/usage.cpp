#include "cmd/travik/usage.h"

#include <unistd.h>

#include <cerrno>

#include "config/config.h"

namespace travik::cmd {

std::string mainUsage() {
  return std::string(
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
             "  travik launch [--resume]                             Run updateContentCommand then mint "
             "forwardPorts; --resume skips updateContentCommand\n"
             "  travik setup                                         Run postCreateCommand (foreground, logs "
             "to file)\n"
             "  travik daemon [--post-create-active]                 Run postStartCommand tasks as "
             "supervised "
             "background procs\n"
             "  travik ide                                           Start code-server for the current "
             "sandbox\n"
             "  travik tty                                           Start the in-browser terminal for the "
             "current sandbox\n"
             "  travik task list                                     List daemon tasks (JSON)\n"
             "  travik task start|stop|restart <name>                Control a daemon task\n"
             "  travik task logs [-f] [-n N] <name>                  Print (and follow) a task's log\n"
             "  travik harness install <name>                        Install harness binary (opencode, "
             "kilo)\n"
             "  travik harness serve   <name> --port <n>             Start harness server, block until "
             "healthy\n"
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
             "  TRAVIK_SANDBOX_TOKEN       Bearer token (") +
         std::string(config::kSandboxTokenPrefix) + "...)\n";
}

// Repeats the two port lines of mainUsage word for word, so a changed option has to be edited in
// both places.
std::string portUsage() {
  return "Usage:\n"
         "  travik port list                         List registered preview ports as JSON\n"
         "  travik port <port> [--public] [--raw]    Mint/refresh a preview URL for a port\n";
}

std::string taskUsage() {
  return "Usage:\n"
         "  travik task list              List all tasks (JSON)\n"
         "  travik task start <name>      Start a stopped task\n"
         "  travik task stop  <name>      Stop a running task\n"
         "  travik task restart <name>    Restart a task\n"
         "  travik task logs [-f] [-n N] <name>  Print the last N lines (100) of a task's log; -f follows "
         "it\n";
}

// Loops because write may accept only part of the text: of 100 bytes it might take 60, after which
// p moves on by 60 and left drops to 40. Empty text makes no system call.
void writeStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // A signal that arrives before anything was written is no failure, so the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Zero also ends the loop, since retrying without progress could spin forever; the rest of the
    // text is dropped.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace travik::cmd
