/*
 * Starts tasks as child processes in groups of their own, records them by name in tasks_ and
 * follows each with a watcher thread. A start forks the child, confirms its exec, replaces the
 * entry and hands the child and its log to the watcher, which waits, closes the log, updates the
 * state and completes the entry. Stopping only signals the group and changes the state, so the end
 * is learnt through waitDone or, for whole groups, through /proc in WaitStopped. The done flag has
 * a lock of its own, so it can be awaited without mu_.
 */
#include "process/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "process/env.h"

namespace travik::process {

// Shared by tasks_, the watcher and a restart in progress. A new start puts a fresh object into
// the map, so the late exit of an old process changes only its own object and not the new entry's
// state.
struct Manager::Managed {
  devcontainer::Task task;
  std::vector<std::string> env;
  pid_t pid = 0;
  pid_t pgid = 0;
  std::string state;  // guarded by Manager::mu_

  // Completed once the process has been reaped.
  void complete() {
    {
      std::lock_guard<std::mutex> lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
  }
  bool waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(doneMu);
    // The predicate covers a completion that came before the wait as well as spurious wakeups;
    // false means the timeout passed with the process not yet reaped.
    return doneCv.wait_for(lock, timeout, [this] { return done; });
  }
  bool isDone() {
    std::lock_guard<std::mutex> lock(doneMu);
    return done;
  }

