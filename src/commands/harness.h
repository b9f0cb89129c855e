// The harness commands: install, serve and health of a coding-agent harness server
// (opencode or kilo) in the sandbox.
//
// Progress lines go to standard error with the prefix "travik harness install: " or
// "travik harness serve: "; errors are returned to the dispatcher, which prints them.
// `serve` starts the server detached (a session of its own, output appended to
// ~/.travik/logs/harness.log, an owner-only file) and leaves it running whatever happens
// afterwards. `install` keeps the end of the install script's standard error for its
// error message and stops reading it soon after the script exits, so a job the script
// leaves in the background cannot hold the command up.
//
// Settings, read from the environment on each call:
//   TRAVIK_OPENCODE_INSTALL_URL, TRAVIK_KILO_INSTALL_URL        install script URLs
//   TRAVIK_OPENCODE_INSTALL_SHA256, TRAVIK_KILO_INSTALL_SHA256  pinned script digests
//
// These functions block (downloads, child processes, health polling) and are meant for
// the command's own thread; any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace travik::commands {

base::Status RunHarnessInstall(const std::string& name);
base::Status RunHarnessServe(const std::string& name, int64_t port, std::chrono::seconds timeout);
base::Status RunHarnessHealth(const std::string& name, int64_t port);

// The harness executable in the usual install places, then on PATH; empty when none
// exists (existence only: it is not tested for being executable).
std::string lookupHarness(const std::string& name);

// The last `limit` bytes of a file for an error message; "<empty>" for an empty file and
// "<unable to ... %s: %v>" in place of the text when the file cannot be read.
std::string tailFile(const std::string& path, std::size_t limit);

// The command line that starts a harness server on `port`: the harness's name, then
// the arguments given to its executable.
std::vector<std::string> harnessServeArgs(const std::string& name, int64_t port);

}  // namespace travik::commands
