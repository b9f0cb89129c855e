#include "runproxy/server/run.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"
#include "runproxy/command/config.h"
#include "runproxy/server/server.h"

namespace travik::runproxy::server {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

double timeScale() {
  const std::string text = base::getenvString("TRAVIK_RUNPROXY_TIME_SCALE");
  if (text.empty()) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must parse as a number: "0.01" gives 0.01, while "2x", "-1" and "nan" fall back
  // to 1.0, NaN because it fails v > 0.
  return (end != nullptr && *end == '\0' && v > 0 && v <= 1e6) ? v : 1.0;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status Run(harnessruntime::Adapter& adapter) {
  auto cfg = command::loadRunConfig();
  if (!cfg.ok()) return base::Error::wrap("run-proxy config", cfg.error());

  // The run context ends on the first SIGINT or SIGTERM; the watcher polls its stop
  // flag so that it can be joined once the run is over.
  base::Context runCtx = base::Context::withCancel(base::Context::background());
  std::atomic<bool> stop{false};
  auto watcher = base::startThread("the signal watcher", [&] {
    const sigset_t set = stopSignals();
    const timespec tick{0, 100'000'000};
    while (!stop.load()) {
      if (::sigtimedwait(&set, nullptr, &tick) > 0) {
        runCtx.cancel();
        return;
      }
    }
  });
  if (!watcher.ok()) return watcher.error();

  const double scale = timeScale();
  ServerOptions options = scale == 1.0 ? ServerOptions{} : scaledOptions(scale);
  // The journal's size limit, lowered by tests that fill it.
  if (const std::string limit = base::getenvString("TRAVIK_RUNPROXY_JOURNAL_LIMIT"); !limit.empty()) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(limit.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v > 0) options.journal.maxBytes = v;
  }
  Server server(std::move(*cfg), adapter, std::move(options));
  base::Status result = server.Run(runCtx);
  stop.store(true);
  watcher->join();
  return result;
}

}  // namespace travik::runproxy::server
