/*
 * Runs "travik tty" as a child process for tests and inspects processes through /proc. The
 * constructor picks a port, spawns the server and polls its health URL until it answers or exits;
 * stop ends it and turns its wait status into one number. The process helpers filter a snapshot
 * from listProcesses, so tests waiting for a change call them repeatedly inside eventually.
 */
#include "tty_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/net/http_client.h"

namespace travik::testing {

TTYServer::TTYServer(Env env, const std::string& cwd) {
  port_ = freePort();
  env.set("TRAVIK_TTY_LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(port_));
  // A writable array, not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it created.
  char pattern[] = "/tmp/travik-tty-stderr-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return;
  errFile_ = pattern;
  base::SpawnOptions options;
  options.argv = {travikBinary(), "tty"};
  options.env = env.entries();
  options.cwd = cwd;
  options.stdinSpec = base::StdioSpec::devNull();
  // Both streams go to one file, so the child cannot block on a full pipe that nobody reads, and
  // stderrText also shows standard output.
  options.stdoutSpec = base::StdioSpec::fromFd(fd);
  options.stderrSpec = base::StdioSpec::fromFd(fd);
  auto child = base::Child::spawn(options);
  ::close(fd);
  if (!child.ok()) {
    ADD_FAILURE() << "starting travik tty: " << child.error().text();
    return;
  }
  child_ = std::make_unique<base::Child>(std::move(*child));
  base::http::ClientOptions clientOptions;
  clientOptions.timeout = std::chrono::seconds(2);
  base::http::Client client(clientOptions);
  base::http::Request health;
  health.url = url("/healthz");
  ready_ = eventually([&] {
    if (child_->tryWait()) return true;  // exited: not ready, stop polling
    auto response = client.send(base::Context::background(), health);
    return response.ok() && response->status == 200;
  });
  // Polling also ends with true when the child has exited, so that case is separated here and
  // counts as not ready.
  if (ready_ && child_->tryWait()) ready_ = false;
  if (!ready_) ADD_FAILURE() << "travik tty did not come up; stderr: " << stderrText();
}

TTYServer::~TTYServer() {
  if (child_) stop();
  if (!errFile_.empty()) ::unlink(errFile_.c_str());
}

pid_t TTYServer::pid() const { return child_ ? child_->pid() : -1; }

std::string TTYServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Follows the shell's convention: an exit with 3 gives 3, and death by SIGTERM (15) gives 143. The
// child is dropped in every case, so a second call returns -1, as does a wait that fails.
int TTYServer::stop() {
  if (!child_) return -1;
  (void)child_->signal(SIGTERM);
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20));
  auto status = child_->wait(ctx);
  child_.reset();
  if (!status.ok()) return -1;
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string TTYServer::stderrText() const {
  std::ifstream in(errFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    // A process may end between the directory listing and this read; it is then skipped.
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid pgrp session ...; comm may hold spaces and parentheses.
    const auto open = line.find('(');
    // The last parenthesis closes the name, since the fields after it hold none: "42 (a) b) S 1 42
    // 42" gives the name "a) b", state S and parent 1.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo info;
    info.pid = std::stoi(line.substr(0, open));
    info.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    long ppid = 0, pgrp = 0, session = 0;
    // The process group is read only to reach the session field behind it.
    rest >> info.state >> ppid >> pgrp >> session;
    info.ppid = static_cast<pid_t>(ppid);
    info.session = static_cast<pid_t>(session);
    out.push_back(info);
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcessInfo> childrenOf(pid_t pid) {
  std::vector<ProcessInfo> out;
  for (const auto& p : listProcesses()) {
    if (p.ppid == pid) out.push_back(p);
  }
  return out;
}

std::vector<ProcessInfo> sessionMembers(pid_t session) {
  std::vector<ProcessInfo> out;
  for (const auto& p : listProcesses()) {
    if (p.session == session) out.push_back(p);
  }
  return out;
}

// The condition is tested before the clock, so it runs at least once even with a zero bound. A
// slow condition can overrun the bound, as it is never interrupted.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace travik::testing
