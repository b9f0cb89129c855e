// The `travik run-proxy` entry: picks the harness adapter from TRAVIK_HARNESS_ID and
// runs the run proxy; returns the exit status (0, 1, or 3 for an unknown harness).
#pragma once

#include <string>
#include <vector>

namespace travik::cmd {

int handleRunProxy(const std::vector<std::string>& args);

}  // namespace travik::cmd
