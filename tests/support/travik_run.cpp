/*
 * Starts the programs under test and gives tests the means to wait for them and talk to them. Env
 * builds a child's environment, runProgram runs a command to its end, and startRunProxy leaves a
 * proxy running whose address runProxyURL then reads from its stderr file and whose exit code
 * waitExit collects. Each wait has a time limit, so a hung child ends in an error value or a test
 * failure.
 */
#include "travik_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/lookpath.h"
#include "base/process.h"

namespace travik::testing {

// Only PATH is taken over from the test process; another variable reaches the child only if the
// test sets it, which keeps the developer's own settings out of the results.
Env::Env() {
  const char* path = std::getenv("PATH");
  vars_["PATH"] = path ? path : "/usr/bin:/bin";
}

Env& Env::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Env& Env::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

CommandResult runProgram(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                         const std::string& cwd) {
  base::SpawnOptions options;
  options.argv.push_back(binary);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env.entries();
  options.cwd = cwd;
  options.stdinSpec = base::StdioSpec::devNull();
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(120));
  auto result = base::run(ctx, options);
  CommandResult out;
  // On failure, a timeout of the 120 seconds included if run() reports it as an error, the reason
  // goes into err and exitCode keeps its default.
  if (!result.ok()) {
    out.err = "runProgram: " + result.error().text();
    return out;
  }
  out.out = result->out;
  out.err = result->err;
  // A program ended by a signal has no exit status, so exitCode keeps its default then too.
  if (WIFEXITED(result->waitStatus)) out.exitCode = WEXITSTATUS(result->waitStatus);
  return out;
}

CommandResult runTravik(const std::vector<std::string>& args, const Env& env, const std::string& cwd) {
  return runProgram(travikBinary(), args, env, cwd);
}

std::string travikBinary() { return TRAVIK_BINARY; }
std::string standinPlatformBinary() { return TRAVIK_STANDIN_PLATFORM; }

BrowserTools browserTools(const std::vector<std::string>& packageFiles) {
  BrowserTools t;
  // A non-empty CHROMIUM wins and is taken as it is, without a check that the file exists;
  // otherwise the first name found in the loop is used.
  if (const char* path = std::getenv("CHROMIUM"); path != nullptr && path[0] != '\0') t.chromium = path;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (!t.chromium.empty()) break;
    if (auto found = base::lookPath(name); found.ok()) t.chromium = *found;
  }
  t.dir = std::string(TRAVIK_SOURCE_DIR) + "/tests/browser";
  // scripts/install-deps puts a Node.js >= 20 there when the system's is older.
  if (::access((t.dir + "/.node/bin/node").c_str(), X_OK) == 0) {
    t.node = t.dir + "/.node/bin/node";
  } else if (auto node = base::lookPath("node"); node.ok()) {
    t.node = *node;
  }
  // Each missing item is added with a leading space, so with neither program found the text is "
  // chromium node". It stays empty when everything is there.
  if (t.chromium.empty()) t.missing += " chromium";
  if (t.node.empty()) t.missing += " node";
  for (const auto& file : packageFiles) {
    if (::access((t.dir + "/node_modules/" + file).c_str(), R_OK) != 0) t.missing += " node_modules/" + file;
  }
  return t;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr makes the kernel pick a free port, and getsockname writes the choice back into
  // addr. If a step fails, sin_port is still 0 and the function returns 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  if (fd >= 0) ::close(fd);
  return ntohs(addr.sin_port);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and means done() runs at least once even with a limit of zero.
  return done();
}

base::http::Response request(const std::string& method, const std::string& url, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  base::http::Request r;
  r.method = method;
  r.url = url;
  if (!body.empty()) r.body = body;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  auto response = base::http::Client().send(
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)), r);
  // Only a request that got no response fails the test. An error status such as 404 is returned
  // for the caller to examine.
  EXPECT_TRUE(response.ok()) << method << " " << url << ": "
                             << (response.ok() ? "" : response.error().text());
  return response.ok() ? *response : base::http::Response{};
}

std::string readFirstLine(base::Child& child) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The time left is computed anew on each pass, so the 20 seconds cover the whole line and not
    // each byte, and an interrupted poll doesn't extend them.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{child.stdoutPipe().get(), POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    // Reading one byte at a time leaves everything after the newline in the pipe for later
    // readers. At end of file or on a timeout, the part read so far is returned.
    ssize_t n = ::read(pfd.fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

std::unique_ptr<base::Child> startRunProxy(const Env& env, const std::string& cwd,
                                           const std::string& stderrPath) {
  // O_TRUNC clears the output of an earlier proxy, so runProxyURL can't match an old address in a
  // reused file. This descriptor closes on return, after the spawn.
  base::UniqueFd err(::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::SpawnOptions options;
  options.argv = {travikBinary(), "run-proxy"};
  options.env = env.entries();
  options.cwd = cwd;
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::devNull();
  options.stderrSpec = base::StdioSpec::fromFd(err.get());
  auto child = base::Child::spawn(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
  return child.ok() ? std::make_unique<base::Child>(std::move(*child)) : nullptr;
}

int waitExit(std::unique_ptr<base::Child>& child, std::chrono::seconds limit) {
  if (!child) return -1;
  auto status = child->wait(base::Context::withTimeout(base::Context::background(), limit));
  // The handle is dropped even when the wait timed out, so child is null afterwards and a second
  // call returns -1. The same -1 stands for a timeout and for death by a signal.
  child.reset();
  if (!status.ok() || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

std::string runProxyURL(const std::string& stderrPath) {
  // m holds iterators into text, so text must live outside the lambda and stay unchanged after the
  // match; waitFor stops calling the lambda once it returns true.
  std::smatch m;
  std::string text;
  const bool listening = waitFor([&] {
    auto read = base::readFile(stderrPath);
    text = read.ok() ? *read : "";
    return std::regex_search(text, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
  });
  EXPECT_TRUE(listening) << text;
  return listening ? "http://127.0.0.1:" + std::string(m[1]) : "";
}

}  // namespace travik::testing
