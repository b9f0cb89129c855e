// The `travik harness` entry: argument handling, usage and exit statuses of
// install, serve and health.
#pragma once

#include <string>
#include <vector>

namespace travik::cmd {

// The harness usage text (printed to standard error by the caller).
std::string harnessUsage();

// Runs `travik harness` with the arguments after "harness"; returns the exit status
// (0 done or healthy, 1 failed or unhealthy, 2 usage) or exits itself after a flag
// set's help (0) or error (2).
int handleHarness(const std::vector<std::string>& args);

}  // namespace travik::cmd
