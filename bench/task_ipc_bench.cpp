// The daemon's control socket: `list` round trips, one connection per request (as the
// task command makes them), against a manager supervising 20 and 100 real processes.
// Each run times 5,000 round trips through SendCommand and reports their p50 and p99;
// the repetitions' medians are the figures to quote.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "process/ipc.h"
#include "process/manager.h"

namespace {

using namespace travik;

void BM_TaskListRoundTrip(benchmark::State& state) {
  auto home = base::TempDir::create("travik-ipc-bench");
  if (!home.ok()) return state.SkipWithError("no temporary directory");
  ::setenv("HOME", home->path().c_str(), 1);
  const std::vector<std::string> env = {"PATH=" + base::getenvString("PATH")};
  {
    process::Manager manager;
    const int tasks = static_cast<int>(state.range(0));
    for (int i = 0; i < tasks; ++i) {
      if (!manager.StartTask(devcontainer::Task{"t" + std::to_string(i), {"sleep", "3600"}, false}, env)
               .ok()) {
        return state.SkipWithError("task did not start");
      }
    }
    const base::Context ctx = base::Context::withCancel(base::Context::background());
    std::thread server([&] { (void)process::ServeIPC(ctx, manager); });
    // Ready once the first request is answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process::SendCommand("list", "").ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = process::SendCommand("list", "");
      if (!answer.ok() || !answer->Success || !answer->Data ||
          answer->Data->as_array().size() != std::size_t(tasks)) {
        state.SkipWithError("list failed");
        break;
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ctx.cancel();
    server.join();
    if (!micros.empty()) {
      std::sort(micros.begin(), micros.end());
      state.counters["p50_us"] = micros[micros.size() / 2];
      state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
  }  // the manager kills its processes here
}
BENCHMARK(BM_TaskListRoundTrip)
    ->Arg(20)
    ->Arg(100)
    ->Iterations(5000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
