#include "travik_run.h"

#include <sys/wait.h>

#include <cstdlib>

#include "base/context.h"
#include "base/process.h"

namespace travik::testing {

Env::Env() {
  const char* path = std::getenv("PATH");
  vars_["PATH"] = path ? path : "/usr/bin:/bin";
}

Env& Env::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Env& Env::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

CommandResult runProgram(const std::string& binary, const std::vector<std::string>& args, const Env& env,
                         const std::string& cwd) {
  base::SpawnOptions options;
  options.argv.push_back(binary);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env.entries();
  options.cwd = cwd;
  options.stdinSpec = base::StdioSpec::devNull();
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(120));
  auto result = base::run(ctx, options);
  CommandResult out;
  if (!result.ok()) {
    out.err = "runProgram: " + result.error().text();
    return out;
  }
  out.out = result->out;
  out.err = result->err;
  if (WIFEXITED(result->waitStatus)) out.exitCode = WEXITSTATUS(result->waitStatus);
  return out;
}

CommandResult runTravik(const std::vector<std::string>& args, const Env& env, const std::string& cwd) {
  return runProgram(travikBinary(), args, env, cwd);
}

std::string travikBinary() { return TRAVIK_BINARY; }
std::string standinPlatformBinary() { return TRAVIK_STANDIN_PLATFORM; }

}  // namespace travik::testing
