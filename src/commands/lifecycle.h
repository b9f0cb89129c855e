// The devcontainer lifecycle commands run in the foreground: launch and setup.
//
// RunLaunch runs updateContentCommand with its output on the terminal, stopping at the
// first failing task, then opens every forwardPorts port as a public preview URL
// (failures are printed and skipped). With resume it only opens the ports. Without a
// client (no Self-API configuration) the ports are skipped with a line on stderr.
//
// RunSetup runs every postCreateCommand task with its output appended to
// <home>/.travik/logs/travik.log, keeps going past failed tasks, and publishes its
// progress in the setup state record (running, then succeeded or failed with the failed
// task names) for the daemon to see. It fails afterwards when any task failed. Once the
// record says running, every way out that follows replaces it with a terminal record
// (when that write itself fails, the error says so).
//
// Tasks run in the caller's working directory with the caller's environment and
// standard input. Progress lines go to standard output, prefixed "travik launch: " or
// "travik setup: ". Called from the main thread of a one-shot command.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "devcontainer/config.h"

namespace travik::commands {

// Runs the task with the caller's standard streams; an error for anything but exit
// status 0 ("exit status 2", "signal: killed"). The child is killed if ctx ends.
base::Status runForeground(const base::Context& ctx, const devcontainer::Task& task);

// As runForeground, with the task's standard output and error sent to the two
// descriptors (borrowed; they only need to stay open for the call).
base::Status runForegroundTo(const base::Context& ctx, const devcontainer::Task& task, int stdoutFd,
                             int stderrFd);

// `client` may be null.
base::Status RunLaunch(const base::Context& ctx, const std::string& projectPath, client::Client* client,
                       bool resume);

base::Status RunSetup(const base::Context& ctx, const std::string& projectPath);

// An argument vector as progress lines show it: "[sh -c npm ci]".
std::string formatArgs(const std::vector<std::string>& args);

}  // namespace travik::commands
