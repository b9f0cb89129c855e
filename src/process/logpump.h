// LogPump: task output into size-capped log files.
//
// A task writes into a pipe; one thread of the pump moves what arrives into the task's
// log file (splice, so the bytes do not pass through this process) and rotates the file
// when it reaches the cap: <log> is renamed to <log>.1 (replacing the previous one) and
// a new <log> is started. So at most twice the cap stays on disk per log, however much a
// task writes. The pipe stays pumped until its last writer closes it, which may be a
// descendant that outlived the task; every pipe of one log path shares one open file,
// so successive runs of a task append to the same log and rotate it together.
//
// Threads: attach from any thread; the pump's own thread does all the copying. The
// destructor moves what the pipes hold at that moment and stops.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

namespace travik::process {

inline constexpr std::size_t kLogCapBytes = std::size_t{10} << 20;

// One log file with rotation: appends to `path` until it holds `cap` bytes, then renames
// it to path + ".1" and starts a new one. Any thread; writes are serialised.
class RotatingLog {
 public:
  // Opens (creating, 0600) `path` for appending.
  static base::Result<std::unique_ptr<RotatingLog>> open(std::string path, std::size_t cap = kLogCapBytes);
  // Moves what `pipe` holds now (up to `most` bytes) into the log. Returns the bytes moved,
  // 0 at end of input, -1 with errno EAGAIN when nothing is there.
  ssize_t pumpFrom(int pipe, std::size_t most);
  // Appends `data` (a program's own lines, not a task's).
  base::Status write(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, std::size_t cap, base::UniqueFd fd, std::uint64_t size)
      : path_(std::move(path)), cap_(cap), fd_(std::move(fd)), size_(size) {}
  bool rotateLocked();
  void makeRoomLocked();

  const std::string path_;
  const std::size_t cap_;
  std::mutex mu_;
  base::UniqueFd fd_;      // guarded by mu_
  std::uint64_t size_;     // guarded by mu_
  bool canSplice_ = true;  // guarded by mu_
};

class LogPump {
 public:
  // A pump whose thread start() starts: pipes may be attached before, and their bytes
  // wait in them (a forking caller stays single-threaded, which makes its forks cheaper).
  static base::Result<std::unique_ptr<LogPump>> create(std::size_t cap = kLogCapBytes);
  // Starts the pump's thread (once); fails when no thread can be started.
  base::Status start();
  ~LogPump();
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;

  // A new pipe into the log at `path` (opened or created on first use); returns the
  // write end (close-on-exec) for the child's standard output and error.
  base::Result<base::UniqueFd> attach(const std::string& path);
  // Appends a program's own line to the log at `path`, after what its pipes hold now.
  base::Status write(const std::string& path, std::string_view data);
  // Moves what the pipes into `path` hold now into it (a task has ended: its last
  // output goes before the next line).
  void flush(const std::string& path);

 private:
  LogPump(std::size_t cap, base::UniqueFd epoll, base::UniqueFd wake);
  void run();
  base::Result<std::shared_ptr<RotatingLog>> logLocked(const std::string& path);
  struct Source {
    base::UniqueFd pipe;
    std::shared_ptr<RotatingLog> log;
  };

  const std::size_t cap_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // eventfd: stop
  std::thread thread_;
  std::mutex mu_;
  std::map<int, Source> sources_;                             // guarded by mu_, by read fd
  std::map<std::string, std::weak_ptr<RotatingLog>> logs_;    // guarded by mu_
  std::map<std::string, std::shared_ptr<RotatingLog>> keep_;  // guarded by mu_: logs written to directly
};

}  // namespace travik::process
