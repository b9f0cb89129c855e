// The environment of supervised tasks (and of the IDE): the process's own environment
// with the project path and the preview URL of each registered port set on top.
//
// Pure functions of their arguments and the process environment; any thread, as long as
// nothing changes the environment meanwhile.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace travik::process {

// The process environment in its order, without the entries that the overrides replace,
// then TRAVIK_PROJECT_PATH=<projectPath> (when non-empty) and TRAVIK_PORT_<n>=<url> for
// every port whose URL is non-empty. An empty path and no ports give the environment
// unchanged.
std::vector<std::string> BuildTaskEnv(const std::string& projectPath,
                                      const std::map<int64_t, std::string>& ports);

// The directory of the task logs and the setup log: <home>/.travik/logs.
base::Result<std::string> LogDir();

// The log file of a task: LogDir()/<name>.log, with "/" and "%" in the name written
// "%2F" and "%25" so that every name stays inside the log directory.
std::string taskLogFile(const std::string& logDir, const std::string& name);

}  // namespace travik::process
