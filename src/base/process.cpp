#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/oserror.h"
#include "base/quote.h"

namespace travik::base {

// ---------------------------------------------------------------------------------------
// Child setup between fork and exec. Everything here runs in the forked child of a
// possibly multi-threaded parent: only async-signal-safe calls, no allocation, no locks.

namespace {

enum class Stage : int { group = 1, terminal = 2, stdio = 3, chdir = 4, exec = 5 };

// What the child writes to the report pipe when it cannot exec.
struct ChildReport {
  int stage;
  int errnum;
};

constexpr int kSameAsStdout = -2;

// Everything the child needs, prepared by the parent before fork.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  SpawnOptions::Group group;
  int terminal;   // the PTY slave to make the controlling terminal, or -1
  int source[3];  // descriptor to install as 0, 1, 2; -1 leaves it, kSameAsStdout (2 only)
  int reportFd;
};

[[noreturn]] void failInChild(int reportFd, Stage stage) {
  ChildReport report{static_cast<int>(stage), errno};
  while (::write(reportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void execInChild(ExecPlan plan) {
  // Signals are blocked (the parent blocked them all before fork), so no handler of the
  // parent can run here. Caught signals go back to the default; of the ignored ones,
  // SIGPIPE, SIGINT and SIGTERM are restored too, since a child that inherits "ignore"
  // for them never dies of a closed pipe or a ^C.
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // signals reserved by libc
    bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (sig == SIGPIPE || sig == SIGINT || sig == SIGTERM) reset = current.sa_handler != SIG_DFL;
    if (reset) ::sigaction(sig, &defaultAction, nullptr);
  }

  if (plan.group == SpawnOptions::Group::newSession && ::setsid() < 0)
    failInChild(plan.reportFd, Stage::group);
  if (plan.group == SpawnOptions::Group::newProcessGroup && ::setpgid(0, 0) < 0) {
    failInChild(plan.reportFd, Stage::group);
  }
  // A session leader without a terminal acquires the slave; its group becomes the
  // terminal's foreground group, so job control and ^C work as on a login.
  if (plan.terminal >= 0 && ::ioctl(plan.terminal, TIOCSCTTY, 0) < 0) {
    failInChild(plan.reportFd, Stage::terminal);
  }

  // Sources among 0..2 would be overwritten by the dup2 of another stream; move them
  // (and the report pipe) above 2 first.
  if (plan.reportFd < 3) {
    int moved = ::fcntl(plan.reportFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    plan.reportFd = moved;
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.source[i] >= 0 && plan.source[i] < 3 && plan.source[i] != i) {
      plan.source[i] = ::fcntl(plan.source[i], F_DUPFD_CLOEXEC, 3);
      if (plan.source[i] < 0) failInChild(plan.reportFd, Stage::stdio);
    }
  }
  for (int i = 0; i < 3; ++i) {
    int source = plan.source[i] == kSameAsStdout ? 1 : plan.source[i];
    if (source < 0) continue;
    if (source == i) {
      // dup2 onto itself keeps the close-on-exec flag; clear it by hand.
      if (::fcntl(i, F_SETFD, 0) < 0) failInChild(plan.reportFd, Stage::stdio);
      continue;
    }
    int r;
    while ((r = ::dup2(source, i)) < 0 && errno == EINTR) {
    }
    if (r < 0) failInChild(plan.reportFd, Stage::stdio);
  }

#ifdef SYS_close_range
  // Descriptors opened elsewhere in the program without O_CLOEXEC must not leak either.
  // Older kernels lack the call; everything this library opens is close-on-exec anyway.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failInChild(plan.reportFd, Stage::chdir);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  failInChild(plan.reportFd, Stage::exec);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  // Without it (ENOSYS on kernels before 5.3, or EMFILE) waits fall back to polling.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return osError("pipe2", "", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return okStatus();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The children a Child owns, so that a subreaper's reaping of adopted orphans
// (reapAdopted) never takes one of them. A pid enters at fork, under the same lock that
// reapAdopted holds, and leaves once its owner has reaped it (or released it).

namespace {

std::mutex gOwnedMu;
std::set<pid_t>& ownedChildren() {
  static std::set<pid_t>* owned = new std::set<pid_t>();  // never destroyed: watchers may outlive main
  return *owned;
}

void forgetOwned(pid_t pid) {
  std::lock_guard<std::mutex> lock(gOwnedMu);
  ownedChildren().erase(pid);
}

}  // namespace

bool isOwnedChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(gOwnedMu);
  return ownedChildren().count(pid) != 0;
}

int reapAdopted(const std::vector<pid_t>& children) {
  std::lock_guard<std::mutex> lock(gOwnedMu);
  int reaped = 0;
  for (pid_t pid : children) {
    if (pid <= 0 || ownedChildren().count(pid) != 0) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid)
      ++reaped;
  }
  return reaped;
}

// ---------------------------------------------------------------------------------------
// Waiting on a Context.

namespace {

// An eventfd that becomes readable when the context is cancelled, so a poll() can wait
// for the child and for cancellation at once.
class CancelWaker {
 public:
  Status start(const Context& ctx) {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) return osError("eventfd", "", errno);
    int fd = fd_.get();
    registration_ = ctx.onCancel([fd] {
      uint64_t one = 1;
      ssize_t r = ::write(fd, &one, sizeof one);
      (void)r;
    });
    return okStatus();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  // Declared after fd_ so that it unregisters (and waits out a running callback) before
  // the descriptor closes.
  Context::Registration registration_;
};

// The poll() timeout that ends at the context's deadline, at most capMs when >= 0.
int pollTimeout(const Context& ctx, int capMs) {
  int timeout = -1;
  if (std::optional<Context::Clock::duration> left = ctx.remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  if (capMs >= 0 && (timeout < 0 || timeout > capMs)) timeout = capMs;
  return timeout;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The owner.

struct Child::State {
  pid_t pid = -1;
  bool ownGroup = false;
  UniqueFd pidfd;  // invalid when pidfd_open is unavailable
  UniqueFd stdinPipe, stdoutPipe, stderrPipe;

  std::mutex mu;
  // Set once the child is reaped; the pid may belong to another process after that, so
  // signalling is only done under mu with status unset.
  std::optional<int> status;  // guarded by mu
  int lostErrno = 0;          // guarded by mu; waitpid failed (someone else reaped it)

  // Reaps the child if it has exited. True once reaped (now or before).
  bool reapNoHang() {
    std::lock_guard<std::mutex> lock(mu);
    if (status || lostErrno != 0) return true;
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
      status = raw;
      forgetOwned(pid);
      return true;
    }
    if (r < 0) {
      lostErrno = errno;
      forgetOwned(pid);
      return true;
    }
    return false;
  }

  int sendSignal(int sig) {
    if (ownGroup) {
      // The leader too, in case it moved itself to another group.
      int r = ::kill(-pid, sig);
      int err = errno;
      if (::kill(pid, sig) == 0) r = 0;
      return r == 0 ? 0 : err;
    }
#ifdef SYS_pidfd_send_signal
    if (pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0) return 0;
    if (pidfd && errno != ENOSYS) return errno;
#endif
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }

  void kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (!status && lostErrno == 0) sendSignal(SIGKILL);
  }

  // Blocks until the child is reaped; only for a child that was sent SIGKILL.
  void reapBlocking() {
    int intervalMs = 1;
    while (!reapNoHang()) {
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        ::poll(nullptr, 0, intervalMs);
        intervalMs = std::min(intervalMs * 2, 50);
      }
    }
  }

  Result<int> reaped() {
    std::lock_guard<std::mutex> lock(mu);
    if (status) return *status;
    return osError("wait", "", lostErrno);
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || state_->reapNoHang()) return;
  state_->kill();
  state_->reapBlocking();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }
int Child::pidfd() const { return state_ ? state_->pidfd.get() : -1; }

pid_t Child::release() {
  const pid_t pid = this->pid();
  if (pid > 0) forgetOwned(pid);
  state_.reset();
  return pid;
}
UniqueFd& Child::stdinPipe() { return state_->stdinPipe; }
UniqueFd& Child::stdoutPipe() { return state_->stdoutPipe; }
UniqueFd& Child::stderrPipe() { return state_->stderrPipe; }

Status Child::signal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->status || state_->lostErrno != 0) return Error("os: process already finished");
  if (int err = state_->sendSignal(sig)) return osError("kill", "", err);
  return okStatus();
}