 private:
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu
};

namespace {

// The process groups that have a member which is not a zombie. A zombie has ended: a
// task's orphaned children wait for the container's init to reap them, which some
// inits do late or never.
std::set<pid_t> liveGroups() {
  std::set<pid_t> groups;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return groups;
  char buf[512];
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process may end between readdir and open, so a failure here skips only that entry.
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after its last ')'.
    const std::string_view stat(buf, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // For "40 (a) b) S 1 38 ..." the text after the last parenthesis is " S 1 38 ...", which gives
    // state S and group 38. The parent is parsed only to get to the group.
    if (std::sscanf(std::string(stat.substr(paren + 1)).c_str(), " %c %d %d", &state, &ppid, &pgrp) != 3)
      continue;
    if (state != 'Z' && state != 'X') groups.insert(pgrp);
  }
  ::closedir(proc);
  return groups;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(options), stop_(base::Context::withCancel(base::Context::background())) {}

Manager::~Manager() {
  // Cancel before joining: otherwise each join would last until the process ended by itself.
  stop_.cancel();
  std::vector<Watcher> watchers;
  {
    std::unique_lock lock(mu_);
    // The joins must run without mu_, because a watcher takes mu_ to change the state before it
    // can finish; joining under the lock would deadlock.
    watchers.swap(watchers_);
  }
  for (Watcher& w : watchers) w.thread.join();
}

// The caller holds mu_ exclusively. Called before new watchers are added, this keeps finished
// threads from piling up over many restarts.
void Manager::joinFinishedWatchersLocked() {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    // A watcher completes `done` as its last step, so this join returns at once.
    if (it->managed->isDone()) {
      it->thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds mu_ exclusively, so even if the process ends at once, its watcher can't change
// the state until the caller has released the lock.
void Manager::startWatcherLocked(const std::shared_ptr<Managed>& managed, base::Child child,
                                 base::UniqueFd log) {
  std::thread thread([this, managed, child = std::move(child), log = std::move(log)]() mutable {
    // Ends when the process does, or (when the manager goes away) after killing it.
    (void)child.wait(stop_);
    log.reset();
    {
      std::unique_lock lock(mu_);
      // A task that StopTask or StopAll has marked stopped keeps that state when its process ends.
      if (managed->state == kRunning) managed->state = kExited;
    }
    // Must come after mu_ is released: joinFinishedWatchersLocked joins completed watchers while
    // holding mu_, so a completed watcher may not need that lock again.
    managed->complete();
  });
  watchers_.push_back(Watcher{std::move(thread), managed});
}

base::Status Manager::StartTask(const devcontainer::Task& task, const std::vector<std::string>& env) {
  return StartTasks({task}, env).front();
}

// Works in two phases: the loop checks and forks each task, then finishLaunched confirms the execs
// and registers the children. A task that fails writes its error into its own slot and the loop
// goes on; an untouched slot keeps the default Status, which means success.
std::vector<base::Status> Manager::StartTasks(const std::vector<devcontainer::Task>& tasks,
                                              const std::vector<std::string>& env) {
  std::vector<base::Status> results(tasks.size());
  std::unique_lock lock(mu_);

  // Forked, exec not yet confirmed: tasks[index] with its log.
  struct Launch {
    std::size_t index;
    base::StartingChild child;
    base::UniqueFd log;
  };
  std::vector<Launch> launched;
  auto finishLaunched = [&] {
    if (!launched.empty()) joinFinishedWatchersLocked();
    for (Launch& l : launched) {
      const devcontainer::Task& task = tasks[l.index];
      // On failure tasks_ is left alone, so an earlier entry of that name survives, and the log is
      // closed when launched is cleared.
      auto child = l.child.finish();
      if (!child.ok()) {
        results[l.index] = base::Error::wrap("failed to start task " + base::quote(task.Name), child.error());
        continue;
      }
      auto managed = std::make_shared<Managed>();
      managed->task = task;
      managed->env = env;
      managed->pid = child->pid();
      const pid_t pgid = ::getpgid(managed->pid);
      // If getpgid gives no positive id the pid serves, as the child leads the new group it was
      // spawned into.
      managed->pgid = pgid > 0 ? pgid : managed->pid;
      managed->state = kRunning;
      tasks_[task.Name] = managed;
      startWatcherLocked(managed, std::move(*child), std::move(l.log));
    }
    launched.clear();
  };

  // The optional tells whether the lookup was tried, the Result how it went. A failure is kept
  // too, so later tasks report the same error without another try.
  std::optional<base::Result<std::string>> logDir;  // looked up and made once
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const devcontainer::Task& task = tasks[i];
    const std::string name = base::quote(task.Name);
    // A name given twice: the earlier one must be running before the check below.
    for (const Launch& l : launched) {
      if (tasks[l.index].Name == task.Name) {
        // For the names A, B, A the third pass registers A and B first, and the second A is then
        // refused as already running, or tried if the first one failed to exec. The break is
        // required, since finishLaunched clears the vector this loop walks.
        finishLaunched();
        break;
      }
    }
    if (auto it = tasks_.find(task.Name); it != tasks_.end() && it->second->state == kRunning) {
      results[i] = base::Error("task " + name + " is already running");
      continue;
    }
    if (!logDir) {
      logDir = LogDir();
      if (logDir->ok()) {
        if (auto made = base::ensureDir(**logDir, 0700); !made.ok()) {
          logDir = base::Error::wrap("failed to create log directory " + **logDir, made.error());
        }
      }
    }
    if (!logDir->ok()) {
      results[i] = logDir->error();
      continue;
    }
    const std::string logPath = taskLogFile(**logDir, task.Name);
    // Append mode keeps the output of earlier runs, and close-on-exec keeps this descriptor from
    // leaking into other tasks' programs.
    base::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log) {
      results[i] =
          base::Error::wrap("failed to open log file " + logPath, base::osError("open", logPath, errno));
      continue;
    }
    if (task.Args.empty()) {
      results[i] = base::Error("task " + name + " has no command");
      continue;
    }

    base::SpawnOptions spawn;
    spawn.argv = task.Args;
    spawn.env = env;
    spawn.group = base::SpawnOptions::Group::newProcessGroup;
    spawn.stdinSpec = base::StdioSpec::devNull();
    spawn.stdoutSpec = base::StdioSpec::fromFd(log.get());
    spawn.stderrSpec = base::StdioSpec::fromFd(log.get());
    auto child = base::Child::start(spawn);
    if (!child.ok()) {
      results[i] = base::Error::wrap("failed to start task " + name, child.error());
      continue;
    }
    // The log moves along with the child, so it stays open until a watcher owns it.
    launched.push_back(Launch{i, std::move(*child), std::move(log)});
  }
  finishLaunched();
  return results;
}

base::Status Manager::StopTask(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return base::Error("task " + base::quote(name) + " not found");
  Managed& m = *it->second;
  if (m.state != kRunning) {
    return base::Error("task " + base::quote(name) + " is not running (state: " + m.state + ")");
  }
  // The negative id addresses the whole group. On failure the state stays running, so the watcher
  // can still mark the task exited.
  if (::kill(-m.pgid, SIGTERM) != 0) {
    return base::Error::wrap(
        "failed to signal task " + base::quote(name) + " (pgid " + std::to_string(m.pgid) + ")",
        base::Error(base::errnoText(errno)));
  }
  m.state = kStopped;
  return {};
}

// If StopTask fails, as for a task that has already exited, there is no wait and the start follows
// directly; an entry still marked running then makes StartTask refuse. Holding old keeps the
// definition alive after StartTask has replaced the entry.
base::Status Manager::RestartTask(const std::string& name) {
  std::shared_ptr<Managed> old;
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return base::Error("task " + base::quote(name) + " not found");
    old = it->second;
  }
  // The definition is never changed after the entry is made, so reading it unlocked is safe.
  if (StopTask(name).ok()) (void)old->waitDone(options_.restartGrace);
  return StartTask(old->task, old->env);
}

std::vector<TaskInfo> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<TaskInfo> out;
  out.reserve(tasks_.size());
  for (const auto& [name, m] : tasks_) out.push_back(TaskInfo{name, m->pid, m->pgid, m->state});
  return out;
}

void Manager::StopAll() {
  std::unique_lock lock(mu_);
  for (auto& [name, m] : tasks_) {
    if (m->state != kRunning) continue;
    (void)::kill(-m->pgid, SIGTERM);
    // Set whatever kill answered, unlike in StopTask.
    m->state = kStopped;
  }
}

std::optional<Manager::TaskDef> Manager::GetTaskDefAndEnv(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return TaskDef{it->second->task, it->second->env};
}

// Looks at groups rather than at the done flag, because children of a task can outlive its reaped
// leader. mu_ is held only inside List, not during the sleeps, and a grace of zero still makes one
// full check.
std::vector<TaskInfo> Manager::WaitStopped(std::chrono::milliseconds grace) const {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto pollInterval = std::chrono::milliseconds(2);
  for (;;) {
    std::vector<TaskInfo> alive;
    const std::set<pid_t> live = liveGroups();
    for (const TaskInfo& info : List()) {
      if (info.State == kStopped && live.count(static_cast<pid_t>(info.PGID)) != 0) alive.push_back(info);
    }
    const auto now = std::chrono::steady_clock::now();
    if (alive.empty() || now >= deadline) return alive;
    // The pauses grow 2, 4, 8, 16, 32 and then 50 ms, cut to the time left: with a grace of 10 ms,
    // the third pause is at most 4 ms instead of 8.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now));
    pollInterval = std::min(pollInterval * 2, std::chrono::milliseconds(50));
  }
}

void Manager::KillGroup(int64_t pgid) {
  // With 0, kill would signal the caller's own group, and a negative value would turn into the pid
  // of a single process.
  if (pgid > 0) (void)::kill(static_cast<pid_t>(-pgid), SIGKILL);
}

}  // namespace travik::process
