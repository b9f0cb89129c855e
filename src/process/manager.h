// The task manager: the daemon's supervised postStartCommand tasks.
//
// Each task runs in a process group of its own (its id is the child's pid), with
// standard input from /dev/null and standard output and error appended to its log file
// (taskLogFile, 0600, in LogDir created 0700). An exit watcher per started process reaps
// it, closes its log and marks the task exited; nothing restarts a task by itself.
// Stopping sends SIGTERM to the whole group and returns at once; the state is then
// `stopped` for good, whatever the process does next.
//
// Locking: one reader-writer lock (mu_) serialises every change. StartTask and
// StartTasks (for their whole run, spawning included), StopTask, StopAll and a watcher's state change hold it
// exclusively; List, GetTaskDefAndEnv and the lookup of RestartTask hold it shared.
// RestartTask waits for the old process without any lock, so other requests proceed
// meanwhile and a restart as a whole is not atomic.
//
// Threads: every member may be called from any thread. Destroying the manager kills
// (SIGKILL, group-wide) whatever processes are still running and joins the watchers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "devcontainer/config.h"

namespace travik::process {

// The states of a managed task.
inline constexpr const char* kRunning = "running";  // started, not seen to exit, not stopped
inline constexpr const char* kExited = "exited";    // ended by itself while running
inline constexpr const char* kStopped = "stopped";  // sent the stop signal (may still be ending)

// One row of List(), sent over the control socket.
struct TaskInfo {
  std::string Name;
  int64_t PID = 0;  // 0 when there is no process
  int64_t PGID = 0;
  std::string State;

  bool operator==(const TaskInfo&) const = default;
};

struct ManagerOptions {
  // How long RestartTask waits for the old process to end after SIGTERM before it starts
  // the new one anyway.
  std::chrono::milliseconds restartGrace = std::chrono::seconds(5);
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts `task` with exactly the environment `env`. Fails with "task %q is already
  // running", "task %q has no command", "failed to start task %q: %w", or an error
  // about the log directory or file; a failed start leaves any earlier entry as it was.
  base::Status StartTask(const devcontainer::Task& task, const std::vector<std::string>& env);
  // StartTask for each of `tasks` in order, with one result each, but forking them all
  // before waiting for any exec, so that the programs start side by side.
  std::vector<base::Status> StartTasks(const std::vector<devcontainer::Task>& tasks,
                                       const std::vector<std::string>& env);
  // SIGTERM to the task's process group; "task %q not found", "task %q is not running
  // (state: %s)" or "failed to signal task %q (pgid %d): %w".
  base::Status StopTask(const std::string& name);
  // Stops the task if it runs (waiting up to restartGrace for it to end), then starts
  // it again with its stored definition and environment.
  base::Status RestartTask(const std::string& name);
  // One row per task ever started, by name.
  std::vector<TaskInfo> List() const;
  // SIGTERM to every running task's group (errors ignored); each becomes stopped.
  void StopAll();
  // The stored definition and environment of a task started before.
  struct TaskDef {
    devcontainer::Task task;
    std::vector<std::string> env;
  };
  std::optional<TaskDef> GetTaskDefAndEnv(const std::string& name) const;

  // Waits until the process group of every stopped task has ended, or `grace` has
  // passed; returns the stopped tasks whose group still has a member then.
  std::vector<TaskInfo> WaitStopped(std::chrono::milliseconds grace) const;
  // SIGKILL to a process group.
  static void KillGroup(int64_t pgid);

  struct Managed;  // internal

 private:
  void startWatcherLocked(const std::shared_ptr<Managed>& managed, base::Child child, base::UniqueFd log);
  void joinFinishedWatchersLocked();

  const ManagerOptions options_;
  // Cancelled by the destructor: every watcher then kills and reaps its process.
  const base::Context stop_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Managed>> tasks_;  // guarded by mu_
  struct Watcher {
    std::thread thread;
    std::shared_ptr<Managed> managed;
  };
  std::vector<Watcher> watchers_;  // guarded by mu_
};

}  // namespace travik::process
