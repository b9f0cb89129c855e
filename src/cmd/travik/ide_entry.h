// The entries of the IDE commands: `travik ide` and `travik extensions`.
#pragma once

#include <string>
#include <vector>

#include "commands/ide.h"

namespace travik::cmd {

// Starts code-server on `projectPath` in place of this process; returns (1, after
// printing "error: ...") only when that fails.
int handleIde(const std::string& projectPath);

int handleExtensions(const std::vector<std::string>& args);

// The environment code-server gets: the task environment of supervised tasks, with the
// sandbox's project path and preview URLs from the identity.
commands::SandboxEnvironment sandboxEnvironment();

}  // namespace travik::cmd
