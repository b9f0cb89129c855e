// The `travik run-proxy` entry: picks the harness adapter from TRAVIK_HARNESS_ID and
// runs the run proxy; returns the exit status (0, 1, or 3 for an unknown harness).
//
// `travik run-proxy deliver` delivers by hand what earlier runs left behind under
// ~/.travik/runs/ (see runproxy/journal/deliver.h), printing one line per run on standard
// output; exit 0 when nothing is left undelivered (folders of runs still running are
// left to their owners and do not count), 1 otherwise, 3 without the Self-API variables.
#pragma once

#include <string>
#include <vector>

namespace travik::cmd {

int handleRunProxy(const std::vector<std::string>& args);

}  // namespace travik::cmd
