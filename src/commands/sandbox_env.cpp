/*
 * Turns one identity request into a project path and a port-to-URL map; a failed request costs a
 * warning, not an error, so callers can carry on.
 */
#include "commands/sandbox_env.h"

#include <unistd.h>

#include <cerrno>

namespace travik::commands {

SandboxEnv buildSandboxEnv(const base::Context& ctx, client::Client& client) {
  auto identity = client.Me(ctx);
  if (!identity.ok()) {
    const std::string line =
        "travik daemon: could not fetch sandbox identity (TRAVIK_* vars will not be set): " +
        identity.error().text() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(2, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  SandboxEnv env;
  env.projectPath = identity->ProjectPath;
  // The port list is optional: without it the map stays empty but the project path is kept.
  if (identity->Ports) {
    for (const client::PortInfo& port : *identity->Ports) env.ports[port.Port] = port.URL;
  }
  return env;
}

}  // namespace travik::commands
