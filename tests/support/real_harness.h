// Tests against the real harnesses (opencode, kilo) and the fake model, isolated from the
// network.
//
//   TEST_F(RealHarnessTest, Something) {
//     TRAVIK_IN_LOOPBACK_NAMESPACE();          // the test body runs in a private netns
//     RealHarness h = requireHarness("kilo");   // or skips: not installed
//     ...
//   }
//
// TRAVIK_IN_LOOPBACK_NAMESPACE runs the current test again in a child process inside new
// network, PID and mount namespaces (`unshare --net --pid --fork --mount-proc`, with a
// user namespace when not root; /proc shows the namespace's own processes, which the
// sanitizers' leak checker reads) whose only interface is loopback, reports the child's result as this test's
// (passed, failed with its output, or skipped with its reason) and returns; in the child
// it brings `lo` up, checks that no other interface exists, and lets the test go on.
// Everything the test starts (fake model, stand-in platform, run proxy, the harness
// server that `harness serve` leaves running) lives in those namespaces: nothing can
// reach beyond loopback, fixed harness ports (4096, 4097) clash with no one, and the
// kernel ends every process of the test when it ends. When namespaces cannot be made the
// test skips and says why.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "travik_run.h"

namespace travik::testing {

// True in the child that runs inside the namespace. In the parent it runs the child,
// records its result on the current test and returns false.
bool enterLoopbackNamespace();

#define TRAVIK_IN_LOOPBACK_NAMESPACE()                        \
  do {                                                        \
    if (!::travik::testing::enterLoopbackNamespace()) return; \
  } while (0)

// Skips the current test unless TRAVIK_TEST_PENDING_CORE is set: for tests of behaviour
// that waits for the run-proxy core rework (interrupts on the real harnesses, one event
// subscription per run). Use as `TRAVIK_PENDING_CORE();` at the top of the test.
#define TRAVIK_PENDING_CORE()                                                                    \
  do {                                                                                           \
    if (!::travik::testing::pendingCoreEnabled())                                                \
      GTEST_SKIP() << "waits for the run-proxy core rework (interrupts on real harnesses); set " \
                      "TRAVIK_TEST_PENDING_CORE=1 to run it";                                    \
  } while (0)
bool pendingCoreEnabled();

// A real harness installed by tests/harnesses/install.
struct RealHarness {
  std::string name;     // "opencode", "kilo" or "qwen"
  std::string bin;      // tests/harnesses/node_modules/.bin/<name>
  std::string version;  // the pinned version
  std::string missing;  // why it cannot run (not installed, wrong version, no node); empty when it can
  // For a harness that needs a newer Node.js than the system's (qwen: 22): the directory
  // of the node it runs on, to put first in its PATH (tests/browser/.node/bin, which
  // scripts/install-deps provides when the system's is older). Empty for the others.
  std::string nodeDir;
};
RealHarness realHarness(const std::string& name);

// The harness's configuration for the fake model at `modelURL` (the server's base URL):
// a provider "fake" (OpenAI-compatible, baseURL <modelURL>/v1) with the model
// "fake-model", selected as the model and the small model; edits, web fetches and
// directories outside the project allowed without asking, the bash tool as
// `bashPermission` says ("allow", "ask" or "deny"); sharing and updates off. JSON text,
// for OPENCODE_CONFIG_CONTENT or KILO_CONFIG_CONTENT.
std::string harnessConfig(const std::string& modelURL, const std::string& bashPermission = "allow");
// Sets the variables that make `name` use the fake model and stay offline:
// <NAME>_CONFIG_CONTENT, <NAME>_DISABLE_MODELS_FETCH, <NAME>_DISABLE_AUTOUPDATE and the like.
void addHarnessConfig(Env& env, const std::string& name, const std::string& modelURL,
                      const std::string& bashPermission = "allow");

// The fake OpenAI-compatible model (tools/fake_model), started on 127.0.0.1:0.
class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  const std::string& url() const { return url_; }  // without /v1
  void script(const std::string& json);            // POST /_fake/script
  void reset();                                    // POST /_fake/reset
  boost::json::array log();                        // GET /_fake/log
  // The logged requests that carried tools (the agent's own turns, not titles).
  std::vector<boost::json::object> agentRequests();

 private:
  std::unique_ptr<base::Child> child_;
  std::string url_;
};

// An agent that speaks the Agent Client Protocol on its standard input and output
// (newline-delimited JSON-RPC 2.0), started with `argv` in `cwd`; standard error goes to
// `stderrPath`. Killed with its process group when destroyed.
class AcpPeer {
 public:
  AcpPeer(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
          const std::string& stderrPath);
  ~AcpPeer();
  // Sends a request and waits for its answer: the response object ("result" or "error"),
  // or an empty object when none came within `limit` (the test then fails). Messages that
  // arrive meanwhile are kept in notifications(); a session/request_permission from the
  // agent is answered with its first "allow_once" option (recorded there too).
  boost::json::object call(const std::string& method, boost::json::object params,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  const std::vector<boost::json::object>& notifications() const { return notifications_; }

 private:
  bool send(const boost::json::object& message);
  std::unique_ptr<base::Child> child_;
  std::string buffer_;
  int64_t nextId_ = 1;
  std::vector<boost::json::object> notifications_;
};

}  // namespace travik::testing
