#include "commands/harness_acp.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/files.h"
#include "base/lookpath.h"
#include "base/process.h"
#include "base/strings.h"
#include "harnessruntime/acp/adapter.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;
using harnessruntime::acp::AgentSpec;

constexpr auto kHealthBound = 30s;
constexpr auto kInstallBound = std::chrono::minutes(15);

void progress(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

const AgentSpec& agentOf(const std::string& name) { return *harnessruntime::acp::findAgent(name); }

}  // namespace

base::Status RunAcpAgentInstall(const std::string& name) {
  const AgentSpec& agent = agentOf(name);
  if (agent.package.empty()) {
    return base::Error("acp runs the agent that TRAVIK_ACP_AGENT names; there is nothing to install");
  }
  if (const std::string path = harnessruntime::acp::findAgentExecutable(agent); !path.empty()) {
    progress("travik harness install: " + name + " found at " + path + "\n");
    return base::okStatus();
  }
  auto npm = base::lookPath("npm");
  if (!npm.ok()) {
    return base::Error("npm is not available — install Node.js and npm, or install " + agent.package +
                       " yourself so that " + agent.executable + " is on PATH");
  }
  const std::string prefix = base::getenvString("HOME") + "/.local";
  progress("travik harness install: " + name + " not found, installing " + agent.package + " into " + prefix +
           " with npm...\n");
  base::SpawnOptions options;
  options.argv = {*npm, "install", "--global", "--prefix", prefix, agent.package};
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::fromFd(2);
  options.stderrSpec = base::StdioSpec::fromFd(2);
  auto child = base::Child::spawn(options);
  if (!child.ok()) return base::Error::wrap("failed to start npm", child.error());
  auto status = child->wait(base::Context::withTimeout(base::Context::background(), kInstallBound));
  if (!status.ok()) return base::Error::wrap("npm install " + agent.package, status.error());
  if (*status != 0)
    return base::Error("npm install " + agent.package + " failed: " + base::describeWaitStatus(*status));
  if (harnessruntime::acp::findAgentExecutable(agent).empty()) {
    return base::Error("npm installed " + agent.package + " but " + agent.executable + " was not found in " +
                       prefix + "/bin or on PATH");
  }
  progress("travik harness install: " + name + " installed successfully\n");
  return base::okStatus();
}

base::Status RunAcpAgentServe(const std::string& name) {
  return base::Error(name +
                     " is an ACP agent: run-proxy starts it and speaks to it on its standard input and "
                     "output, so there is no server to serve");
}

base::Status RunAcpAgentHealth(const std::string& name) {
  harnessruntime::acp::Adapter adapter(agentOf(name));
  adapter.setStderrPath("/dev/null");
  std::string cwd = base::getenvString("TRAVIK_PROJECT_PATH");
  if (cwd.empty()) cwd = "/";
  const auto ctx = base::Context::withTimeout(base::Context::background(), kHealthBound);
  if (auto started = adapter.Start(ctx, cwd); !started.ok()) {
    return base::Error::wrap(name + " agent is not healthy", started.error());
  }
  progress("travik harness health: " + name + " (" + adapter.ServerURL().substr(6) +
           ") answered initialize; agent version " + adapter.Version(ctx) + "\n");
  return base::okStatus();
}

}  // namespace travik::commands
