// travik daemon: the sandbox's long-running supervisor.
//
// RunDaemon starts the project's postStartCommand tasks under a process::Manager
// (holding back, with postCreateActive, the tasks that wait for setup until the setup
// state record is terminal), serves the control socket, reports the project's git
// branch to the platform when it changes, and on SIGTERM, SIGINT, the end of ctx or the
// end of the control socket stops every task: SIGTERM to each group, then, after
// `stopGrace`, SIGKILL to each group still alive. Progress lines go to standard output
// and warnings to standard error, prefixed "travik daemon: ".
//
// Called from the main thread of the daemon process; it blocks SIGTERM and SIGINT for
// the whole process (children get them back at exec) and receives them itself.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace travik::commands {

struct DaemonTimings {
  std::chrono::milliseconds setupPoll = std::chrono::seconds(2);     // deferred tasks: setup state poll
  std::chrono::milliseconds heartbeat = std::chrono::seconds(30);    // branch report
  std::chrono::milliseconds stopGrace = std::chrono::seconds(5);     // SIGTERM to SIGKILL at exit
  std::chrono::milliseconds restartGrace = std::chrono::seconds(5);  // task restart
  // How long after start-up the daemon lets go of the executable pages only start-up used.
  std::chrono::milliseconds settle = std::chrono::seconds(1);
};

// The defaults, with hidden overrides for tests (durations such as "200ms"):
// TRAVIK_DAEMON_SETUP_POLL, TRAVIK_DAEMON_HEARTBEAT, TRAVIK_DAEMON_STOP_GRACE,
// TRAVIK_DAEMON_RESTART_GRACE, TRAVIK_DAEMON_SETTLE. Unparsable or non-positive values are ignored.
DaemonTimings daemonTimingsFromEnv();

base::Status RunDaemon(const base::Context& ctx, const std::string& projectPath, bool postCreateActive,
                       const DaemonTimings& timings = {});

// One branch heartbeat step: reports the current branch of projectPath when it is
// non-empty and differs from `last`, which is updated on success.
void reportBranch(const base::Context& ctx, client::Client& client, const std::string& projectPath,
                  std::string& last);

}  // namespace travik::commands
