// travik task list|start|stop|restart: the daemon's control socket from the command line.
//
// Called from the main thread of a one-shot command; results go to standard output,
// errors back to the dispatcher.
#pragma once

#include <string>

#include "base/error.h"

namespace travik::commands {

// Prints the daemon's task list as JSON indented by two spaces (keys in byte order).
base::Status RunTaskList();
// Sends start, stop or restart for `name`; prints `task "<name>": <action> ok`.
base::Status taskAction(const std::string& action, const std::string& name);

inline base::Status RunTaskStart(const std::string& name) { return taskAction("start", name); }
inline base::Status RunTaskStop(const std::string& name) { return taskAction("stop", name); }
inline base::Status RunTaskRestart(const std::string& name) { return taskAction("restart", name); }

}  // namespace travik::commands
