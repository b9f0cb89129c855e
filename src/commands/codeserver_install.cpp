/*
 * Turns "no code-server" into a usable binary path by chaining external commands, each of which
 * must exit 0. findOrInstallCodeServer drives it: it looks the binary up, and if that fails it
 * gets curl, then the npm prerequisites, then a version, then runs the installer and looks again.
 * That order matters, because choosing a version runs the installed node. On Alpine both the found
 * and the freshly installed binary go through the node-pty probe, which may trigger a rebuild. No
 * state is kept between calls; the search path and the os-release file are consulted again each
 * time.
 */
#include "commands/codeserver_install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/lookpath.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/codeserver_version.h"
#include "commands/ide.h"
#include "commands/ide_support.h"
#include "commands/install_script.h"
#include "runtimepath/runtimepath.h"

namespace travik::commands {
namespace {

// Order is preference: findPackageManager takes the first one on the search path, so a system with
// both dnf and yum uses dnf.
constexpr const char* kPackageManagers[] = {"apk", "apt-get", "dnf", "microdnf", "yum", "zypper", "pkg"};

// A probe that starts a shell on a pseudo-terminal through node-pty, resolved from the
// working directory; exit status 0 when the shell ran and exited 0 within 5 s.
constexpr const char* kNodePtyProbe =
    "const pty = require('node-pty');"
    "const child = pty.spawn('/bin/sh', ['-lc', 'exit 0'],"
    " {name: 'xterm', cols: 80, rows: 24, cwd: process.cwd(), env: process.env});"
    "const timer = setTimeout(() => { try { child.kill(); } catch (e) {} process.exit(1); }, 5000);"
    "child.onExit((e) => { clearTimeout(timer); process.exit(e.exitCode === 0 ? 0 : 1); });";

// For progress messages only: arguments are not quoted, so the result must not be handed to a
// shell.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// stat follows symbolic links, so a link to a directory counts; a missing or unreadable path is
// simply false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: "/usr/bin" gives "/usr", "/usr" gives "/", and a bare name gives ".".
// Both "/" and "." map to themselves, which is how codeServerVscodeDir knows it has reached the
// top.
std::string parentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Sets `entry` ("K=V") in `env`, replacing entries of the same name.
void setEntry(std::vector<std::string>& env, const std::string& entry) {
  // Only the first equals sign counts, so the value may contain more of them; "CC=gcc -fno-lto"
  // gives the prefix "CC=".
  const std::string prefix = entry.substr(0, entry.find('=') + 1);
  env = removeEnvKey(std::move(env), prefix);
  env.push_back(entry);
}

// Runs `argv` with its output on standard error and no input; an error for anything but
// exit status 0.
base::Status runToStderr(const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env, const std::string& cwd = "") {
  base::SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.cwd = cwd;
  options.stdinSpec = base::StdioSpec::devNull();
  // Child output joins the progress messages, leaving this process's standard output free of
  // installer chatter.
  options.stdoutSpec = base::StdioSpec::fromFd(2);
  options.stderrSpec = base::StdioSpec::fromFd(2);
  TRAVIK_TRY_ASSIGN(base::Child child, base::Child::spawn(options));
  TRAVIK_TRY_ASSIGN(const int status, child.wait(base::Context::background()));
  // A child killed by a signal has no exit status, so WIFEXITED has to be tested before
  // WEXITSTATUS is read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error(base::describeWaitStatus(status));
  return base::okStatus();
}

// Makes one literal shell word. Nothing is special inside single quotes except the quote itself,
// so each one closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::function<bool()> effectiveUserIsRoot = [] { return ::geteuid() == 0; };

// An unlisted manager yields an empty list, not an error; runPackageInstall then runs nothing and
// fails only if the target is still missing.
std::vector<PackageInstallCommand> packageInstallCommands(const std::string& manager) {
  if (manager == "apk") return {{"apk", {"add", "--no-cache", "curl"}}};
  // The package lists are refreshed first because install can only find packages that the local
  // lists name.
  if (manager == "apt-get") return {{"apt-get", {"update"}}, {"apt-get", {"install", "-y", "curl"}}};
  if (manager == "dnf" || manager == "microdnf" || manager == "yum" || manager == "pkg") {
    return {{manager, {"install", "-y", "curl"}}};
  }
  if (manager == "zypper") return {{"zypper", {"--non-interactive", "install", "curl"}}};
  return {};
}

// Most entries add Python, a C++ compiler and make to Node.js and npm because native modules such
// as node-pty may have to be compiled, as ensureCodeServerNodePty does.
std::vector<PackageInstallCommand> nodePackageInstallCommands(const std::string& manager) {
  if (manager == "apk")
    return {{"apk", {"add", "--no-cache", "nodejs", "npm", "python3", "build-base", "krb5-dev"}}};
  if (manager == "apt-get") {
    return {{"apt-get", {"update"}},
            {"apt-get", {"install", "-y", "nodejs", "npm", "python3", "build-essential", "libkrb5-dev"}}};
  }
  if (manager == "dnf" || manager == "microdnf" || manager == "yum") {
    return {{manager, {"install", "-y", "nodejs", "npm", "python3", "gcc-c++", "make", "krb5-devel"}}};
  }
  if (manager == "zypper") {
    return {{"zypper",
             {"--non-interactive", "install", "nodejs", "npm", "python3", "gcc-c++", "make", "krb5-devel"}}};
  }
  if (manager == "pkg") return {{"pkg", {"install", "-y", "nodejs", "npm", "python3", "gmake"}}};
  return {};
}

// Has bash, libraries and build tools but neither nodejs nor npm; ensureCodeServerNpmPrerequisites
// adds those separately when they are missing or too old.
std::vector<PackageInstallCommand> alpineCodeServerPackageInstallCommands(const std::string& manager) {
  if (manager != "apk") return {};
  return {{"apk",
           {"add", "--no-cache", "bash", "libstdc++", "libc6-compat", "python3", "build-base", "krb5-dev"}}};
}

// Only apk has an entry, matching yarnFallbackSupported, which admits Alpine alone.
std::vector<PackageInstallCommand> yarnPackageInstallCommands(const std::string& manager) {
  if (manager != "apk") return {};
  return {{"apk", {"add", "--no-cache", "yarn"}}};
}

std::string codeServerInstallScriptURL() {
  return settingOr("TRAVIK_CODE_SERVER_INSTALL_URL", "https://code-server.dev/install.sh");
}

std::vector<std::string> codeServerInstallEnv() {
  // Starting from the inherited environment keeps PATH and the user's other settings for the
  // installers. The -fno-lto entries turn link-time optimization off in native builds.
  std::vector<std::string> env = processEnvironment();
  for (const char* entry : {"npm_config_unsafe_perm=true", "CC=gcc -fno-lto", "CXX=g++ -fno-lto"}) {
    setEntry(env, entry);
  }
  return env;
}

// Returns the value of the first line that starts with "ID=", without surrounding double quotes:
// ID="alpine" gives alpine. VERSION_ID= and ID_LIKE= lines do not match, since the test is on the
// start of the line and includes the equals sign. An unreadable file or a missing ID gives "",
// which callers treat as not Alpine.
std::string linuxDistro() {
  auto text = base::readFile(settingOr("TRAVIK_OS_RELEASE_PATH", "/etc/os-release"));
  if (!text.ok()) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; emptying rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("ID=")) continue;
    line.remove_prefix(3);
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    return std::string(line);
  }
  return "";
}

