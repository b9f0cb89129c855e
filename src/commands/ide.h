// travik ide: starts the sandbox's browser IDE (code-server) in place of this process.
//
// RunIde writes code-server's machine settings (a warning when that fails), builds the
// environment the project's processes get in this sandbox, finds or installs code-server
// (codeserver_install.h) and then replaces the process with it: code-server keeps the
// pid, the standard streams and the signals of the `ide` invocation. It returns only on
// failure. code-server listens on 0.0.0.0:8000 without its own authentication.
//
// The sandbox half of the environment comes through SandboxEnvironment: one function
// that reads the identity's project path and preview URLs through the Self-API client,
// one that turns them into the task environment. Without a client the task environment
// is built from empty values.
//
// Settings, read on each call:
//   TRAVIK_IDE_TRUSTED_DOMAINS  link pattern code-server opens without asking
//                               (default https://*.travik.dev)
//   TRAVIK_IDE_APP_NAME         the IDE's display name (default Travik)
//
// Called from the main thread of the one-shot `ide` command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace travik::commands {

// What the identity says about this sandbox: its project path and, per port, the
// preview URL.
struct SandboxInfo {
  std::string projectPath;
  std::map<int64_t, std::string> ports;
};

struct SandboxEnvironment {
  // The identity's project path and port map (prints its own warning when the identity
  // cannot be fetched and then returns empty values).
  std::function<SandboxInfo(const base::Context& ctx, client::Client& client)> sandboxInfo;
  // The process environment ("K=V" entries) extended with the sandbox variables.
  std::function<std::vector<std::string>(const std::string& projectPath,
                                         const std::map<int64_t, std::string>& ports)>
      taskEnv;
};

// Replaces the process image (execve); returns only on failure. Tests swap it.
using ProcessReplacer = std::function<base::Status(
    const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env)>;
extern ProcessReplacer replaceProcess;

// `client` may be null.
base::Status RunIde(const base::Context& ctx, client::Client* client, const std::string& projectPath,
                    const SandboxEnvironment& environment);

// The machine settings document: remote.autoForwardPorts false, indented, final newline.
std::string machineSettingsDocument();
base::Status writeMachineSettings();

// An existing code-server: /usr/local/bin, /usr/bin, ~/.local/bin, then each PATH entry
// (an empty entry meaning the relative name); "" when none exists.
std::string lookupCodeServer();
// The same search over given fixed candidates, home directory and PATH value.
std::string lookupCodeServerAmong(const std::vector<std::string>& fixedCandidates, const std::string& home,
                                  const std::string& pathValue);

std::string trustedLinkPattern();
std::string ideAppName();

// code-server's argument vector (argument zero is `codeServerPath`).
std::vector<std::string> codeServerArgs(const std::string& codeServerPath, const std::string& projectPath);

// `env` without the entries that begin with `prefix` (e.g. "PORT=").
std::vector<std::string> removeEnvKey(std::vector<std::string> env, std::string_view prefix);

// The process environment as "K=V" entries.
std::vector<std::string> processEnvironment();

}  // namespace travik::commands
