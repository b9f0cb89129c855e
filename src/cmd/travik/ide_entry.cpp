#include "cmd/travik/ide_entry.h"

#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "cmd/travik/selfapi_entry.h"
#include "cmd/travik/usage.h"
#include "commands/extensions.h"
#include "config/config.h"

namespace travik::cmd {

commands::SandboxEnvironment placeholderSandboxEnvironment() {
  // wired to buildSandboxEnv/BuildTaskEnv when the task module lands
  commands::SandboxEnvironment environment;
  environment.sandboxInfo = [](const base::Context&, client::Client&) { return commands::SandboxInfo{}; };
  environment.taskEnv = [](const std::string&, const std::map<int64_t, std::string>&) {
    return commands::processEnvironment();
  };
  return environment;
}

int handleIde(const std::string& projectPath) {
  // Without a Self-API configuration code-server still starts, only without the
  // sandbox variables.
  std::unique_ptr<client::Client> client;
  if (auto config = config::Load(); config.ok()) client = client::Client::New(*config);
  const auto status = commands::RunIde(base::Context::background(), client.get(), projectPath,
                                       placeholderSandboxEnvironment());
  writeStderr("error: " + (status.ok() ? std::string("code-server returned") : status.error().text()) + "\n");
  return 1;
}

int handleExtensions(const std::vector<std::string>&) {
  const char* path = std::getenv("TRAVIK_PROJECT_PATH");
  const std::string projectPath = path != nullptr ? path : "";
  std::unique_ptr<client::Client> client;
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
  if (!status.ok()) handleAPIError(status.error());
  return 0;
}

}  // namespace travik::cmd