std::optional<int> Child::tryWait() {
  if (!state_->reapNoHang()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->status;
}

Result<int> Child::wait(const Context& ctx) {
  if (state_->reapNoHang()) return state_->reaped();
  CancelWaker waker;
  TRAVIK_TRY(waker.start(ctx));
  // Without a pidfd nothing wakes us when the child exits: poll waitpid, backing off.
  int intervalMs = 1;
  for (;;) {
    if (state_->reapNoHang()) return state_->reaped();
    if (std::optional<Error> err = ctx.err()) {
      state_->kill();
      state_->reapBlocking();
      return *err;
    }
    pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {state_->pidfd.get(), POLLIN, 0}};
    int timeout = pollTimeout(ctx, state_->pidfd ? -1 : intervalMs);
    if (!state_->pidfd) intervalMs = std::min(intervalMs * 2, 50);
    if (::poll(fds, state_->pidfd ? 2 : 1, timeout) < 0 && errno != EINTR) return osError("poll", "", errno);
  }
}

struct StartingChild::Pending {
  std::unique_ptr<Child::State> state;
  UniqueFd reportRead;  // end-of-file once the child has exec'd
  std::string path;     // for the error texts
  std::string cwd;
  Pty* pty = nullptr;
  bool closePtySlave = false;
};

