#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "commands/lifecycle.h"
#include "commands/output.h"
#include "process/logpump.h"
#include "runtimepath/runtimepath.h"
#include "setupstate/state.h"

namespace travik::commands {
namespace {

constexpr const char* kPrefix = "travik setup: ";

// Several errors reported as one, their texts on separate lines in the order given.
class JoinedError final : public base::ErrorNode {
 public:
  explicit JoinedError(std::vector<base::Error> errors) : errors_(std::move(errors)) {}
  std::string text() const override {
    std::string out;
    for (const base::Error& e : errors_) {
      if (!out.empty()) out += '\n';
      out += e.text();
    }
    return out;
  }
  const std::vector<base::Error>& errors() const { return errors_; }

 private:
  std::vector<base::Error> errors_;
};

base::Status markSucceeded(const base::Timestamp& startedAt) {
  if (auto marked = setupstate::MarkSucceeded(startedAt); !marked.ok()) {
    return base::Error::wrap("travik setup: failed to write setup state", marked.error());
  }
  return {};
}

// Records the failure of this run and returns `failed`, with the record's own failure
// added when it could not be written.
base::Error markFailed(const base::Timestamp& startedAt, const std::vector<std::string>& failedTasks,
                       const base::Error& failed) {
  if (auto marked = setupstate::MarkFailed(startedAt, failedTasks); !marked.ok()) {
    return base::Error::withCause(
        failed.text() + "; additionally failed to write setup state: " + marked.error().text(), failed);
  }
  return failed;
}

}  // namespace

base::Status RunSetup(const base::Context& ctx, const std::string& projectPath) {
  TRAVIK_TRY_ASSIGN(const std::string logDir, runtimepath::LogDir());
  if (auto made = base::ensureDir(logDir, 0700); !made.ok()) {
    return base::Error::wrap("failed to create log directory " + logDir, made.error());
  }
  auto config = devcontainer::LoadConfig(projectPath);
  if (!config.ok())
    return base::Error::wrap("travik setup: failed to load devcontainer config", config.error());

  const base::Timestamp startedAt = base::Timestamp::nowUTC();
  if (auto marked = setupstate::MarkRunning(startedAt); !marked.ok()) {
    return base::Error::wrap("travik setup: failed to write setup state", marked.error());
  }
  const std::vector<devcontainer::Task>& tasks = config->PostCreateCommand;
  if (tasks.empty()) {
    (void)writeStdout(std::string(kPrefix) + "no postCreateCommand defined, nothing to run\n");
    return markSucceeded(startedAt);
  }

  // The tasks write through pipes that a pump moves into the log, which it caps and
  // rotates like a daemon task's (process/logpump.h); the log is opened now.
  const std::string logPath = runtimepath::joinPath({logDir, "travik.log"});
  auto pump = process::LogPump::create();
  base::Status opened = pump.ok() ? (*pump)->start() : base::Status(pump.error());
  if (opened.ok()) opened = (*pump)->write(logPath, "");
  if (!opened.ok()) {
    // No task has run, but this setup is over: a record left `running` would hold the
    // daemon's waiting tasks back until the next setup run, which may never come.
    return markFailed(startedAt, {},
                      base::Error::wrap("failed to open travik log " + logPath, opened.error()));
  }
  process::LogPump& log = **pump;
  // Lines of our own in the log are best effort, like the tasks' output around them.
  auto writeLog = [&](const std::string& text) { (void)log.write(logPath, text); };

  std::vector<base::Error> failures;
  std::vector<std::string> failedNames;
  for (const devcontainer::Task& task : tasks) {
    const std::string name = base::quote(task.Name);
    writeLog(std::string(kPrefix) + "running task " + name + ": " + formatArgs(task.Args) + "\n");
    base::Status ran;
    if (auto pipe = log.attach(logPath); !pipe.ok()) {
      ran = base::Error::wrap("failed to open travik log " + logPath, pipe.error());
    } else {
      ran = runForegroundTo(ctx, task, pipe->get(), pipe->get());
    }
    log.flush(logPath);  // the task's last output goes before the next line
    if (!ran.ok()) {
      writeLog(std::string(kPrefix) + "task " + name + " failed, continuing: " + ran.error().text() + "\n");
      failures.push_back(base::Error::wrap("setup task " + name + " failed", ran.error()));
      failedNames.push_back(task.Name);
    }
  }
  if (failures.empty()) return markSucceeded(startedAt);

  const std::string summary = std::string(kPrefix) + std::to_string(failures.size()) + " task(s) failed";
  return markFailed(startedAt, failedNames,
                    base::Error::wrap(summary, base::Error::make<JoinedError>(std::move(failures))));
}

}  // namespace travik::commands
