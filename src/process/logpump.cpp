#include "process/logpump.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/thread.h"

namespace travik::process {

// --- RotatingLog

base::Result<std::unique_ptr<RotatingLog>> RotatingLog::open(std::string path, std::size_t cap) {
  // Not O_APPEND: splice refuses files opened for appending. This process is the only
  // writer, so the position it keeps is the end.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::osError("open", path, errno);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return base::osError("seek", path, errno);
  return std::unique_ptr<RotatingLog>(
      new RotatingLog(std::move(path), cap == 0 ? 1 : cap, std::move(fd), static_cast<std::uint64_t>(end)));
}

void RotatingLog::makeRoomLocked() {
  if (size_ < cap_ || rotateLocked()) return;
  // The log cannot be renamed or reopened (a full disk, a read-only folder): it starts
  // over in place rather than growing.
  if (::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0) size_ = 0;
}

bool RotatingLog::rotateLocked() {
  const std::string old = path_ + ".1";
  const std::string next = path_ + ".new";
  // The log's name is never missing, so that `task logs` started during a rotation finds
  // the file: the old file gets its second name first, then the new one takes the first
  // in one rename. A reader following the log sees the old file complete under its new
  // name before the new one appears.
  base::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  auto giveUp = [&next] {
    (void)::unlink(next.c_str());
    return false;
  };
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return giveUp();
  if (::link(path_.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // A file system without hard links: renamed, as the name may then be missing a moment.
    if (::rename(path_.c_str(), old.c_str()) != 0 && errno != ENOENT) return giveUp();
  }
  if (::rename(next.c_str(), path_.c_str()) != 0) return giveUp();
  fd_ = std::move(fd);
  size_ = 0;
  return true;
}

ssize_t RotatingLog::pumpFrom(int pipe, std::size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  makeRoomLocked();
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(cap_ - std::min(size_, std::uint64_t{cap_}), most));
  if (canSplice_) {
    const ssize_t n = ::splice(pipe, nullptr, fd_.get(), nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0 || errno == EAGAIN || errno == EINTR) {
      if (n > 0) size_ += static_cast<std::uint64_t>(n);
      return n;
    }
    if (errno == EINVAL) canSplice_ = false;  // a file system that takes no splice
  }
  // Through this process; also when the log cannot be written (a full disk): the bytes
  // are then read and dropped, since a log must never stop or block the task.
  char buf[65536];
  const ssize_t n = ::read(pipe, buf, std::min(room, sizeof buf));
  if (n > 0 && base::writeAll(fd_.get(), std::string_view(buf, static_cast<size_t>(n)), path_).ok()) {
    size_ += static_cast<std::uint64_t>(n);
  }
  return n;
}

base::Status RotatingLog::write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!data.empty()) {
    makeRoomLocked();
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), cap_ - size_));
    TRAVIK_TRY(base::writeAll(fd_.get(), data.substr(0, part), path_));
    size_ += part;
    data.remove_prefix(part);
  }
  return {};
}

// --- LogPump

LogPump::LogPump(std::size_t cap, base::UniqueFd epoll, base::UniqueFd wake)
    : cap_(cap), epoll_(std::move(epoll)), wake_(std::move(wake)) {}

base::Result<std::unique_ptr<LogPump>> LogPump::create(std::size_t cap) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::osError("epoll_create1", "", errno);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::osError("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0)
    return base::osError("epoll_ctl", "", errno);
  return std::unique_ptr<LogPump>(new LogPump(cap, std::move(epoll), std::move(wake)));
}

base::Status LogPump::start() {
  if (thread_.joinable()) return {};
  TRAVIK_TRY_ASSIGN(thread_, base::startThread("the log thread", [this] { run(); }));
  return {};
}

LogPump::~LogPump() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

base::Result<base::UniqueFd> LogPump::attach(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::osError("pipe2", "", errno);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return base::osError("fcntl", "", errno);
  std::lock_guard<std::mutex> lock(mu_);
  TRAVIK_TRY_ASSIGN(std::shared_ptr<RotatingLog> log, logLocked(path));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = readEnd.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, readEnd.get(), &ev) != 0)
    return base::osError("epoll_ctl", "", errno);
  const int key = readEnd.get();
  sources_[key] = Source{std::move(readEnd), std::move(log)};
  return writeEnd;
}

base::Result<std::shared_ptr<RotatingLog>> LogPump::logLocked(const std::string& path) {
  std::shared_ptr<RotatingLog> log = logs_[path].lock();
  if (!log) {
    TRAVIK_TRY_ASSIGN(std::unique_ptr<RotatingLog> opened, RotatingLog::open(path, cap_));
    log = std::move(opened);
    logs_[path] = log;
  }
  return log;
}

base::Status LogPump::write(const std::string& path, std::string_view data) {
  flush(path);
  std::shared_ptr<RotatingLog> log;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TRAVIK_TRY_ASSIGN(log, logLocked(path));
    // Kept open between lines while a pipe or a line needs it: the last user closes it.
    keep_[path] = log;
  }
  return log->write(data);
}

void LogPump::flush(const std::string& path) {
  std::vector<std::pair<int, std::shared_ptr<RotatingLog>>> pipes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [fd, source] : sources_) {
      if (source.log->path() == path) pipes.emplace_back(fd, source.log);
    }
    // The fds stay open: only the pump's thread removes a source, and it takes mu_ to.
    // Bounded: a writer that outlived its task and floods must not hold this up.
    for (auto& [fd, log] : pipes) {
      for (int k = 0; k < 64 && log->pumpFrom(fd, std::size_t{1} << 20) > 0; ++k) {
      }
    }
  }
}

void LogPump::run() {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  epoll_event events[16];
  bool stopping = false;
  while (!stopping) {
    const int n = ::epoll_wait(epoll_.get(), events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        stopping = true;
        continue;
      }
      std::shared_ptr<RotatingLog> log;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sources_.find(fd);
        if (it == sources_.end()) continue;
        log = it->second.log;
      }
      // A bounded amount per wake-up, so that one flooding task cannot starve the others.
      ssize_t moved = 0;
      std::size_t total = 0;
      while (total < 4 * kChunk && (moved = log->pumpFrom(fd, kChunk)) > 0)
        total += static_cast<size_t>(moved);
      if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard<std::mutex> lock(mu_);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        sources_.erase(fd);  // closes the pipe; the log closes with its last pipe
      }
    }
  }
  // What the pipes hold now still goes to the logs.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fd, source] : sources_) {
    // Bounded: a writer that is still flooding must not hold the stop up.
    for (int k = 0; k < 4 && source.log->pumpFrom(fd, kChunk) > 0; ++k) {
    }
  }
  sources_.clear();
}

}  // namespace travik::process
