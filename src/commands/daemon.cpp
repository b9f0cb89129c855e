#include "commands/daemon.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "commands/lifecycle.h"
#include "commands/output.h"
#include "commands/sandbox_env.h"
#include "config/config.h"
#include "devcontainer/config.h"
#include "process/env.h"
#include "process/ipc.h"
#include "process/manager.h"
#include "process/pages.h"
#include "runtimepath/runtimepath.h"
#include "setupstate/state.h"

namespace travik::commands {
namespace {

constexpr const char* kPrefix = "travik daemon: ";

// Progress lines and warnings are best effort: a closed stream must not stop the daemon.
void say(std::string_view text) { (void)writeStdout(std::string(kPrefix) + std::string(text) + "\n"); }

void warn(std::string_view text) {
  const std::string line = std::string(kPrefix) + std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void announce(const devcontainer::Task& task) {
  say("starting task " + base::quote(task.Name) + ": " + formatArgs(task.Args));
}

// Starts announced tasks together (see Manager::StartTasks), so they exec side by side;
// a task that fails to start is reported once all have been tried.
void startAnnounced(process::Manager& manager, const std::vector<devcontainer::Task>& tasks,
                    const std::vector<std::string>& env) {
  const std::vector<base::Status> started = manager.StartTasks(tasks, env);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!started[i].ok()) {
      warn("failed to start task " + base::quote(tasks[i].Name) + ": " + started[i].error().text());
    }
  }
}

struct SetupTerminal {
  bool terminal = false;
  std::string status;
};

SetupTerminal currentSetupTerminal(bool postCreateActive) {
  if (!postCreateActive) return {true, std::string(setupstate::StatusSucceeded)};
  const setupstate::ReadResult read = setupstate::Read();
  if (read.error) {
    warn("could not read postCreateCommand state; deferring wait tasks: " + read.error->text());
    return {};
  }
  if (read.exists) return {setupstate::IsTerminal(read.state.Status), read.state.Status};
  return {};
}

// Polls the setup state (at once, then every `interval`) until it is terminal, then
// starts the deferred tasks in order; ends without starting anything when ctx ends.
void startDeferredPostStartTasks(const base::Context& ctx, process::Manager& manager,
                                 const std::vector<devcontainer::Task>& tasks,
                                 const std::vector<std::string>& env, std::chrono::milliseconds interval) {
  for (;;) {
    const setupstate::ReadResult read = setupstate::Read();
    if (read.error) warn("could not read postCreateCommand state: " + read.error->text());
    if (read.exists && setupstate::IsTerminal(read.state.Status)) {
      if (read.state.Status == setupstate::StatusFailed) {
        say("postCreateCommand failed; starting deferred postStartCommand tasks for compatibility");
      } else {
        say("postCreateCommand completed; starting deferred postStartCommand tasks");
      }
      for (const devcontainer::Task& task : tasks) announce(task);
      startAnnounced(manager, tasks, env);
      return;
    }
    if (!ctx.sleepFor(interval)) return;
  }
}

void runBranchHeartbeatWithClient(const base::Context& ctx, client::Client& client,
                                  const std::string& projectPath, std::chrono::milliseconds interval) {
  std::string last;
  do {
    reportBranch(ctx, client, projectPath, last);
  } while (ctx.sleepFor(interval));
}

std::chrono::milliseconds durationFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const std::string text = base::getenvString(name);
  if (text.empty()) return fallback;
  auto parsed = base::parseDuration(text);
  if (!parsed.ok() || parsed->count() <= 0) return fallback;
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*parsed));
}

// Wakes the main thread's poll from other threads (control socket ended, ctx ended).
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }

 private:
  base::UniqueFd fd_;
};

// What the daemon touched of its own executable while starting (the configuration
// parser, the environment, spawning, the server set-up) is not needed while it idles, yet
// stays mapped, and each touch mapped the pages around it too. Those pages are in the
// page cache, so they are let go, and a request that needs one again takes a minor
// fault. Unused heap goes back to the system too.
void releaseStartupPages() {
  (void)::malloc_trim(0);
  if (const std::string exe = process::executablePath(); !exe.empty()) (void)process::releaseFilePages(exe);
}

// Starts a helper thread; a process limit that refuses one is an error, not an abort.
base::Status startHelper(std::vector<std::thread>& threads, std::string_view what, std::function<void()> fn) {
  TRAVIK_TRY_ASSIGN(std::thread thread,
                    base::startThread(what, std::move(fn), [](const std::string& line) { warn(line); }));
  threads.push_back(std::move(thread));
  return {};
}

const char* signalDescription(uint32_t sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "terminated";
  }
}

}  // namespace

