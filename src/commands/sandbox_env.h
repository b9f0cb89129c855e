// The sandbox's side of the task environment, shared by the daemon and the IDE command:
// the project path and the preview URL of every registered port, from the identity.
//
// Threads: any (the client is safe for concurrent use).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "client/client.h"

namespace travik::commands {

struct SandboxEnv {
  std::string projectPath;
  std::map<int64_t, std::string> ports;  // port -> preview URL; a later entry for a port wins
};

// The identity's project path and port URLs. When the identity cannot be fetched,
// prints "travik daemon: could not fetch sandbox identity (TRAVIK_* vars will not be
// set): %v" on standard error and returns an empty path and no ports.
SandboxEnv buildSandboxEnv(const base::Context& ctx, client::Client& client);

}  // namespace travik::commands
