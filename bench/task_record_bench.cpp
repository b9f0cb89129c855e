// What the crash record costs a start. BM_RecordOfABatch is exactly what a batch of N
// starts adds: each leader's start time read from /proc and one record written (encoded,
// then replaced atomically, not flushed to disk); its time set against the daemon's whole
// cold start (bench/supervisor.sh) is the record's share. BM_StartTasks spawns N real
// processes (`sleep 3600`) through Manager::StartTasks with and without the record, for
// the same comparison end to end (noisier: it is mostly fork and exec).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "process/manager.h"

namespace {

using namespace travik;

void BM_StartTasks(benchmark::State& state) {
  auto home = base::TempDir::create("travik-record-bench");
  if (!home.ok()) return state.SkipWithError("no temporary directory");
  ::setenv("HOME", home->path().c_str(), 1);
  const bool record = state.range(0) != 0;
  const int count = static_cast<int>(state.range(1));
  const std::vector<std::string> env = {"PATH=" + base::getenvString("PATH")};
  std::vector<devcontainer::Task> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back({"t" + std::to_string(i), {"sleep", "3600"}, false});
  (void)base::ensureDir(home->path() + "/.travik/run", 0700);
  for (auto _ : state) {
    state.PauseTiming();
    process::ManagerOptions options;
    if (record) options.recordPath = home->path() + "/.travik/run/tasks-bench.json";
    auto manager = std::make_unique<process::Manager>(options);
    state.ResumeTiming();
    for (const base::Status& s : manager->StartTasks(tasks, env)) {
      if (!s.ok()) return state.SkipWithError(s.error().text().c_str());
    }
    state.PauseTiming();
    manager.reset();  // kills and reaps them
    state.ResumeTiming();
  }
  state.SetLabel(record ? "with record" : "without record");
}

void BM_RecordOfABatch(benchmark::State& state) {
  auto dir = base::TempDir::create("travik-record-bench");
  if (!dir.ok()) return state.SkipWithError("no temporary directory");
  const int count = static_cast<int>(state.range(0));
  const std::string path = dir->path() + "/tasks-1.json";
  for (auto _ : state) {
    std::vector<process::RecordedTask> tasks;
    tasks.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const auto self = process::readProc(::getpid());  // a live process's stat, as for each leader
      tasks.push_back({"t" + std::to_string(i), ::getpid(), ::getpid(), self ? self->startTime : 0});
    }
    if (!base::replaceFile(path, process::encodeRecord(::getpid(), 1, tasks)).ok())
      return state.SkipWithError("record not written");
  }
}

BENCHMARK(BM_RecordOfABatch)
    ->Arg(20)
    ->Arg(100)
    ->ArgName("tasks")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_StartTasks)
    ->ArgsProduct({{0, 1}, {20, 100}})
    ->ArgNames({"record", "tasks"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