DaemonTimings daemonTimingsFromEnv() {
  DaemonTimings t;
  t.setupPoll = durationFromEnv("TRAVIK_DAEMON_SETUP_POLL", t.setupPoll);
  t.heartbeat = durationFromEnv("TRAVIK_DAEMON_HEARTBEAT", t.heartbeat);
  t.stopGrace = durationFromEnv("TRAVIK_DAEMON_STOP_GRACE", t.stopGrace);
  t.restartGrace = durationFromEnv("TRAVIK_DAEMON_RESTART_GRACE", t.restartGrace);
  t.settle = durationFromEnv("TRAVIK_DAEMON_SETTLE", t.settle);
  return t;
}

void reportBranch(const base::Context& ctx, client::Client& client, const std::string& projectPath,
                  std::string& last) {
  base::SpawnOptions git;
  git.argv = {"git", "-C", projectPath, "branch", "--show-current"};
  git.stdinSpec = base::StdioSpec::devNull();
  auto ran = base::run(ctx, git);
  if (!ran.ok() || !ran->success()) return;
  const std::string branch(base::trimSpace(ran->out));
  if (branch.empty() || branch == last) return;
  client::UpdateSandboxSelfRequest request;
  request.BaseBranch = branch;
  request.ActivitySource = "branch_change";
  request.ActivityAt = base::Timestamp::nowUTC();
  if (auto reported = client.UpdateSandboxSelf(ctx, request); !reported.ok()) {
    if (ctx.done()) return;  // shutting down: nothing was refused
    warn("failed to report branch " + base::quote(branch) + ": " + reported.error().text());
    return;
  }
  last = branch;
}

