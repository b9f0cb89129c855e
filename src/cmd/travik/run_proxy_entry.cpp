#include "cmd/travik/run_proxy_entry.h"

#include <unistd.h>

#include "base/quote.h"
#include "base/strings.h"
#include "harnessruntime/acp/adapter.h"
#include "harnessruntime/opencode/adapter.h"
#include "runproxy/server/run.h"

namespace travik::cmd {

namespace {

void writeErr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

}  // namespace

int handleRunProxy(const std::vector<std::string>&) {
  // Before any thread exists, so that only the run's signal watcher takes them.
  runproxy::server::blockStopSignals();
  const std::string harness = base::getenvString("TRAVIK_HARNESS_ID");
  if (harness.empty()) {
    writeErr("error: TRAVIK_HARNESS_ID is not set\n");
    return 3;
  }
  std::unique_ptr<harnessruntime::Adapter> adapter;
  if (harness == "opencode") {
    adapter = harnessruntime::opencode::NewAdapter();
  } else if (harness == "kilo") {
    adapter = harnessruntime::opencode::NewKiloAdapter();
  } else if (harnessruntime::acp::isAcpHarness(harness)) {
    adapter = harnessruntime::acp::NewAcpAdapter(harness);
  } else {
    writeErr("error: unsupported harness " + base::quote(harness) + " for run-proxy\n");
    return 3;
  }
  auto status = runproxy::server::Run(*adapter);
  if (!status.ok()) {
    writeErr("run-proxy error: " + status.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace travik::cmd