// Reduces output such as "v20.11.1" to 20. Every failure, from a missing node to unparsable text,
// gives 0, which is below kRequiredNodeMajor and so reads as "too old" to callers.
int nodeMajorVersion() {
  base::SpawnOptions options;
  options.argv = {"node", "--version"};
  options.stdinSpec = base::StdioSpec::devNull();
  auto result = base::run(base::Context::background(), options);
  if (!result.ok() || !result->success()) return 0;
  std::string_view text = result->out;
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = base::trimSpace(text);
  // Without a dot find gives npos and the whole text is kept, so a plain "20" works too.
  text = text.substr(0, text.find('.'));
  // A decimal integer with an optional sign, as strconv.Atoi reads one.
  std::string digits(text);
  if (digits.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits.c_str(), &end, 10);
  // strtol skips leading white space and stops quietly at the first bad character, so both are
  // rejected here. errno catches overflow of long, and the INT checks keep the cast from changing
  // the value.
  if (*end != '\0' || errno != 0 || std::isspace(static_cast<unsigned char>(digits[0])) || value > INT_MAX ||
      value < INT_MIN) {
    return 0;
  }
  return static_cast<int>(value);
}

base::Result<std::string> findPackageManager() {
  for (const char* manager : kPackageManagers) {
    if (onSearchPath(manager)) return std::string(manager);
  }
  return base::Error("no supported package manager was found");
}

