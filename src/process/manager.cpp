#include "process/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/thread.h"
#include "process/env.h"
#include "runtimepath/runtimepath.h"

namespace travik::process {

struct Manager::Managed {
  devcontainer::Task task;
  std::vector<std::string> env;
  pid_t pid = 0;
  pid_t pgid = 0;
  std::uint64_t startTime = 0;  // the leader's, from /proc
  std::uint64_t run = 0;        // this start's number: a family is one run's, not one name's
  std::string state;            // guarded by Manager::mu_
  bool reaped = false;          // guarded by Manager::mu_: the leader's pid may name another process
  bool stopping = false;        // guarded by Manager::mu_: a StopTask waits for the family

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

// One look at the process table, with each process's place relative to this one.
struct Manager::Scan {
  std::vector<ProcEntry> procs;
  // Per process: the run it belongs to (0 for none), and whether it is one this
  // manager may end (a task's, or an orphan this process adopted, or below one).
  std::vector<std::uint64_t> owner;
  std::vector<char> ours;
};

namespace {

using Key = std::pair<pid_t, std::uint64_t>;

// Polls `done` with a growing interval until it is true or `deadline` passes.
template <typename F>
bool pollUntil(std::chrono::steady_clock::time_point deadline, F done) {
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

std::uint64_t ownStartTime() {
  const auto self = readProc(::getpid());
  return self ? self->startTime : 0;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      self_(::getpid()),
      selfStart_(ownStartTime()),
      stop_(base::Context::withCancel(base::Context::background())) {}

Manager::~Manager() {
  {
    std::unique_lock lock(mu_);
    const Scan scan = scanLocked();
    for (std::size_t i = 0; i < scan.procs.size(); ++i) {
      if (scan.ours[i] != 0 && scan.owner[i] != 0)
        (void)signalIfSame(scan.procs[i].pid, scan.procs[i].startTime, SIGKILL);
    }
  }
  stop_.cancel();
  std::vector<Watcher> watchers;
  {
    std::unique_lock lock(mu_);
    watchers.swap(watchers_);
  }
  for (Watcher& w : watchers) w.thread.join();
  pump_.reset();
  if (!options_.recordPath.empty()) ::unlink(options_.recordPath.c_str());
}

Manager::Scan Manager::scanLocked() const {
  Scan scan;
  scan.procs = readProcTable();
  const std::size_t n = scan.procs.size();
  scan.owner.assign(n, 0);
  scan.ours.assign(n, 0);
  std::unordered_map<pid_t, std::size_t> index;
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) index[scan.procs[i].pid] = i;
  std::map<Key, std::uint64_t> leaders;
  std::map<pid_t, std::uint64_t> groups;
  for (const auto& [name, m] : tasks_) {
    if (m->reaped) continue;
    leaders[{m->pid, m->startTime}] = m->run;
    groups[m->pgid] = m->run;
  }
  // A descendant of this process still in the group of a task whose leader has ended
  // is that task's (a group of someone else's would not descend from here).
  for (const auto& [name, m] : tasks_) groups.emplace(m->pgid, m->run);
  // Walks up from each process to this one: the first ancestor (or itself) that is a
  // task's leader, or was seen below one, names its task; reaching this process makes it
  // a descendant, an orphan adopted from a task's tree makes it ours.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t owner = 0;
    bool descendant = false, adopted = false;
    std::size_t at = i;
    for (int depth = 0; depth < 4096; ++depth) {
      const ProcEntry& p = scan.procs[at];
      if (p.pid == self_) break;  // this process itself is nobody's task
      if (owner == 0) {
        if (auto l = leaders.find({p.pid, p.startTime}); l != leaders.end())
          owner = l->second;
        else if (auto a = attributed_.find({p.pid, p.startTime}); a != attributed_.end())
          owner = a->second;
      }
      if (p.ppid == self_) {
        descendant = true;
        adopted = !base::isOwnedChild(p.pid);
        break;
      }
      auto parent = index.find(p.ppid);
      if (parent == index.end()) break;
      at = parent->second;
    }
    if (!descendant) continue;
    const ProcEntry& p = scan.procs[i];
    if (owner == 0) {
      if (auto g = groups.find(p.pgrp); g != groups.end()) owner = g->second;
    }
    scan.owner[i] = owner;
    scan.ours[i] = (owner != 0 || adopted) ? 1 : 0;
  }
  return scan;
}

void Manager::attributeLocked(const Scan& scan) {
  std::map<Key, std::uint64_t> next;
  for (std::size_t i = 0; i < scan.procs.size(); ++i) {
    if (scan.owner[i] != 0) next[{scan.procs[i].pid, scan.procs[i].startTime}] = scan.owner[i];
  }
  attributed_.swap(next);  // processes that are gone are forgotten
}

std::vector<ProcEntry> Manager::familyLocked(const Scan& scan, const Managed& m) const {
  std::vector<ProcEntry> family;
  for (std::size_t i = 0; i < scan.procs.size(); ++i) {
    if (scan.owner[i] == m.run && !scan.procs[i].ended()) family.push_back(scan.procs[i]);
  }
  return family;
}

void Manager::signalFamilyLocked(const Scan& scan, const Managed& m, int sig) {
  // While the leader is unreaped its pid, and so its group's id, cannot name anyone else.
  if (!m.reaped) (void)::kill(-m.pgid, sig);
  for (const ProcEntry& p : familyLocked(scan, m)) (void)signalIfSame(p.pid, p.startTime, sig);
}

bool Manager::familyAlive(const std::shared_ptr<Managed>& m) {
  std::unique_lock lock(mu_);
  const Scan scan = scanLocked();
  attributeLocked(scan);
  return !familyLocked(scan, *m).empty();
}

void Manager::endFamily(const std::shared_ptr<Managed>& m, bool alreadySignalled) {
  if (!alreadySignalled) {
    std::unique_lock lock(mu_);
    const Scan scan = scanLocked();
    attributeLocked(scan);
    if (familyLocked(scan, *m).empty()) return;
    signalFamilyLocked(scan, *m, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.restartGrace;
  // The leader's end is signalled at once; most families end with it, so the process
  // table is looked at from then on.
  while (!closing_.load() && std::chrono::steady_clock::now() < deadline &&
         !m->waitDone(std::chrono::milliseconds(50))) {
  }
  // Once StopAll has begun, the daemon's shutdown ends everything: no one waits here.
  if (pollUntil(deadline, [&] { return closing_.load() || !familyAlive(m); })) return;
  {
    std::unique_lock lock(mu_);
    const Scan scan = scanLocked();
    signalFamilyLocked(scan, *m, SIGKILL);
  }
  (void)pollUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2),
                  [&] { return closing_.load() || !familyAlive(m); });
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

void Manager::writeRecordLocked(std::vector<RecordedTask> running) {
  if (options_.recordPath.empty()) return;
  for (const auto& [name, m] : tasks_) {
    if (!m->reaped) running.push_back(RecordedTask{name, m->pid, m->pgid, m->startTime});
  }
  // Best effort: a record that cannot be written costs only the recovery after a crash.
  (void)base::replaceFile(options_.recordPath, encodeRecord(self_, selfStart_, running));
}

std::string encodeRecord(pid_t daemon, std::uint64_t daemonStart, const std::vector<RecordedTask>& tasks) {
  base::json::Writer w;
  w.beginObject();
  w.key("daemon");
  w.beginObject();
  w.key("pid");
  w.integer(daemon);
  w.key("start");
  w.uinteger(daemonStart);
  w.endObject();
  w.key("tasks");
  w.beginArray();
  for (const RecordedTask& t : tasks) {
    w.beginObject();
    w.key("name");
    w.string(t.name);
    w.key("pid");
    w.integer(t.pid);
    w.key("pgid");
    w.integer(t.pgid);
    w.key("start");
    w.uinteger(t.start);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

base::Status Manager::startWatcherLocked(const std::shared_ptr<Managed>& managed, base::Child child) {
  auto thread = base::startThread("its watcher", [this, managed, child = std::move(child)]() mutable {
    // Ends when the process does, or (when the manager goes away) after killing it.
    (void)child.wait(stop_);
    {
      std::unique_lock lock(mu_);
      managed->reaped = true;
      if (managed->state == kRunning && !managed->stopping) managed->state = kExited;
      // The orphans the leader's end handed to this process, not yet known to be any
      // task's, are taken to be this one's: a task that starts a server in the
      // background and exits is the common case. When the daemon stops, it ends all of
      // them anyway, and the record goes with it.
      if (closing_.load()) {
        lock.unlock();
        managed->complete();
        return;
      }
      // Whatever fails here, the task's end is still told to those who wait for it.
      try {
        const Scan scan = scanLocked();
        attributeLocked(scan);
        for (std::size_t i = 0; i < scan.procs.size(); ++i) {
          const ProcEntry& p = scan.procs[i];
          if (scan.ours[i] != 0 && scan.owner[i] == 0 && p.ppid == self_ && p.startTime >= managed->startTime)
            attributed_[{p.pid, p.startTime}] = managed->run;
        }
        writeRecordLocked();
      } catch (...) {
        base::logLine("task " + base::quote(managed->task.Name) +
                      ": recording its end failed: " + base::currentExceptionText());
      }
    }
    managed->complete();
  });
  if (!thread.ok()) return thread.error();
  watchers_.push_back(Watcher{std::move(*thread), managed});
  return {};
}

base::Status Manager::StartTask(const devcontainer::Task& task, const std::vector<std::string>& env) {
  return StartTasks({task}, env).front();
}

std::vector<base::Status> Manager::StartTasks(const std::vector<devcontainer::Task>& tasks,
                                              const std::vector<std::string>& env) {
  std::vector<base::Status> results(tasks.size());
  std::unique_lock lock(mu_);

  // Forked, exec not yet confirmed: tasks[index].
  struct Launch {
    std::size_t index;
    base::StartingChild child;
    std::uint64_t startTime = 0;
  };
  std::vector<Launch> launched;
  auto finishLaunched = [&] {
    if (launched.empty()) return;
    // The pump's thread starts once the batch has forked: until then this process may
    // be single-threaded, and forks are cheaper so. The output waits in the pipes.
    if (auto started = pump_->start(); !started.ok()) {
      for (Launch& l : launched) {
        results[l.index] =
            base::Error::wrap("failed to start task " + base::quote(tasks[l.index].Name), started.error());
      }
      launched.clear();  // killed and reaped with their StartingChild
      return;
    }
    joinFinishedWatchersLocked();
    // The record lists the batch before any of it has run its first instruction: the
    // fork's start time is the exec'd program's too. One that then fails to exec is
    // listed for a moment, harmlessly (it is reaped at once, so it never matches).
    std::vector<RecordedTask> forked;
    for (Launch& l : launched) {
      const std::optional<ProcEntry> proc = readProc(l.child.pid());
      l.startTime = proc ? proc->startTime : 0;
      forked.push_back(RecordedTask{tasks[l.index].Name, l.child.pid(), l.child.pid(), l.startTime});
    }
    writeRecordLocked(forked);
    for (Launch& l : launched) {
      const devcontainer::Task& task = tasks[l.index];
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
      managed->pgid = pgid > 0 ? pgid : managed->pid;
      managed->startTime = l.startTime;
      managed->state = kRunning;
      managed->run = ++runs_;
      if (auto watched = startWatcherLocked(managed, std::move(*child)); !watched.ok()) {
        // The Child went with the thread that could not start: killed and reaped.
        results[l.index] =
            base::Error::wrap("failed to start task " + base::quote(task.Name), watched.error());
        continue;
      }
      tasks_[task.Name] = managed;
      runNames_[managed->run] = task.Name;
    }
    launched.clear();
  };

  std::optional<base::Result<std::string>> logDir;  // looked up and made once
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const devcontainer::Task& task = tasks[i];
    const std::string name = base::quote(task.Name);
    // A name given twice: the earlier one must be running before the check below.
    for (const Launch& l : launched) {
      if (tasks[l.index].Name == task.Name) {
        finishLaunched();
        break;
      }
    }
    if (auto it = tasks_.find(task.Name); it != tasks_.end() && it->second->state == kRunning) {
      results[i] = base::Error("task " + name + " is already running");
      continue;
    }
    if (closing_.load()) {
      results[i] = base::Error("task " + name + " not started: the daemon is stopping");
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
    if (!pump_) {
      auto pump = LogPump::create(options_.logCap);
      if (!pump.ok()) {
        results[i] = base::Error::wrap("failed to open log file " + logPath, pump.error());
        continue;
      }
      pump_ = std::move(*pump);
    }
    auto log = pump_->attach(logPath);
    if (!log.ok()) {
      results[i] = base::Error::wrap("failed to open log file " + logPath, log.error());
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
    spawn.stdoutSpec = base::StdioSpec::fromFd(log->get());
    spawn.stderrSpec = base::StdioSpec::fromFd(log->get());
    auto child = base::Child::start(spawn);
    // This process's copy of the pipe closes here: the pump sees the end of input once
    // the task and whatever it started have closed theirs.
    if (!child.ok()) {
      results[i] = base::Error::wrap("failed to start task " + name, child.error());
      continue;
    }
    launched.push_back(Launch{i, std::move(*child), 0});
  }
  finishLaunched();
  return results;
}

base::Status Manager::StopTask(const std::string& name) {
  std::shared_ptr<Managed> m;
  bool joined = false;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return base::Error("task " + base::quote(name) + " not found");
    m = it->second;
    if (m->state != kRunning) {
      return base::Error("task " + base::quote(name) + " is not running (state: " + m->state + ")");
    }
    if (m->stopping) {
      joined = true;
    } else {
      // Looked at before the signal: once the leader has ended, the children it leaves
      // are known to be this task's only from having been seen below it.
      const Scan scan = scanLocked();
      attributeLocked(scan);
      if (::kill(-m->pgid, SIGTERM) != 0) {
        return base::Error::wrap(
            "failed to signal task " + base::quote(name) + " (pgid " + std::to_string(m->pgid) + ")",
            base::Error(base::errnoText(errno)));
      }
      m->stopping = true;
      for (const ProcEntry& p : familyLocked(scan, *m)) (void)signalIfSame(p.pid, p.startTime, SIGTERM);
    }
  }
  endFamily(m, true);
  // The leader is reaped right after it ends; the state changes once that is done.
  (void)m->waitDone(std::chrono::seconds(2));
  std::unique_lock lock(mu_);
  if (!joined || m->state == kRunning) m->state = kStopped;
  m->stopping = false;
  return {};
}

base::Status Manager::RestartTask(const std::string& name) {
  std::shared_ptr<Managed> old;
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return base::Error("task " + base::quote(name) + " not found");
    old = it->second;
  }
  // The definition is never changed after the entry is made, so reading it unlocked is safe.
  if (!StopTask(name).ok()) endFamily(old, false);  // what an exited run left behind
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
  closing_.store(true);
  const Scan scan = scanLocked();  // before the leaders end and hand their children over
  attributeLocked(scan);
  for (auto& [name, m] : tasks_) {
    if (m->state != kRunning) continue;
    (void)::kill(-m->pgid, SIGTERM);
    m->state = kStopped;
  }
  for (std::size_t i = 0; i < scan.procs.size(); ++i) {
    if (scan.ours[i] != 0 && !scan.procs[i].ended())
      (void)signalIfSame(scan.procs[i].pid, scan.procs[i].startTime, SIGTERM);
  }
}

std::optional<Manager::TaskDef> Manager::GetTaskDefAndEnv(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return TaskDef{it->second->task, it->second->env};
}

std::vector<TaskInfo> Manager::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::vector<TaskInfo> alive;
  (void)pollUntil(deadline, [&] {
    alive.clear();
    std::unique_lock lock(mu_);
    const Scan scan = scanLocked();
    attributeLocked(scan);
    bool any = false;
    std::set<std::string> names;
    for (std::size_t i = 0; i < scan.procs.size(); ++i) {
      if (scan.ours[i] == 0 || scan.procs[i].ended()) continue;
      any = true;
      if (scan.owner[i] != 0) names.insert(runNames_.at(scan.owner[i]));
    }
    for (const std::string& name : names) {
      const Managed& m = *tasks_.at(name);
      alive.push_back(TaskInfo{name, m.pid, m.pgid, m.state});
    }
    return !any;
  });
  return alive;
}

void Manager::KillRemaining() {
  {
    std::unique_lock lock(mu_);
    for (auto& [name, m] : tasks_) {
      if (!m->reaped) (void)::kill(-m->pgid, SIGKILL);
    }
    const Scan scan = scanLocked();
    for (std::size_t i = 0; i < scan.procs.size(); ++i) {
      if (scan.ours[i] != 0 && !scan.procs[i].ended())
        (void)signalIfSame(scan.procs[i].pid, scan.procs[i].startTime, SIGKILL);
    }
  }
  (void)WaitStopped(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ReapAdopted();
}

void Manager::ReapAdopted() {
  std::unique_lock lock(mu_);
  const Scan scan = scanLocked();
  attributeLocked(scan);
  std::vector<pid_t> zombies;
  for (const ProcEntry& p : scan.procs) {
    if (p.ppid == self_ && p.ended()) zombies.push_back(p.pid);
  }
  if (!zombies.empty()) (void)base::reapAdopted(zombies);
}

// --- crash records

base::Result<std::string> recordPathFor(pid_t daemon) {
  TRAVIK_TRY_ASSIGN(const std::string dir, runtimepath::RunDir());
  return dir + "/tasks-" + std::to_string(daemon) + ".json";
}

namespace {

bool alive(pid_t pid, std::uint64_t start) {
  const std::optional<ProcEntry> p = readProc(pid);
  return p && !p->ended() && p->startTime == start;
}

// The group of a recorded task still has members that are the task's: its leader runs,
// or the number is nobody's pid any more (so no one made a new group with it).
std::vector<ProcEntry> leftMembers(const RecordedTask& r, const std::vector<ProcEntry>& table) {
  std::vector<ProcEntry> members;
  bool numberReused = false;
  for (const ProcEntry& p : table) {
    if (p.pid == r.pgid && p.startTime != r.start) numberReused = true;
    if (p.pgrp == r.pgid && !p.ended()) members.push_back(p);
  }
  if (numberReused) members.clear();
  return members;
}

}  // namespace

void recoverLeftovers(const std::string& runDir, std::chrono::milliseconds grace,
                      const std::function<void(const std::string& name)>& ending) {
  DIR* dir = ::opendir(runDir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> files;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 11 && name.substr(0, 6) == "tasks-" && name.substr(name.size() - 5) == ".json")
      files.emplace_back(name);
  }
  ::closedir(dir);

  std::vector<RecordedTask> ended;
  std::vector<std::string> done;
  for (const std::string& file : files) {
    const std::string path = runDir + "/" + file;
    auto text = base::readFile(path);
    if (!text.ok()) continue;
    auto parsed = base::json::parseFirst(*text);
    if (!parsed.ok() || !parsed->is_object()) {
      done.push_back(path);  // not a record this program wrote completely: nothing to go by
      continue;
    }
    const boost::json::object& o = parsed->as_object();
    auto number = [](const boost::json::object& obj, std::string_view key) -> std::uint64_t {
      const boost::json::value* v = obj.if_contains(key);
      if (v == nullptr) return 0;
      if (v->is_uint64()) return v->as_uint64();
      if (v->is_int64() && v->as_int64() > 0) return static_cast<std::uint64_t>(v->as_int64());
      return 0;
    };
    const boost::json::value* daemon = o.if_contains("daemon");
    if (daemon != nullptr && daemon->is_object()) {
      const auto pid = static_cast<pid_t>(number(daemon->as_object(), "pid"));
      if (alive(pid, number(daemon->as_object(), "start"))) continue;  // a daemon that still runs
    }
    done.push_back(path);
    const boost::json::value* tasks = o.if_contains("tasks");
    if (tasks == nullptr || !tasks->is_array()) continue;
    for (const boost::json::value& t : tasks->as_array()) {
      if (!t.is_object()) continue;
      RecordedTask r;
      if (const boost::json::value* n = t.as_object().if_contains("name"); n != nullptr && n->is_string())
        r.name = std::string(n->as_string());
      r.pid = static_cast<pid_t>(number(t.as_object(), "pid"));
      r.pgid = static_cast<pid_t>(number(t.as_object(), "pgid"));
      r.start = number(t.as_object(), "start");
      if (r.pid <= 0 || r.pgid <= 0 || !alive(r.pid, r.start)) continue;
      ending(r.name);
      // The leader runs, so the group's number is still its group's.
      if (signalIfSame(r.pid, r.start, SIGTERM)) (void)::kill(-r.pgid, SIGTERM);
      ended.push_back(r);
    }
  }

  auto leftAny = [&](bool kill) {
    const std::vector<ProcEntry> table = readProcTable();
    bool any = false;
    for (const RecordedTask& r : ended) {
      for (const ProcEntry& p : leftMembers(r, table)) {
        any = true;
        if (kill) (void)signalIfSame(p.pid, p.startTime, SIGKILL);
      }
    }
    return any;
  };
  if (!ended.empty() &&
      !pollUntil(std::chrono::steady_clock::now() + grace, [&] { return !leftAny(false); })) {
    (void)leftAny(true);
    (void)pollUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2),
                    [&] { return !leftAny(false); });
  }
  for (const std::string& path : done) ::unlink(path.c_str());
}

}  // namespace travik::process
