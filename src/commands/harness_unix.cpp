#include "commands/harness_unix.h"

#include "base/process.h"

namespace travik::commands {

base::Result<pid_t> startDetached(const std::string& executable, const std::vector<std::string>& args,
                                  int logFd) {
  base::SpawnOptions options;
  options.argv.push_back(executable);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // A session of its own keeps the server out of the starter's terminal and away from
  // the signals sent to the starter's process group.
  options.group = base::SpawnOptions::Group::newSession;
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::fromFd(logFd);
  options.stderrSpec = base::StdioSpec::fromFd(logFd);
  TRAVIK_TRY_ASSIGN(base::Child child, base::Child::spawn(options));
  return child.release();
}

}  // namespace travik::commands