// Success is judged by `target` being on the search path afterwards, not by the commands alone.
// The first failing command stops the sequence, and what earlier ones installed stays.
base::Status runPackageInstall(const std::string& manager, const std::vector<PackageInstallCommand>& commands,
                               const std::string& target) {
  std::vector<std::string> prefix;
  if (!effectiveUserIsRoot()) {
    if (!onSearchPath("sudo")) {
      return base::Error("package manager " + manager +
                         " is available but the process is not root and sudo is unavailable");
    }
    // With -n sudo fails instead of asking for a password, which nobody could type because the
    // child's input is the null device.
    prefix = {"sudo", "-n"};
  }
  for (const PackageInstallCommand& command : commands) {
    if (command.name.empty()) continue;
    std::vector<std::string> argv = prefix;
    argv.push_back(command.name);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    writeProgress("travik ide: installing package with " + joinArgs(argv) + "\n");
    // No environment is passed here, unlike for the installers, which get codeServerInstallEnv.
    if (auto ran = runToStderr(argv, std::nullopt); !ran.ok()) {
      return base::Error::wrap(command.name + " failed", ran.error());
    }
  }
  // Also covers an empty command list: nothing ran, and the result depends on whether the target
  // was there already.
  if (onSearchPath(target)) return base::okStatus();
  return base::Error("package installation completed but " + target + " is still not available");
}

base::Status installCurl() {
  TRAVIK_TRY_ASSIGN(const std::string manager, findPackageManager());
  return runPackageInstall(manager, packageInstallCommands(manager), "curl");
}

bool npmRequiredForCodeServer(const std::string& distro) { return distro == "alpine"; }
bool yarnFallbackSupported(const std::string& distro) { return distro == "alpine"; }

// Does no installing outside Alpine. On Alpine the base packages come first on every call, then
// Node.js and npm only when npm is absent or node is older than version 20.
base::Status ensureCodeServerNpmPrerequisites() {
  const std::string distro = linuxDistro();
  if (distro == "alpine") TRAVIK_TRY(ensureAlpineCodeServerDependencies());
  // The left side is evaluated on other distributions as well, but the last test makes the whole
  // condition false there.
  if ((!onSearchPath("npm") || nodeMajorVersion() < kRequiredNodeMajor) && npmRequiredForCodeServer(distro)) {
    auto manager = findPackageManager();
    if (!manager.ok()) {
      return base::Error::withCause("npm is required for this platform, but " + manager.error().text(),
                                    manager.error());
    }
    TRAVIK_TRY(runPackageInstall(*manager, nodePackageInstallCommands(*manager), "npm"));
    // The distribution's package may itself be too old, so the version is measured again after the
    // install.
    if (nodeMajorVersion() < kRequiredNodeMajor)
      return base::Error("installed Node.js is below the required v20");
  }
  return base::okStatus();
}

// The package names exist only for apk, so another manager found first is an error even though the
// distribution says alpine. bash stands for the whole set in the final check.
base::Status ensureAlpineCodeServerDependencies() {
  TRAVIK_TRY_ASSIGN(const std::string manager, findPackageManager());
  if (manager != "apk") {
    return base::Error("Alpine code-server setup requires apk, found package manager " + manager);
  }
  return runPackageInstall(manager, alpineCodeServerPackageInstallCommands(manager), "bash");
}

