// Running the built travik binary as a user would, for integration tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_client.h"
#include "base/process.h"

namespace travik::testing {

struct CommandResult {
  int exitCode = -1;  // -1 when the process died of a signal
  std::string out;
  std::string err;
};

// A minimal, explicit environment for one run: nothing is inherited except PATH, so a
// developer's own TRAVIK_* variables never leak into a test.
class Env {
 public:
  Env();
  Env& set(const std::string& name, const std::string& value);
  Env& unset(const std::string& name);
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

// Runs `binary` with `args`, no standard input, and a 120-second limit.
CommandResult runProgram(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                         const std::string& cwd = "");
CommandResult runTravik(const std::vector<std::string>& args, const Env& env, const std::string& cwd = "");

std::string travikBinary();

// Polls `done` every 10 ms until it holds or `limit` passes; its last answer.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// One HTTP request with a 10-second limit. A transport failure fails the test and gives
// an empty response (status 0).
base::http::Response request(const std::string& method, const std::string& url, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {});

// The first line a child writes on its standard output (20 s at most).
std::string readFirstLine(base::Child& child);

// `travik run-proxy` started with `env` in `cwd`, its standard error written to
// `stderrPath` (truncated first); fails the test when it cannot start.
std::unique_ptr<base::Child> startRunProxy(const Env& env, const std::string& cwd,
                                           const std::string& stderrPath);
// The child's exit status once it exits; -1 for a signal or when `limit` passes first (a
// hang; the child is killed). Resets `child`.
int waitExit(std::unique_ptr<base::Child>& child, std::chrono::seconds limit = std::chrono::seconds(60));
// The run proxy's own URL, from its "listening on 127.0.0.1:<port>" line in
// `stderrPath` (20 s at most); empty, failing the test, when it never listens.
std::string runProxyURL(const std::string& stderrPath);

// A loopback port that was free a moment ago, for servers that must be told their port.
int freePort();
std::string standinPlatformBinary();

// What the browser tests need: Chromium ($CHROMIUM or on PATH), node, and the npm
// packages of tests/browser. Empty when all are there, else what is missing (the tests
// skip with it; scripts/install-deps installs all of them).
struct BrowserTools {
  std::string chromium, node, dir, missing;
};
BrowserTools browserTools(const std::vector<std::string>& packageFiles);

}  // namespace travik::testing
