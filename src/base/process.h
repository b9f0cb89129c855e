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
// run() spawns, feeds optional stdin data, collects stdout and stderr concurrently and
// waits, all under one Context.
//
// Threads: spawn and run may be called from several threads at once. One Child is
// owned by one thread; from other threads only signal() and tryWait() may be called
// while wait() runs (cancel the Context passed to wait to stop it from elsewhere).
// Callers must guarantee that nothing else reaps these children: no waitpid(-1) elsewhere
// and SIGCHLD not set to SIG_IGN (either would steal the status; wait() then fails with
// "wait: no child processes"). The library installs no SIGCHLD handler.
#pragma once

#include <sys/types.h>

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
};

class Child {
 public:
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a child that has not been reaped yet.
  ~Child();

  pid_t pid() const;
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
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct RunResult {
  int waitStatus = 0;
  std::string out;
  std::string err;
  // Exited normally with status 0.
  bool success() const;
  // "exit status 1", "signal: killed", ...
  std::string describe() const { return describeWaitStatus(waitStatus); }
};

// Runs options to completion. stdout and stderr are collected through pipes whatever
// options ask for them, except that stderrSpec sameAsStdout collects both into `out`.
// Non-empty stdinData is written through a pipe (a child that exits without reading
// it all is not an error); with empty stdinData, options.stdinSpec applies. A child
// that fails is not an error here: look at RunResult. The Context bounds the whole
// run; when it ends the child is killed and reaped and the context's error returned.
Result<RunResult> run(const Context& ctx, const SpawnOptions& options, std::string_view stdinData = {});

}  // namespace travik::base