// Resolves curl and the pinned digest before creating or downloading anything, so a bad setting
// fails early. The directory object lives until the function returns, which keeps the script in
// place while it runs.
base::Status runCodeServerInstallScript(const std::string& version) {
  const std::string url = codeServerInstallScriptURL();
  auto curl = base::lookPath("curl");
  if (!curl.ok()) {
    return base::Error("curl is not available — install curl or code-server manually: curl -fsSL " + url +
                       " | sh");
  }
  const std::string pinVariable = "TRAVIK_CODE_SERVER_INSTALL_SHA256";
  TRAVIK_TRY_ASSIGN(const std::string pinned, loadPinnedSHA256(pinVariable));
  auto dir = base::TempDir::create("travik-code-server-install-");
  if (!dir.ok()) return base::Error::wrap("failed to create a directory for the install script", dir.error());
  const std::string scriptPath = dir->path() + "/install.sh";
  TRAVIK_TRY(downloadScript(*curl, url, scriptPath));
  TRAVIK_TRY_ASSIGN(const std::string script, base::readFile(scriptPath));
  // Must come before runScript: a script that does not match the pinned digest is never executed.
  TRAVIK_TRY(checkPinnedDigest(script, url, pinVariable, pinned));
  std::vector<std::string> args;
  // An empty version means no pin, leaving the choice of release to the script.
  if (!version.empty()) args = {"--version", version};
  return runScript(scriptPath, args, codeServerInstallEnv());
}

base::Status installCodeServerViaYarn(const std::string& version) {
  TRAVIK_TRY_ASSIGN(const std::string manager, findPackageManager());
  if (!onSearchPath("yarn")) {
    if (auto installed = runPackageInstall(manager, yarnPackageInstallCommands(manager), "yarn");
        !installed.ok()) {
      return base::Error::wrap("could not bootstrap yarn", installed.error());
    }
  }
  const std::string spec = version.empty() ? "code-server" : "code-server@" + version;
  writeProgress("travik ide: installing " + spec + " with yarn\n");
  // A cache of our own: a shared, fixed path could be planted by another local user.
  auto cache = base::TempDir::create("travik-yarn-cache-");
  if (!cache.ok()) return base::Error::wrap("failed to create a yarn cache directory", cache.error());
  // The prefix setting is best effort, hence `|| true`; the shell's exit status is that of yarn
  // global add, the last command.
  const std::string script =
      "yarn config set prefix /usr/local >/dev/null 2>&1 || true; yarn global add --cache-folder " +
      shellQuote(cache->path()) + " " + spec;
  if (auto ran = runToStderr({"sh", "-c", script}, codeServerInstallEnv()); !ran.ok()) {
    return base::Error::wrap("yarn global add failed", ran.error());
  }
  return base::okStatus();
}

