/*
 * Prepares and then becomes the code-server process. RunIde writes the machine settings, collects
 * the sandbox's environment, locates or installs code-server, builds its arguments and hands all
 * of it to replaceProcess. Because a successful replacement never returns, everything that must
 * happen in this process has to come before that last call. Only the settings step may fail
 * without ending the command.
 */
#include "commands/ide.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "commands/codeserver_install.h"
#include "commands/ide_support.h"
#include "runtimepath/runtimepath.h"

extern char** environ;

namespace travik::commands {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Builds the null-terminated array execve expects: {"a", "b"} becomes a, b, nullptr. The pointers
// borrow from `strings`, which must outlive the result and stay unmodified; the const_cast is
// sound because execve does not write through them.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessReplacer replaceProcess = [](const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) -> base::Status {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  ::execve(path.c_str(), args.data(), envp.data());
  // Reached only when execve failed, since success replaces this code; errno must be read before
  // another call can change it.
  return base::Error(base::errnoText(errno));
};

std::string trustedLinkPattern() { return settingOr("TRAVIK_IDE_TRUSTED_DOMAINS", "https://*.travik.dev"); }
std::string ideAppName() { return settingOr("TRAVIK_IDE_APP_NAME", "Travik"); }

// The output must be the same on each call, because writeMachineSettings compares it byte for byte
// with the file on disk.
std::string machineSettingsDocument() {
  base::json::Writer w(2);
  w.beginObject();
  w.key("remote.autoForwardPorts");
  w.boolean(false);
  w.endObject();
  return w.take() + "\n";
}

base::Status writeMachineSettings() {
  const std::string document = machineSettingsDocument();
  TRAVIK_TRY_ASSIGN(const std::string dir, runtimepath::CodeServerMachineSettingsDir());
  TRAVIK_TRY_ASSIGN(const std::string file, runtimepath::CodeServerMachineSettingsFile());
  if (auto made = base::ensureDir(dir, 0700); !made.ok()) {
    return base::Error::wrap("create machine settings dir", made.error());
  }
  // A file that already says exactly this is left alone: publishing it again would only
  // cost two disk flushes in front of the editor's start.
  if (auto existing = base::readFile(file); existing.ok() && *existing == document) return base::okStatus();
  if (auto written = base::writeFileAtomic(file, document, 0600); !written.ok()) {
    return base::Error::wrap("write machine settings", written.error());
  }
  return base::okStatus();
}

std::string lookupCodeServerAmong(const std::vector<std::string>& fixedCandidates, const std::string& home,
                                  const std::string& pathValue) {
  std::vector<std::string> candidates = fixedCandidates;
  // Without a home directory the candidate is left out, since joining an empty home would point at
  // an unrelated path.
  if (!home.empty()) candidates.push_back(runtimepath::joinPath({home, ".local", "bin", "code-server"}));
  for (const std::string& candidate : candidates) {
    if (exists(candidate)) return candidate;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pathValue.find(':', start);
    const std::string dir =
        pathValue.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // For "/a::/b" the loop tries /a/code-server, then code-server relative to the current
    // directory, then /b/code-server. An empty PATH value still yields that one relative try.
    const std::string candidate = dir.empty() ? "code-server" : runtimepath::joinPath({dir, "code-server"});
    if (exists(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string lookupCodeServer() {
  return lookupCodeServerAmong({"/usr/local/bin/code-server", "/usr/bin/code-server"},
                               base::getenvString("HOME"), base::getenvString("PATH"));
}

// The project path comes last, as the positional argument naming what to open; each option that
// takes a value is directly followed by it.
std::vector<std::string> codeServerArgs(const std::string& codeServerPath, const std::string& projectPath) {
  return {codeServerPath,
          "--auth",
          "none",
          "--bind-addr",
          "0.0.0.0:8000",
          "--disable-proxy",
          "--disable-telemetry",
          "--disable-update-check",
          "--disable-getting-started-override",
          "--disable-workspace-trust",
          "--link-protection-trusted-domains",
          trustedLinkPattern(),
          "--app-name",
          ideAppName(),
          projectPath};
}

// The prefix should include the equals sign: "PORT=" removes "PORT=3000" but keeps "PORTAL=1",
// whereas "PORT" would remove both.
std::vector<std::string> removeEnvKey(std::vector<std::string> env, std::string_view prefix) {
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  return env;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and `environ` itself can be null after clearenv, so both
  // are tested.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

base::Status RunIde(const base::Context& ctx, client::Client* client, const std::string& projectPath,
                    const SandboxEnvironment& environment) {
  if (auto written = writeMachineSettings(); !written.ok()) {
    writeProgress("travik ide: warning: could not write machine settings: " + written.error().text() + "\n");
  }
  SandboxInfo sandbox;
  // Without a client the project path stays empty and the port map has no entries; taskEnv is
  // still called with them.
  if (client != nullptr) sandbox = environment.sandboxInfo(ctx, *client);
  std::vector<std::string> env = environment.taskEnv(sandbox.projectPath, sandbox.ports);

  TRAVIK_TRY_ASSIGN(const std::string codeServer, findOrInstallCodeServer(ctx));
  const std::vector<std::string> args = codeServerArgs(codeServer, projectPath);
  // code-server also reads PORT, which would override the port given in --bind-addr, so the entry
  // meant for the project's own processes is taken out.
  env = removeEnvKey(std::move(env), "PORT=");
  return replaceProcess(codeServer, args, env);
}

}  // namespace travik::commands