StartingChild::StartingChild(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
StartingChild::StartingChild(StartingChild&&) noexcept = default;

StartingChild& StartingChild::operator=(StartingChild&& other) noexcept {
  if (this != &other) {
    StartingChild old(std::move(*this));
    pending_ = std::move(other.pending_);
  }
  return *this;
}

StartingChild::~StartingChild() {
  if (!pending_ || !pending_->state) return;
  // A Child's destructor kills and reaps, whether or not the exec has happened.
  Child abandoned(std::move(pending_->state));
}

pid_t StartingChild::pid() const { return pending_ && pending_->state ? pending_->state->pid : -1; }

Result<Child> Child::spawn(const SpawnOptions& options) {
  TRAVIK_TRY_ASSIGN(StartingChild starting, start(options));
  return starting.finish();
}

Result<StartingChild> Child::start(const SpawnOptions& options) {
  if (options.argv.empty()) return Error("exec: no command");
  // exec takes C strings: an argument or variable with a NUL byte would reach the child
  // cut short, which is a different command or value from the one asked for. The
  // variable's value is left out of the message, as it may be a secret.
  for (const std::string& arg : options.argv) {
    if (arg.find('\0') != std::string::npos) {
      return Error("invalid argument " + quote(arg) + ": contains a NUL byte");
    }
  }
  if (options.env) {
    for (const std::string& entry : *options.env) {
      if (entry.find('\0') == std::string::npos) continue;
      const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      return Error("invalid environment variable " + quote(name) + ": contains a NUL byte");
    }
  }
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    TRAVIK_TRY_ASSIGN(path, lookPath(path));
  }

  std::vector<std::string> envStore;
  const std::vector<std::string>* env = options.env ? &*options.env : &envStore;
  if (!options.env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  std::vector<char*> argvPtrs, envPtrs;
  for (const std::string& a : options.argv) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (const std::string& e : *env) envPtrs.push_back(const_cast<char*>(e.c_str()));
  envPtrs.push_back(nullptr);

  const SpawnOptions::Group group = options.pty != nullptr ? SpawnOptions::Group::newSession : options.group;
  if (options.pty != nullptr && options.pty->slaveFd() < 0)
    return Error("exec: the terminal's slave is closed");
  auto state = std::make_unique<State>();
  state->ownGroup = group != SpawnOptions::Group::inherit;
  UniqueFd devNull, childEnds[3];
  UniqueFd* parentEnds[3] = {&state->stdinPipe, &state->stdoutPipe, &state->stderrPipe};
  const StdioSpec* specs[3] = {&options.stdinSpec, &options.stdoutSpec, &options.stderrSpec};
  ExecPlan plan{.path = path.c_str(),
                .argv = argvPtrs.data(),
                .envp = envPtrs.data(),
                .cwd = options.cwd.empty() ? nullptr : options.cwd.c_str(),
                .group = group,
                .terminal = options.pty != nullptr ? options.pty->slaveFd() : -1,
                .source = {-1, -1, -1},
                .reportFd = -1};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case StdioSpec::Kind::inherit:
        if (options.pty != nullptr) plan.source[i] = options.pty->slaveFd();
        break;
      case StdioSpec::Kind::devNull:
        if (!devNull) {
          devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull) return osError("open", "/dev/null", errno);
        }
        plan.source[i] = devNull.get();
        break;
      case StdioSpec::Kind::pipe:
        if (i == 0) {
          TRAVIK_TRY(makePipe(childEnds[i], *parentEnds[i]));
        } else {
          TRAVIK_TRY(makePipe(*parentEnds[i], childEnds[i]));
        }
        plan.source[i] = childEnds[i].get();
        break;
      case StdioSpec::Kind::fd:
        if (specs[i]->fd < 0)
          return Error("exec: invalid descriptor for standard stream " + std::to_string(i));
        plan.source[i] = specs[i]->fd;
        break;
      case StdioSpec::Kind::sameAsStdout:
        if (i != 2) return Error("exec: only stderr can go where stdout goes");
        plan.source[i] = kSameAsStdout;
        break;
    }
  }
  UniqueFd reportRead, reportWrite;
  TRAVIK_TRY(makePipe(reportRead, reportWrite));
  plan.reportFd = reportWrite.get();

  // Blocked here, they stay blocked in the child until its handlers are reset.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid;
  int forkErrno;
  {
    std::lock_guard<std::mutex> lock(gOwnedMu);
    pid = ::fork();
    if (pid == 0) execInChild(plan);
    forkErrno = errno;
    if (pid > 0) ownedChildren().insert(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  reportWrite.reset();
  for (UniqueFd& end : childEnds) end.reset();
  devNull.reset();
  if (pid < 0) return osError("fork/exec", path, forkErrno);

  state->pid = pid;
  // Not yet reaped, so the pid still names our child.
  state->pidfd.reset(pidfdOpen(pid));
  auto pending = std::make_unique<StartingChild::Pending>();
  pending->state = std::move(state);
  pending->reportRead = std::move(reportRead);
  pending->path = std::move(path);
  pending->cwd = options.cwd;
  pending->pty = options.pty;
  pending->closePtySlave = options.closePtySlave;
  return StartingChild(std::move(pending));
}

Result<Child> StartingChild::finish() {
  if (!pending_ || !pending_->state) return Error("exec: the child was already finished");
  Pending& p = *pending_;
  const pid_t pid = p.state->pid;

  // End-of-file means exec succeeded (the pipe closed on exec); a report means it failed.
  ChildReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(p.reportRead.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  p.reportRead.reset();
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forgetOwned(pid);
    p.state.reset();  // reaped: nothing left to kill
    if (got == sizeof report && static_cast<Stage>(report.stage) == Stage::chdir) {
      return osError("chdir", p.cwd, report.errnum);
    }
    if (got == sizeof report && static_cast<Stage>(report.stage) == Stage::terminal) {
      return osError("ioctl", "TIOCSCTTY " + p.pty->slavePath(), report.errnum);
    }
    return osError("fork/exec", p.path, got == sizeof report ? report.errnum : EIO);
  }
  if (p.pty != nullptr && p.closePtySlave) p.pty->closeSlave();
  return Child(std::move(p.state));
}

// ---------------------------------------------------------------------------------------
// run().

ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, pending, saved;
  ::sigemptyset(&pipeSet);
  ::sigaddset(&pipeSet, SIGPIPE);
  ::sigpending(&pending);
  bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    const timespec zero = {0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

std::string OutputLimitError::text() const {
  return program_ + ": " + stream_ + " exceeds " + std::to_string(limit_) + " bytes";
}

bool RunResult::success() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

Result<RunResult> run(const Context& ctx, const SpawnOptions& options, std::string_view stdinData,
                      std::size_t outputLimit) {
  if (std::optional<Error> err = ctx.err()) return *err;
  SpawnOptions collecting = options;
  collecting.stdoutSpec = StdioSpec::pipe();
  if (collecting.stderrSpec.kind != StdioSpec::Kind::sameAsStdout) collecting.stderrSpec = StdioSpec::pipe();
  if (!stdinData.empty()) collecting.stdinSpec = StdioSpec::pipe();
  TRAVIK_TRY_ASSIGN(Child child, Child::spawn(collecting));
  // A pipe nobody will write to would leave the child waiting for input forever.
  if (stdinData.empty()) child.stdinPipe().reset();
  if (child.stdinPipe()) {
    int flags = ::fcntl(child.stdinPipe().get(), F_GETFL);
    if (flags < 0 || ::fcntl(child.stdinPipe().get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return osError("fcntl", "", errno);
    }
  }

  CancelWaker waker;
  TRAVIK_TRY(waker.start(ctx));
  RunResult result;
  std::optional<Error> ioError;
  int overLimit = -1;  // the stream that outgrew outputLimit
  UniqueFd* readers[2] = {&child.stdoutPipe(), &child.stderrPipe()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while ((child.stdinPipe() || *readers[0] || *readers[1]) && !ctx.done() && overLimit < 0) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {waker.fd(), POLLIN, 0};
    int stdinIndex = -1, readerIndex[2] = {-1, -1};
    if (child.stdinPipe()) {
      stdinIndex = static_cast<int>(count);
      fds[count++] = {child.stdinPipe().get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!*readers[i]) continue;
      readerIndex[i] = static_cast<int>(count);
      fds[count++] = {readers[i]->get(), POLLIN, 0};
    }
    if (::poll(fds, count, pollTimeout(ctx, -1)) < 0) {
      if (errno == EINTR) continue;
      ioError = osError("poll", "", errno);
      break;
    }
    if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
      size_t chunk = std::min<size_t>(stdinData.size(), sizeof buf);
      ssize_t n = writeWithoutSigpipe(child.stdinPipe().get(), stdinData.data(), chunk);
      if (n > 0) stdinData.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child stopped reading, which is its own business.
        if (errno != EPIPE) ioError = osError("write", "|0", errno);
        child.stdinPipe().reset();
      } else if (stdinData.empty()) {
        child.stdinPipe().reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (readerIndex[i] < 0 || fds[readerIndex[i]].revents == 0) continue;
      ssize_t n = ::read(readers[i]->get(), buf, sizeof buf);
      if (n > 0) {
        if (static_cast<size_t>(n) > outputLimit - sinks[i]->size()) {
          overLimit = i;
          break;
        }
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (n < 0) ioError = osError("read", i == 0 ? "|1" : "|2", errno);
        readers[i]->reset();
      }
    }
  }
  if (std::optional<Error> err = ctx.err(); err && (*readers[0] || *readers[1] || child.stdinPipe())) {
    // The child may have exited already while others of its group keep the pipes open:
    // signal before reaping, while the group id still names them.
    (void)child.signal(SIGKILL);
    (void)child.wait(ctx);
    return *err;
  }
  if (overLimit >= 0) {
    (void)child.signal(SIGKILL);
    (void)child.wait(Context::background());  // killed: returns at once
    return Error::make<OutputLimitError>(options.argv[0],
                                         overLimit == 0 ? "standard output" : "standard error", outputLimit);
  }
  TRAVIK_TRY_ASSIGN(result.waitStatus, child.wait(ctx));
  if (ioError) return *ioError;
  return result;
}

}  // namespace travik::base