// Walks up from the real binary, testing lib/vscode at each level. For /opt/cs/bin/code-server it
// tries /opt/cs/bin/lib/vscode, then /opt/cs/lib/vscode, and so on up to the root.
base::Result<std::string> codeServerVscodeDir(const std::string& codeServerPath) {
  std::string resolved = codeServerPath;
  // The command on the search path is often a link into the install tree, so links are resolved
  // first; if that fails the path is used as given. realpath allocates the buffer, which has to be
  // freed here.
  if (char* real = ::realpath(codeServerPath.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  std::string dir = parentDirectory(resolved);
  for (;;) {
    const std::string candidate = runtimepath::joinPath({dir, "lib", "vscode"});
    if (isDirectory(candidate)) return candidate;
    const std::string parent = parentDirectory(dir);
    // The parent equals the directory only at "/" or ".", so this ends the walk after the last
    // level was tested.
    if (parent == dir) return base::Error("could not locate code-server lib/vscode from " + codeServerPath);
    dir = parent;
  }
}

// Runs the probe inside vscodeDir so that require finds the copy of node-pty that code-server
// itself would load.
base::Status testCodeServerNodePty(const std::string& vscodeDir) {
  base::SpawnOptions options;
  options.argv = {"node", "-e", kNodePtyProbe};
  options.cwd = vscodeDir;
  options.stdinSpec = base::StdioSpec::devNull();
  // Merging the streams puts node's error trace into the captured output, which the failure
  // message quotes.
  options.stderrSpec = base::StdioSpec::sameAsStdout();
  auto result = base::run(base::Context::background(), options);
  std::string output;
  std::optional<base::Error> failure;
  if (!result.ok()) {
    failure = result.error();
  } else {
    output = result->out;
    if (!result->success()) failure = base::Error(result->describe());
  }
  if (!failure) return base::okStatus();
  return base::Error::withCause(
      "node-pty spawn probe failed: " + failure->text() + " (" + std::string(base::trimSpace(output)) + ")",
      *failure);
}

// Probes first and rebuilds only on failure, so a working install costs one short node run. The
// rebuild is then checked twice: the compiled file must exist, and the same probe must pass.
base::Status ensureCodeServerNodePty(const std::string& codeServerPath) {
  TRAVIK_TRY_ASSIGN(const std::string dir, codeServerVscodeDir(codeServerPath));
  auto probe = testCodeServerNodePty(dir);
  if (probe.ok()) return base::okStatus();
  writeProgress("travik ide: code-server node-pty smoke test failed; rebuilding for Alpine: " +
                probe.error().text() + "\n");
  if (auto ready = ensureCodeServerNpmPrerequisites(); !ready.ok()) {
    return base::Error::wrap("Alpine build dependencies unavailable", ready.error());
  }
  writeProgress("travik ide: rebuilding node-pty from source in " + dir + "\n");
  std::vector<std::string> env = codeServerInstallEnv();
  // Asks for a source build through the environment as well as through the command-line flag
  // below.
  setEntry(env, "npm_config_build_from_source=true");
  if (auto rebuilt = runToStderr({"npm", "rebuild", "node-pty", "--build-from-source"}, env, dir);
      !rebuilt.ok()) {
    return base::Error::wrap("npm rebuild node-pty failed", rebuilt.error());
  }
  const std::string module = dir + "/node_modules/node-pty/build/Release/pty.node";
  struct stat st;
  // npm can exit 0 without having built the module, so the file itself is checked.
  if (::stat(module.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Error("node-pty rebuild completed without creating " + module);
  }
  if (auto again = testCodeServerNodePty(dir); !again.ok()) {
    return base::Error::wrap("node-pty smoke test failed after rebuild", again.error());
  }
  return base::okStatus();
}

// The returned path is always non-empty; on Alpine it has also passed the node-pty check.
base::Result<std::string> findOrInstallCodeServer(const base::Context& ctx) {
  std::string path = lookupCodeServer();
  if (!path.empty()) {
    if (linuxDistro() != "alpine") return path;
    if (auto usable = ensureCodeServerNodePty(path); !usable.ok()) {
      return base::Error::wrap("code-server node-pty is not usable on Alpine", usable.error());
    }
    return path;
  }
  // curl is fetched on every distribution before the branch between yarn and the install script is
  // taken.
  if (!onSearchPath("curl")) {
    if (auto installed = installCurl(); !installed.ok()) {
      return base::Error::wrap("code-server not found and curl bootstrap failed", installed.error());
    }
  }
  // Has to precede the version choice: on Alpine this step may install the very node whose version
  // decides which release fits.
  if (auto ready = ensureCodeServerNpmPrerequisites(); !ready.ok()) {
    return base::Error::wrap("code-server npm prerequisites unavailable", ready.error());
  }
  writeProgress("travik ide: code-server not found, attempting install...\n");
  const std::string version = resolveCodeServerInstallVersion(ctx);
  if (yarnFallbackSupported(linuxDistro())) {
    if (auto installed = installCodeServerViaYarn(version); !installed.ok()) {
      return base::Error::wrap("code-server not found and yarn install failed", installed.error());
    }
  } else if (auto installed = runCodeServerInstallScript(version); !installed.ok()) {
    return base::Error::wrap("code-server not found and install failed", installed.error());
  }
  // The installer's exit status does not prove that the binary landed on the search path, so the
  // lookup is repeated.
  path = lookupCodeServer();
  if (path.empty())
    return base::Error("code-server install appeared to succeed but binary still not found — check PATH");
  if (linuxDistro() != "alpine") return path;
  if (auto usable = ensureCodeServerNodePty(path); !usable.ok()) {
    return base::Error::wrap("code-server node-pty could not be rebuilt for Alpine", usable.error());
  }
  return path;
}

}  // namespace travik::commands
