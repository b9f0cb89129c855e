// Finding a usable code-server, installing it when it is missing.
//
// Most distributions get code-server from its install script (downloaded whole over
// HTTPS by curl into a private directory, optionally checked against a pinned SHA-256,
// then run by sh); Alpine gets it from `yarn global add`, after which code-server's
// terminal module (node-pty) is probed and rebuilt from source when the probe fails.
// Operating-system packages (curl, Node.js and npm, build tools) are installed with
// the first package manager found, through `sudo -n` when not running as root. An older
// release is pinned when the installed Node.js cannot run the newest one
// (codeserver_version.h).
//
// Progress goes to standard error prefixed "travik ide: "; failures come back as
// errors, nothing is rolled back. The commands run have no time limit of their own.
//
// Settings, read on each call:
//   TRAVIK_CODE_SERVER_INSTALL_URL     install script (default https://code-server.dev/install.sh)
//   TRAVIK_CODE_SERVER_INSTALL_SHA256  pinned digest of that script (none when unset)
//   TRAVIK_OS_RELEASE_PATH             the os-release file read (default /etc/os-release)
//
// Called from the main thread of the `ide` command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace travik::commands {

struct PackageInstallCommand {
  std::string name;
  std::vector<std::string> args;
};

inline constexpr int kRequiredNodeMajor = 20;

// The install tables for one package manager (apk, apt-get, dnf, microdnf, yum, zypper,
// pkg); a manager a table does not list gets no commands.
std::vector<PackageInstallCommand> packageInstallCommands(const std::string& manager);
std::vector<PackageInstallCommand> nodePackageInstallCommands(const std::string& manager);
std::vector<PackageInstallCommand> alpineCodeServerPackageInstallCommands(const std::string& manager);
std::vector<PackageInstallCommand> yarnPackageInstallCommands(const std::string& manager);

// Whether the process runs as root (effective uid 0). Replaceable for tests.
extern std::function<bool()> effectiveUserIsRoot;

std::string codeServerInstallScriptURL();
// The process environment with npm_config_unsafe_perm=true, CC="gcc -fno-lto" and
// CXX="g++ -fno-lto" (each replacing an inherited entry of the same name).
std::vector<std::string> codeServerInstallEnv();

std::string linuxDistro();
int nodeMajorVersion();
base::Result<std::string> findPackageManager();
base::Status runPackageInstall(const std::string& manager, const std::vector<PackageInstallCommand>& commands,
                               const std::string& target);
base::Status installCurl();
base::Status ensureCodeServerNpmPrerequisites();
base::Status ensureAlpineCodeServerDependencies();
bool npmRequiredForCodeServer(const std::string& distro);
bool yarnFallbackSupported(const std::string& distro);
base::Status runCodeServerInstallScript(const std::string& version);
base::Status installCodeServerViaYarn(const std::string& version);
base::Result<std::string> codeServerVscodeDir(const std::string& codeServerPath);
base::Status testCodeServerNodePty(const std::string& vscodeDir);
base::Status ensureCodeServerNodePty(const std::string& codeServerPath);

base::Result<std::string> findOrInstallCodeServer(const base::Context& ctx);

}  // namespace travik::commands
