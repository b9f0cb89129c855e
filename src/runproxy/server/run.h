// Run: the body of `travik run-proxy` once the adapter is chosen. Loads the run's
// configuration, builds the run context that SIGINT and SIGTERM cancel, and runs the
// run server with it. The caller must have blocked SIGINT and SIGTERM in every thread
// (blockStopSignals, before any thread starts) so that only Run's watcher takes them.
//
// TRAVIK_RUNPROXY_TIME_SCALE (a positive number, default 1) multiplies every wait of the
// run (checkpoint interval, wall time, retry waits, drains, shutdown): tests and the
// demo run whole runs in little time with it. TRAVIK_RUNPROXY_JOURNAL_LIMIT (bytes)
// lowers the run journal's size limit (1 GiB) for tests that fill it.
#pragma once

#include "base/error.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::server {

void blockStopSignals();
base::Status Run(harnessruntime::Adapter& adapter);

}  // namespace travik::runproxy::server
