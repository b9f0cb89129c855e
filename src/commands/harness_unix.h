// The POSIX side of the harness commands: starting the server detached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace travik::commands {

// Starts `executable` with `args` (the arguments after its name) as the leader of a new
// session, standard input from /dev/null and standard output and error to `logFd`, and
// lets it go: it is never waited for and outlives this process. Returns its pid.
base::Result<pid_t> startDetached(const std::string& executable, const std::vector<std::string>& args,
                                  int logFd);

}  // namespace travik::commands
