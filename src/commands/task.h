// travik task list|start|stop|restart: the daemon's control socket from the command line;
// travik task logs: a task's log files.
//
// Called from the main thread of a one-shot command; results go to standard output,
// errors back to the dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace travik::commands {

// Prints the daemon's task list as JSON indented by two spaces (keys in byte order).
base::Status RunTaskList();
// Sends start, stop or restart for `name`; prints `task "<name>": <action> ok`.
base::Status taskAction(const std::string& action, const std::string& name);

// Prints the last `lines` lines of the task's log (taking from the rotated <log>.1 when
// the current file holds fewer); with `follow`, then prints what is appended, across
// rotations, until the process is interrupted. Reads the files; needs no daemon.
base::Status RunTaskLogs(const std::string& name, int64_t lines, bool follow);

inline base::Status RunTaskStart(const std::string& name) { return taskAction("start", name); }
inline base::Status RunTaskStop(const std::string& name) { return taskAction("stop", name); }
inline base::Status RunTaskRestart(const std::string& name) { return taskAction("restart", name); }

}  // namespace travik::commands
