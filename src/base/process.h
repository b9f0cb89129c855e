// Child processes: the one way the program starts another program.
//
// Child::spawn runs an argument vector (never a shell, unless the vector says "sh" "-c")
// with the environment, working directory, process group and standard streams given in
// SpawnOptions. argv[0] without a '/' is looked up on the parent's PATH before anything
// is forked. Every descriptor the parent holds is closed at exec in the child except
// the three standard streams it was given, so concurrent spawns never leak each
// other's pipes. Between fork and exec the child makes only async-signal-safe calls;
// exec failures (and a bad working directory) come back from spawn as errors.
//
// A Child owns the process: its destructor kills a child still running (the whole
// process group when spawn made one) and reaps it, so no zombie outlives the owner.
// wait() honours a Context: on cancellation or deadline it kills the child (group-wide),
// reaps it and returns the context's error.
//
// With SpawnOptions::pty the child runs on a pseudo-terminal (base/pty.h): it leads a
// new session whose controlling terminal is the PTY's slave, and every standard stream
// left as inherit is the slave. For reaping without a blocked thread, poll pidfd() for
// POLLIN (readable once the child has exited) and then call tryWait().
//
// Child::start is spawn in two halves: it forks and returns at once, and finish() waits
// for the exec (or its failure) and yields the Child or spawn's error. A caller starting
// many programs starts them all first and then finishes each, so that they exec side by
// side instead of each waiting for the one before (a busy machine may take a scheduling
// period to run a fresh child).
//
// run() spawns, feeds optional stdin data, collects stdout and stderr concurrently (each
// up to a limit) and waits, all under one Context.
//
// Threads: spawn and run may be called from several threads at once. One Child is
// owned by one thread; from other threads only signal() and tryWait() may be called
// while wait() runs (cancel the Context passed to wait to stop it from elsewhere).
// Callers must guarantee that nothing else reaps these children: no waitpid(-1) elsewhere
// and SIGCHLD not set to SIG_IGN (either would steal the status; wait() then fails with
// "wait: no child processes"). The library installs no SIGCHLD handler.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exitstatus.h"
#include "base/fd.h"
#include "base/lookpath.h"
#include "base/pty.h"

namespace travik::base {

// Where one standard stream of the child goes.
struct StdioSpec {
  enum class Kind {
    inherit,       // the parent's own stream
    devNull,       // /dev/null
    pipe,          // a pipe whose other end the Child keeps (stdinPipe() etc.)
    fd,            // a descriptor the caller owns, e.g. a log file
    sameAsStdout,  // stderr only: wherever stdout goes
  };
  Kind kind = Kind::inherit;
  int fd = -1;  // Kind::fd: borrowed, only needs to stay open until spawn returns

