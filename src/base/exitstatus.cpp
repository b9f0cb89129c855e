/*
 * Turns a status from waitpid into the phrase printed for it. describeWaitStatus picks the wording
 * by how the child changed state and asks signalName for the signal's name, so killed and stopped
 * children share one table. Nothing is kept between calls.
 */
#include "base/exitstatus.h"

#include <signal.h>
#include <sys/wait.h>

namespace travik::base {

std::string signalName(int sig) {
  // Linux numbering; Go's words for them.
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  // Names exist for 1 to 31. Zero is shut out so that the nullptr slot never becomes a
  // std::string, and 34 gives "signal 34".
  if (sig > 0 && sig < kCount) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string describeWaitStatus(int status) {
  std::string out;
  if (WIFEXITED(status)) {
    out = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out = "signal: " + signalName(WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    out = "stop signal: " + signalName(WSTOPSIG(status));
  } else if (WIFCONTINUED(status)) {
    out = "continued";
  }
  // The core flag has meaning only for a child ended by a signal, hence the WIFSIGNALED test
  // first.
  if (WIFSIGNALED(status) && WCOREDUMP(status)) out += " (core dumped)";
  return out;
}

}  // namespace travik::base
