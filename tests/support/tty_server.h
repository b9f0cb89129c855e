// Test-side control of a `travik tty` server process, and a look at the processes it
// started (shells, their jobs, zombies) through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "travik_run.h"

namespace travik::testing {

class TTYServer {
 public:
  // Starts `travik tty` on 127.0.0.1 and a free port with this environment (its
  // TRAVIK_TTY_LISTEN_ADDRESS is set here) and waits until /healthz answers. Fails the
  // test (ready() false) when it does not come up.
  explicit TTYServer(Env env, const std::string& cwd = "");
  // SIGTERM, then waits for the exit.
  ~TTYServer();

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const;
  std::string url(const std::string& path) const;
  // Stops the server with SIGTERM and returns its exit code (128 + the signal's number when one ended it).
  int stop();
  // What the server wrote to standard error so far.
  std::string stderrText() const;

 private:
  std::unique_ptr<base::Child> child_;
  std::string errFile_;
  int port_ = 0;
  bool ready_ = false;
};

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  char state = '?';
  std::string comm;
};

std::vector<ProcessInfo> listProcesses();
// Children of pid (zombies included).
std::vector<ProcessInfo> childrenOf(pid_t pid);
// Processes whose session is `session` (a shell and every job it started).
std::vector<ProcessInfo> sessionMembers(pid_t session);

// Polls cond every 10 ms until it holds or `bound` passes; returns its last value.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace travik::testing