  static StdioSpec inherit() { return {}; }
  static StdioSpec devNull() { return {Kind::devNull, -1}; }
  static StdioSpec pipe() { return {Kind::pipe, -1}; }
  static StdioSpec fromFd(int fd) { return {Kind::fd, fd}; }
  static StdioSpec sameAsStdout() { return {Kind::sameAsStdout, -1}; }
};

struct SpawnOptions {
  // argv[0] is the program: a path when it contains '/', else looked up on PATH.
  std::vector<std::string> argv;
  // The child's complete environment as "K=V" entries; nullopt inherits the parent's.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty inherits the parent's.
  std::string cwd;
  // newProcessGroup and newSession make the child the leader of a group whose id is its
  // pid, so signals and kills reach everything it starts (unless those move away).
  enum class Group { inherit, newProcessGroup, newSession };
  Group group = Group::inherit;
  StdioSpec stdinSpec, stdoutSpec, stderrSpec;
  // Runs the child on this terminal: group becomes newSession whatever it says, the
  // slave is made the session's controlling terminal and replaces every standard stream
  // whose spec is inherit. Borrowed; only needs to live until spawn returns.
  Pty* pty = nullptr;
  // With pty: close the parent's copy of the slave once the child has it, so that the
  // master reads end (see Pty::read) when the child and its jobs are gone.
  bool closePtySlave = false;
};

class StartingChild;

class Child {
 public:
  static Result<Child> spawn(const SpawnOptions& options);
  // The first half of spawn: the same checks and fork, without waiting for the exec.
  static Result<StartingChild> start(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a child that has not been reaped yet.
  ~Child();

  pid_t pid() const;
  // A pidfd of the child (close-on-exec, owned by this Child): readable (POLLIN) once the
  // child has exited, so an event loop can wait for it and then call tryWait(). -1 when
  // the kernel lacks pidfd_open (before Linux 5.3) or the Child is empty.
  int pidfd() const;
  // The parent's ends of the pipes asked for with StdioSpec::pipe(); invalid otherwise.
  // Reset (close) stdinPipe() to give the child end-of-file.
  UniqueFd& stdinPipe();
  UniqueFd& stdoutPipe();
  UniqueFd& stderrPipe();

  // Sends sig to the process group when spawn made one, else to the process. Fails with
  // "os: process already finished" once the child has been reaped.
  Status signal(int sig);

  // Blocks until the child exits and returns its raw wait status (see describeWaitStatus).
  // If ctx is cancelled or its deadline passes first, kills the child (group-wide),
  // reaps it and returns the context's error; tryWait() then reports the kill.
  // Returns the same status again after the child has been reaped.
  Result<int> wait(const Context& ctx);
  // The wait status if the child has exited (reaping it), else nullopt.
  std::optional<int> tryWait();

  // Gives the process up: this owner will neither kill nor reap it, for a detached
  // server that must outlive its starter. Returns its pid; the Child is empty after.
  pid_t release();

  struct State;  // internal

 private:
  friend class StartingChild;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A forked child whose exec has not been confirmed yet (see Child::start).
class StartingChild {
 public:
  StartingChild(StartingChild&&) noexcept;
  StartingChild& operator=(StartingChild&&) noexcept;
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;
  // Kills (group-wide) and reaps a child that finish() has not taken.
  ~StartingChild();

  pid_t pid() const;
  // Waits until the child has exec'd and returns it, or returns the error spawn would
  // (the failed child reaped). Call once. With SpawnOptions::pty, the Pty must still be
  // alive here, since closePtySlave happens now.
  Result<Child> finish();

  struct Pending;  // internal

 private:
  friend class Child;
  explicit StartingChild(std::unique_ptr<Pending> pending);
  std::unique_ptr<Pending> pending_;
};

// Reaps those of `children` (pids of exited children of this process) that no Child
// owns: the orphans a subreaper (PR_SET_CHILD_SUBREAPER) adopted. Children a Child
// owns are left to it, including one forked while this runs. Returns how many were reaped.
int reapAdopted(const std::vector<pid_t>& children);
// Whether a Child of this process owns `pid` (started and not yet reaped or released).
bool isOwnedChild(pid_t pid);

struct RunResult {
  int waitStatus = 0;
  std::string out;
  std::string err;
  // Exited normally with status 0.
  bool success() const;
  // "exit status 1", "signal: killed", ...
  std::string describe() const { return describeWaitStatus(waitStatus); }
};

// The most run() collects of one stream unless told otherwise.
inline constexpr std::size_t kDefaultOutputLimit = std::size_t{16} << 20;

// The error of a run whose child wrote more than the limit to one stream.
class OutputLimitError final : public ErrorNode {
 public:
  OutputLimitError(std::string program, std::string stream, std::size_t limit)
      : program_(std::move(program)), stream_(std::move(stream)), limit_(limit) {}
  // "<program>: standard output exceeds 16777216 bytes"
  std::string text() const override;
  const std::string& stream() const { return stream_; }
  std::size_t limit() const { return limit_; }

 private:
  std::string program_;
  std::string stream_;
  std::size_t limit_;
};

// Runs options to completion. stdout and stderr are collected through pipes whatever
// options ask for them, except that stderrSpec sameAsStdout collects both into `out`.
// Non-empty stdinData is written through a pipe (a child that exits without reading
// it all is not an error); with empty stdinData, options.stdinSpec applies. A child
// that fails is not an error here: look at RunResult. The Context bounds the whole
// run; when it ends the child is killed and reaped and the context's error returned.
// A stream that grows past outputLimit bytes ends the run the same way, with an
// OutputLimitError.
Result<RunResult> run(const Context& ctx, const SpawnOptions& options, std::string_view stdinData = {},
                      std::size_t outputLimit = kDefaultOutputLimit);

// write(2) to a child's pipe without SIGPIPE, which would kill the whole program when the
// child exits without reading its input (the write then fails with EPIPE). The signal
// is blocked for the calling thread only, and a SIGPIPE this write raised is consumed
// before unblocking.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size);

}  // namespace travik::base
