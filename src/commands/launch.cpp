/*
 * Runs a project's update tasks one at a time as child processes, then asks the client for a
 * preview URL per forwarded port. Both foreground entry points go through one spawn-and-wait
 * helper and differ only in the descriptors the child receives. A config or task error ends the
 * launch before any port is touched, whereas port trouble leaves the result a success. Failed
 * writes of progress lines are ignored throughout.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/quote.h"
#include "commands/lifecycle.h"
#include "commands/output.h"

namespace travik::commands {
namespace {

constexpr const char* kPrefix = "travik launch: ";

// Progress and warning lines are best effort: a closed stream must not stop the tasks.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too: retrying a write that makes no progress could spin forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Only the empty-command error names the task; spawn, wait and exit-status errors don't, so
// callers wrap them with the name.
base::Status runTask(const base::Context& ctx, const devcontainer::Task& task, base::StdioSpec out,
                     base::StdioSpec err) {
  if (task.Args.empty()) return base::Error("task " + base::quote(task.Name) + " has no command");
  base::SpawnOptions options;
  options.argv = task.Args;
  options.stdinSpec = base::StdioSpec::inherit();
  options.stdoutSpec = out;
  options.stderrSpec = err;
  TRAVIK_TRY_ASSIGN(base::Child child, base::Child::spawn(options));
  TRAVIK_TRY_ASSIGN(const int status, child.wait(ctx));
  // WEXITSTATUS means something only after WIFEXITED holds, so a child killed by a signal fails
  // the first test and is described below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Error(base::describeWaitStatus(status));
}

}  // namespace

std::string formatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments are joined unquoted, so {"a b"} and {"a", "b"} both give [a b]: good for display,
    // not for parsing back.
    if (i > 0) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

base::Status runForeground(const base::Context& ctx, const devcontainer::Task& task) {
  return runTask(ctx, task, base::StdioSpec::inherit(), base::StdioSpec::inherit());
}

base::Status runForegroundTo(const base::Context& ctx, const devcontainer::Task& task, int stdoutFd,
                             int stderrFd) {
  return runTask(ctx, task, base::StdioSpec::fromFd(stdoutFd), base::StdioSpec::fromFd(stderrFd));
}

base::Status RunLaunch(const base::Context& ctx, const std::string& projectPath, client::Client* client,
                       bool resume) {
  auto config = devcontainer::LoadConfig(projectPath);
  if (!config.ok())
    return base::Error::wrap("travik launch: failed to load devcontainer config", config.error());

  if (resume) {
    (void)writeStdout(std::string(kPrefix) + "resuming — skipping updateContentCommand\n");
  } else if (!config->UpdateContentCommand.empty()) {
    for (const devcontainer::Task& task : config->UpdateContentCommand) {
      (void)writeStdout(std::string(kPrefix) + "running task " + base::quote(task.Name) + ": " +
                        formatArgs(task.Args) + "\n");
      if (auto ran = runForeground(ctx, task); !ran.ok()) {
        return base::Error::wrap("launch task " + base::quote(task.Name) + " failed", ran.error());
      }
    }
  } else {
    (void)writeStdout(std::string(kPrefix) + "no updateContentCommand defined, nothing to run\n");
  }

  if (config->ForwardPorts.empty()) return {};
  // Checked only after the tasks, which need no client and have run by now.
  if (client == nullptr) {
    writeStderr(std::string(kPrefix) + "skipping forwardPorts (no API client configured)\n");
    return {};
  }
  for (const int port : config->ForwardPorts) {
    if (auto minted = client->MintPreviewURL(ctx, port, true); !minted.ok()) {
      writeStderr(std::string(kPrefix) + "forwardPorts: port " + std::to_string(port) + ": " +
                  minted.error().text() + "\n");
      // One port that can't be opened must not cost the remaining ones theirs.
      continue;
    }
    (void)writeStdout(std::string(kPrefix) + "opened port " + std::to_string(port) + " publicly\n");
  }
  return {};
}

}  // namespace travik::commands
