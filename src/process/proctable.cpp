#include "process/proctable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"

namespace travik::process {
namespace {

// "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
// utime stime cutime cstime priority nice num_threads itrealvalue starttime ...": comm
// may hold anything, spaces and parentheses included, so fields are read after its last ')'.
std::optional<ProcEntry> parseStat(pid_t pid, std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.state = stat[paren + 2];
  const char* p = stat.data() + paren + 3;
  const char* end = stat.data() + stat.size();
  // Fields after the state: ppid is the 1st, pgrp the 2nd, session the 3rd, starttime the 19th.
  for (int field = 1; field <= 19 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    char* next = nullptr;
    const unsigned long long v = std::strtoull(p, &next, 10);
    if (next == p) return std::nullopt;
    if (field == 1) e.ppid = static_cast<pid_t>(v);
    if (field == 2) e.pgrp = static_cast<pid_t>(v);
    if (field == 3) e.session = static_cast<pid_t>(v);
    if (field == 19) e.startTime = v;
    p = next;
  }
  if (e.startTime == 0 && e.pid != 1) return std::nullopt;
  return e;
}

std::optional<ProcEntry> readStatAt(int dirFd, const char* name, pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", name);
  base::UniqueFd fd(::openat(dirFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return parseStat(pid, std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::optional<ProcEntry> readProc(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%d", static_cast<int>(pid));
  return readStatAt(AT_FDCWD, name, pid);
}

std::vector<ProcEntry> readProcTable() {
  std::vector<ProcEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const int dirFd = ::dirfd(proc);
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (auto e = readStatAt(dirFd, entry->d_name, pid)) out.push_back(*e);
  }
  ::closedir(proc);
  return out;
}

bool signalIfSame(pid_t pid, std::uint64_t startTime, int sig) {
  if (pid <= 0) return false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // The pidfd pins the process that has the number now; if that is the one we mean,
  // the signal reaches it even if the number is reused a moment later.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    const std::optional<ProcEntry> now = readProc(pid);
    if (!now || now->startTime != startTime || now->ended()) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
  }
  if (errno == ESRCH) return false;
#endif
  const std::optional<ProcEntry> now = readProc(pid);
  if (!now || now->startTime != startTime || now->ended()) return false;
  return ::kill(pid, sig) == 0;
}

}  // namespace travik::process
