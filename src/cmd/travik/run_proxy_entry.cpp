/*
 * Runs the proxy for the harness named in the environment, or, with `deliver`, sends on what
 * earlier runs left behind. Both paths return 3 for configuration problems and 1 for failures
 * while working; `deliver` adds 2 for usage. The run path selects an adapter by harness name and
 * lends it to the server for the length of the run.
 */
#include "cmd/travik/run_proxy_entry.h"

#include <unistd.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "harnessruntime/acp/adapter.h"
#include "harnessruntime/opencode/adapter.h"
#include "runproxy/journal/deliver.h"
#include "runproxy/server/run.h"
#include "runtimepath/runtimepath.h"

namespace travik::cmd {

namespace {

// The negation uses the result of write, which a bare cast to void does not do for GCC's
// unused-result warning. A failed write is ignored.
void writeErr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }
void writeOut(const std::string& text) { (void)!::write(1, text.data(), text.size()); }

int handleDeliver(const std::vector<std::string>& args) {
  // args still starts with "deliver" itself, so a size above 1 means an extra argument.
  if (args.size() > 1) {
    writeErr("Usage: travik run-proxy deliver\n");
    return 2;
  }
  auto cfg = config::Load();
  if (!cfg.ok()) {
    writeErr("configuration error: " + cfg.error().text() + "\n");
    return 3;
  }
  auto dir = runtimepath::RunsDir();
  if (!dir.ok()) {
    writeErr("error: " + dir.error().text() + "\n");
    return 1;
  }
  runproxy::journal::DeliverOptions options;
  options.apiURL = cfg->BaseURL;
  options.sandboxToken = cfg->Token;
  const auto summary = runproxy::journal::deliverLeftBehind(
      base::Context::background(), *dir, "", options, [](const std::string& line) { writeOut(line + "\n"); });
  writeOut("delivered " + std::to_string(summary.delivered) + ", kept " + std::to_string(summary.kept) +
           ", in use " + std::to_string(summary.inUse) + "\n");
  // Only kept entries make the command fail: 3 delivered, 0 kept and 1 in use still exits with 0.
  return summary.kept == 0 ? 0 : 1;
}

}  // namespace

int handleRunProxy(const std::vector<std::string>& args) {
  // Handled before the stop signals are blocked, so a delivery can still be interrupted in the
  // usual way.
  if (!args.empty() && args[0] == "deliver") return handleDeliver(args);
  // Before any thread exists, so that only the run's signal watcher takes them.
  runproxy::server::blockStopSignals();
  const std::string harness = base::getenvString("TRAVIK_HARNESS_ID");
  if (harness.empty()) {
    writeErr("error: TRAVIK_HARNESS_ID is not set\n");
    return 3;
  }
  // This function owns the adapter and Run only borrows it, so it must stay alive until Run has
  // returned.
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
