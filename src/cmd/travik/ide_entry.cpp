/*
 * Starts the IDE commands and decides how much Self-API configuration each needs. handleIde treats
 * the client as optional and hands RunIde callbacks that work out the sandbox variables, while
 * handleExtensions demands a configuration only when the project path is unknown.
 */
#include "cmd/travik/ide_entry.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "base/context.h"
#include "cmd/travik/selfapi_entry.h"
#include "cmd/travik/usage.h"
#include "commands/extensions.h"
#include "commands/sandbox_env.h"
#include "config/config.h"
#include "process/env.h"

namespace travik::cmd {

// Both callbacks capture nothing, so the returned object may outlive this call. sandboxInfo yields
// the project path and ports that taskEnv takes as arguments.
commands::SandboxEnvironment sandboxEnvironment() {
  commands::SandboxEnvironment environment;
  environment.sandboxInfo = [](const base::Context& ctx, client::Client& client) {
    commands::SandboxEnv env = commands::buildSandboxEnv(ctx, client);
    return commands::SandboxInfo{std::move(env.projectPath), std::move(env.ports)};
  };
  environment.taskEnv = [](const std::string& projectPath, const std::map<int64_t, std::string>& ports) {
    return process::BuildTaskEnv(projectPath, ports);
  };
  return environment;
}

int handleIde(const std::string& projectPath) {
  // Without a Self-API configuration code-server still starts, only without the
  // sandbox variables.
  std::unique_ptr<client::Client> client;
  if (auto config = config::Load(); config.ok()) client = client::Client::New(*config);
  const auto status =
      commands::RunIde(base::Context::background(), client.get(), projectPath, sandboxEnvironment());
  // Coming back at all is a failure, even with an ok status, so both cases print an error and exit
  // with 1.
  writeStderr("error: " + (status.ok() ? std::string("code-server returned") : status.error().text()) + "\n");
  return 1;
}

int handleExtensions(const std::vector<std::string>&) {
  const char* path = std::getenv("TRAVIK_PROJECT_PATH");
  const std::string projectPath = path != nullptr ? path : "";
  std::unique_ptr<client::Client> client;
  // An unset and an empty variable count the same. When a path is given, no configuration is
  // loaded and RunExtensions gets a null client.
  if (projectPath.empty()) {
    auto config = config::Load();
    if (!config.ok()) {
      writeStderr("configuration error: " + config.error().text() +
                  "\nTRAVIK_PROJECT_PATH is not set and API configuration is missing\n");
      return 3;
    }
    client = client::Client::New(*config);
  }
  const auto status = commands::RunExtensions(base::Context::background(), client.get(), projectPath);
  // handleAPIError ends the process with its own exit status, so the return below is reached only
  // on success.
  if (!status.ok()) handleAPIError(status.error());
  return 0;
}

}  // namespace travik::cmd
