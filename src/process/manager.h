// The task manager: the daemon's supervised postStartCommand tasks.
//
// Each task runs in a process group of its own (its id is the child's pid), with
// standard input from /dev/null and standard output and error going through a pipe into
// its log file (taskLogFile, 0600, in LogDir created 0700), which the LogPump caps at
// 10 MiB and rotates. An exit watcher per started process reaps it and marks the task
// exited; nothing restarts a task by itself.
//
// Which processes are a task's. The daemon is meant to be the subreaper of everything
// its tasks start (PR_SET_CHILD_SUBREAPER, set by the daemon), so every such process,
// even one that left the task's group and session with setsid, has the daemon as an
// ancestor. A task's family is then: the processes descending from its leader, those in
// its group, and the orphans the daemon adopted from it (remembered while they were
// still below the leader, or taken when the leader ends). Processes that do not descend
// from this one are never signalled, whatever their numbers, and each signal goes
// through a pidfd checked against the process's start time (process/proctable.h).
//
// Stopping sends SIGTERM to the group and the family, waits up to stopGrace for all of
// them to end, then sends SIGKILL to what is left; the state turns `stopped` once the
// family is gone, and StopTask returns then. Restarting stops so (or ends the leftovers
// of an exited run) before it starts again.
//
// With recordPath set, the manager keeps a record of its running tasks there (group,
// leader pid and start time, and this process's own pid and start time), replaced
// atomically whenever it changes, so that a daemon started after this one crashed can
// end what it left (recoverLeftovers).
//
// Locking: one reader-writer lock (mu_) serialises every change. StartTask and
// StartTasks (spawning included), the state changes of StopTask and StopAll, and a
// watcher's state change hold it exclusively; List, GetTaskDefAndEnv and lookups hold it
// shared. Waiting for processes to end holds no lock.
//
// Threads: every member may be called from any thread. Destroying the manager kills
// (SIGKILL) whatever family is still alive, joins the watchers and removes the record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "process/logpump.h"
#include "process/proctable.h"

namespace travik::process {

// The states of a managed task.
inline constexpr const char* kRunning = "running";  // started, not seen to exit, not stopped
inline constexpr const char* kExited = "exited";    // ended by itself while running
inline constexpr const char* kStopped = "stopped";  // stopped, its processes gone (or killed at exit)

// One row of List(), sent over the control socket.
struct TaskInfo {
  std::string Name;
  int64_t PID = 0;  // 0 when there is no process
  int64_t PGID = 0;
  std::string State;

  bool operator==(const TaskInfo&) const = default;
};

struct ManagerOptions {
  // How long StopTask and RestartTask wait for a task's processes to end after SIGTERM
  // before they send SIGKILL.
  std::chrono::milliseconds restartGrace = std::chrono::seconds(5);
  // Non-empty: the crash record's path.
  std::string recordPath;
  std::size_t logCap = kLogCapBytes;
};

// One running task in a crash record.
struct RecordedTask {
  std::string name;
  pid_t pid = 0;
  pid_t pgid = 0;
  std::uint64_t start = 0;  // the leader's start time (/proc/<pid>/stat)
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
  // Ends the task's processes (see above); "task %q not found", "task %q is not running
  // (state: %s)" or "failed to signal task %q (pgid %d): %w". A second stop while one
  // is under way waits for it.
  base::Status StopTask(const std::string& name);
  // Stops the task if it runs (or ends what an exited run left), then starts it again
  // with its stored definition and environment.
  base::Status RestartTask(const std::string& name);
  // One row per task ever started, by name.
  std::vector<TaskInfo> List() const;
  // SIGTERM to every running task's group and to every process of theirs (errors
  // ignored); each running task becomes stopped. Does not wait. From then on no task
  // starts and StopTask and RestartTask wait no more (the caller is shutting down).
  void StopAll();
  // The stored definition and environment of a task started before.
  struct TaskDef {
    devcontainer::Task task;
    std::vector<std::string> env;
  };
  std::optional<TaskDef> GetTaskDefAndEnv(const std::string& name) const;

  // Waits until no process descending from this one is left (the owned children of
  // `keep` aside), or `deadline` has passed; returns the tasks whose family is still
  // alive then.
  std::vector<TaskInfo> WaitStopped(std::chrono::steady_clock::time_point deadline);
  // SIGKILL to every process descending from this one, then waits (briefly) for them.
  void KillRemaining();
  // Reaps the adopted orphans that have exited (call on SIGCHLD).
  void ReapAdopted();

  struct Managed;  // internal

 private:
  struct Scan;
  Scan scanLocked() const;
  std::vector<ProcEntry> familyLocked(const Scan& scan, const Managed& m) const;
  void attributeLocked(const Scan& scan);
  void signalFamilyLocked(const Scan& scan, const Managed& m, int sig);
  bool familyAlive(const std::shared_ptr<Managed>& m);
  void endFamily(const std::shared_ptr<Managed>& m, bool alreadySignalled);
  // The record of the running tasks, with `starting` (forked, not yet entered) too.
  void writeRecordLocked(std::vector<RecordedTask> starting = {});
  base::Status startWatcherLocked(const std::shared_ptr<Managed>& managed, base::Child child);
  void joinFinishedWatchersLocked();

  const ManagerOptions options_;
  const pid_t self_;
  const std::uint64_t selfStart_;
  // Cancelled by the destructor: every watcher then kills and reaps its process.
  const base::Context stop_;
  std::unique_ptr<LogPump> pump_;     // made on the first start; guarded by mu_
  std::atomic<bool> closing_{false};  // StopAll has begun

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Managed>> tasks_;  // guarded by mu_
  // Descendants seen below a task's run, by (pid, start time): orphans keep their run.
  std::map<std::pair<pid_t, std::uint64_t>, std::uint64_t> attributed_;  // guarded by mu_
  std::uint64_t runs_ = 0;                                               // guarded by mu_
  std::map<std::uint64_t, std::string> runNames_;                        // guarded by mu_
  struct Watcher {
    std::thread thread;
    std::shared_ptr<Managed> managed;
  };
  std::vector<Watcher> watchers_;  // guarded by mu_
};

// The record's text: {"daemon":{"pid":..,"start":..},"tasks":[{"name":..,"pid":..,
// "pgid":..,"start":..},...]} and a line feed.
std::string encodeRecord(pid_t daemon, std::uint64_t daemonStart, const std::vector<RecordedTask>& tasks);

// The path of this daemon's crash record: RunDir()/tasks-<pid>.json.
base::Result<std::string> recordPathFor(pid_t daemon);

// Ends the tasks that daemons no longer running left behind, as their records in
// `runDir` say: each task whose leader still runs with the recorded start time gets
// SIGTERM to its group, and SIGKILL after `grace`; `ending` is called with each such
// task's name first. A group whose leader's number now belongs to another process is
// left alone. The records are removed; those of a daemon still running are kept.
void recoverLeftovers(const std::string& runDir, std::chrono::milliseconds grace,
                      const std::function<void(const std::string& name)>& ending);

}  // namespace travik::process
