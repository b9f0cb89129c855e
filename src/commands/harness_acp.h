// The harness commands for ACP agents (harnessruntime/acp/agents.h names them), which
// run-proxy starts itself on their standard input and output:
//   install  puts the agent's pinned npm package into ~/.local (npm install --global
//            --prefix ~/.local), unless its executable is found already;
//   serve    has nothing to do (no server) and says so;
//   health   starts the agent and asks it to initialize, as run-proxy does.
// Progress goes to standard error as for the other harnesses; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace travik::commands {

base::Status RunAcpAgentInstall(const std::string& name);
base::Status RunAcpAgentServe(const std::string& name);
base::Status RunAcpAgentHealth(const std::string& name);

}  // namespace travik::commands