base::Status RunDaemon(const base::Context& ctx, const std::string& projectPath, bool postCreateActive,
                       const DaemonTimings& timings) {
  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // queue for the signalfd below; children get an empty mask at exec. They stay blocked
  // after the daemon stops listening: a second signal during the last steps is ignored.
  // SIGHUP stops the daemon like SIGTERM (its default would leave the tasks running
  // unsupervised); SIGCHLD tells of adopted orphans to reap.
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGTERM);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGHUP);
  ::sigaddset(&signals, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  base::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) return base::osError("signalfd", "", errno);
  Wakeup wakeup;
  if (wakeup.fd() < 0) return base::osError("eventfd", "", errno);

  TRAVIK_TRY_ASSIGN(const devcontainer::Config config, devcontainer::LoadConfig(projectPath));
  TRAVIK_TRY_ASSIGN(const std::string logDir, process::LogDir());
  if (auto made = base::ensureDir(logDir, 0700); !made.ok()) {
    return base::Error::wrap("failed to create log directory " + logDir, made.error());
  }
  // Whatever the tasks start stays below the daemon, even when it leaves their groups.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // A daemon that crashed left its tasks running: they are ended before new copies start.
  if (auto runDir = runtimepath::RunDir(); runDir.ok() && base::ensureDir(*runDir, 0700).ok()) {
    process::recoverLeftovers(*runDir, timings.stopGrace, [](const std::string& name) {
      say("ending task " + base::quote(name) + " left by a previous daemon");
    });
  }
  std::unique_ptr<client::Client> client;
  if (auto loaded = config::Load(); loaded.ok()) client = client::Client::New(*loaded);
  std::vector<std::string> env;
  if (client) {
    const SandboxEnv sandbox = buildSandboxEnv(ctx, *client);
    env = process::BuildTaskEnv(sandbox.projectPath, sandbox.ports);
  } else {
    env = process::BuildTaskEnv("", {});
  }

  process::ManagerOptions managerOptions;
  managerOptions.restartGrace = timings.restartGrace;
  if (auto record = process::recordPathFor(::getpid()); record.ok()) managerOptions.recordPath = *record;
  process::Manager manager(managerOptions);
  const base::Context daemonCtx = base::Context::withCancel(ctx);
  std::vector<std::thread> threads;
  // Every way out stops the helpers before the manager they use goes away.
  struct Joiner {
    const base::Context& ctx;
    std::vector<std::thread>& threads;
    ~Joiner() {
      ctx.cancel();
      for (std::thread& t : threads) t.join();
    }
  } joiner{daemonCtx, threads};

  const SetupTerminal setup = currentSetupTerminal(postCreateActive);
  std::vector<devcontainer::Task> deferred, now;
  for (const devcontainer::Task& task : config.PostStartCommand) {
    if (postCreateActive && task.WaitForPostCreate && !setup.terminal) {
      say("deferring task " + base::quote(task.Name) + " until postCreateCommand completes");
      deferred.push_back(task);
      continue;
    }
    if (postCreateActive && task.WaitForPostCreate && setup.status == setupstate::StatusFailed) {
      say("postCreateCommand failed; starting task " + base::quote(task.Name) + " for compatibility");
    }
    announce(task);
    now.push_back(task);
  }
  startAnnounced(manager, now, env);
  if (!deferred.empty()) {
    if (auto started = startHelper(threads, "the postCreateCommand waiter",
                                   [&, deferred] {
                                     startDeferredPostStartTasks(daemonCtx, manager, deferred, env,
                                                                 timings.setupPoll);
                                   });
        !started.ok()) {
      warn("cannot wait for postCreateCommand: " + started.error().text());
    }
  }
  if (config.PostStartCommand.empty()) say("no postStartCommand defined");

  std::mutex ipcMu;
  std::condition_variable ipcCv;
  bool ipcListening = false;          // guarded by ipcMu
  bool ipcEnded = false;              // guarded by ipcMu
  std::optional<base::Error> ipcErr;  // guarded by ipcMu
  base::Status ipcThread = startHelper(threads, "the IPC server", [&] {
    base::Status served = base::Error("IPC server: no result");
    // The main thread waits for this one to tell how it ended.
    try {
      served = process::ServeIPC(daemonCtx, manager, [&] {
        std::lock_guard<std::mutex> lock(ipcMu);
        ipcListening = true;
        ipcCv.notify_all();
      });
    } catch (...) {
      served = base::Error("IPC server ended by an exception: " + base::currentExceptionText());
    }
    {
      std::lock_guard<std::mutex> lock(ipcMu);
      ipcEnded = true;
      if (!served.ok()) ipcErr = served.error();
      ipcCv.notify_all();
    }
    wakeup.wake();
  });
  if (!ipcThread.ok()) {
    std::lock_guard<std::mutex> lock(ipcMu);
    ipcEnded = true;
    ipcErr = ipcThread.error();
  }

  TRAVIK_TRY_ASSIGN(const std::string socketPath, process::SocketPath());
  {
    // The line tells a reader that the socket can be connected to.
    std::unique_lock<std::mutex> lock(ipcMu);
    ipcCv.wait(lock, [&] { return ipcListening || ipcEnded; });
  }
  say("IPC socket at " + socketPath);
  if (client) {
    if (auto started = startHelper(
            threads, "the branch heartbeat",
            [&] { runBranchHeartbeatWithClient(daemonCtx, *client, projectPath, timings.heartbeat); });
        !started.ok()) {
      warn("cannot report the branch: " + started.error().text());
    }
  }

  base::Context::Registration onCancel = ctx.onCancel([&wakeup] { wakeup.wake(); });
  // Once start-up has settled (the tasks' watchers and the control socket are waiting),
  // the pages only start-up needed are let go.
  bool settled = false;
  for (;;) {
    pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, settled ? -1 : static_cast<int>(timings.settle.count()));
    if (ready < 0 && errno != EINTR) return base::osError("poll", "", errno);
    if (ready == 0) {
      releaseStartupPages();
      settled = true;
      continue;
    }
    signalfd_siginfo info{};
    bool stop = false, child = false;
    while (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        child = true;
        continue;
      }
      say(std::string("received signal ") + signalDescription(info.ssi_signo) + ", shutting down");
      stop = true;
      break;
    }
    if (stop) break;
    // SIGCHLDs merge: any of them may tell of orphans of the tasks that have ended.
    if (child) manager.ReapAdopted();
    {
      std::lock_guard<std::mutex> lock(ipcMu);
      if (ipcEnded) {
        if (ipcErr) warn("IPC server error: " + ipcErr->text());
        break;
      }
    }
    if (ctx.done()) {
      say("context cancelled, shutting down");
      break;
    }
    uint64_t drained = 0;
    (void)!::read(wakeup.fd(), &drained, sizeof drained);
  }
  onCancel.reset();
  // The grace for the tasks starts now, whatever the helpers below take to end.
  const auto deadline = std::chrono::steady_clock::now() + timings.stopGrace;

  say("stopping all tasks");
  manager.StopAll();
  // The control socket, the heartbeat (its retry sleeps included) and the deferred
  // start end here; a start that raced with the first StopAll is stopped by the second.
  daemonCtx.cancel();
  for (std::thread& t : threads) t.join();
  threads.clear();
  manager.StopAll();
  const std::vector<process::TaskInfo> left = manager.WaitStopped(deadline);
  for (const process::TaskInfo& task : left) {
    warn("task " + base::quote(task.Name) + " did not stop within " +
         base::formatDuration(timings.stopGrace) + "; killing it");
  }
  manager.KillRemaining();
  return {};
}

}  // namespace travik::commands
