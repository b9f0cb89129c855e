// Normalize throughput of the opencode adapter on events as the harness server frames
// them ({"payload":{"type":...,"properties":{...}},"directory":...,"project":...}):
// text deltas with ~300 bytes of data (one message_delta each) and completed tool parts
// (tool_call and tool_result each). Items are raw events; normalized_per_second counts
// the events produced. The target for text deltas is at least 200,000 per second on one
// core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harnessruntime/opencode/adapter.h"

namespace {

using travik::harnessruntime::RawEvent;
using travik::harnessruntime::opencode::Adapter;
using travik::harnessruntime::opencode::NewAdapter;

std::string framed(const std::string& type, const std::string& properties) {
  return R"({"payload":{"type":")" + type + R"(","properties":)" + properties +
         R"(},"directory":"/home/user/project","project":"prj_4f1c2a9e7b"})";
}

// 64 distinct events, so the branch predictor does not learn one text.
std::vector<RawEvent> textDeltas() {
  std::vector<RawEvent> out;
  for (int i = 0; i < 64; ++i) {
    const std::string delta = "token " + std::to_string(i) + " of the answer";
    const std::string text =
        "Here is the change you asked for: in src/main.cpp the loop now checks `a < b && c > d` before "
        "\\\"retrying\\\" the request.\\nIt also keeps the old behaviour for ids like 'x-42', and the tests "
        "now cover the empty list, a single element and the retry limit of three attempts. " +
        delta;
    const std::string properties =
        R"({"part":{"id":"prt_0a1b2c3d4e5f6a7b8c9d","sessionID":"ses_9f8e7d6c5b4a","messageID":"msg_1122334455667788","type":"text","text":")" +
        text + R"(","time":{"start":1734250000123}},"delta":")" + delta + R"("})";
    out.push_back(RawEvent{"message", framed("message.part.updated", properties)});
  }
  return out;
}

std::vector<RawEvent> completedToolParts() {
  std::vector<RawEvent> out;
  for (int i = 0; i < 64; ++i) {
    const std::string properties =
        R"({"part":{"id":"prt_7a6b5c4d3e2f1a0b","sessionID":"ses_9f8e7d6c5b4a","messageID":"msg_1122334455667788","type":"tool","callID":"call_)" +
        std::to_string(i) +
        R"(","tool":"bash","state":{"status":"completed","input":{"command":"ls -la src","description":"List sources"},"output":"total 24\ndrwxr-xr-x 3 root root 4096 .\n-rw-r--r-- 1 root root 2940 main.cpp\n","title":"ls -la src","metadata":{"exit":0},"time":{"start":1734250000123,"end":1734250000456}}}})";
    out.push_back(RawEvent{"message", framed("message.part.updated", properties)});
  }
  return out;
}

// The role map knows the message, so every part also gets its role injected.
std::unique_ptr<Adapter> adapterWithRole() {
  std::unique_ptr<Adapter> adapter = NewAdapter();
  auto r = adapter->Normalize(RawEvent{
      "message", framed("message.updated", R"({"info":{"id":"msg_1122334455667788","role":"assistant"}})")});
  if (!r.ok()) std::abort();
  return adapter;
}

void run(benchmark::State& state, const std::vector<RawEvent>& events, size_t expectedPerEvent) {
  std::unique_ptr<Adapter> adapter = adapterWithRole();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const RawEvent& raw = events[i++ % events.size()];
    auto out = adapter->Normalize(raw);
    if (!out.ok() || out->size() != expectedPerEvent) {
      state.SkipWithError("unexpected Normalize result");
      return;
    }
    bytes += static_cast<int64_t>(raw.Data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // Normalised events produced, for the tool parts that yield two per raw event.
  state.counters["normalized_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * expectedPerEvent), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void BM_NormalizeTextDelta(benchmark::State& state) {
  static const std::vector<RawEvent> events = textDeltas();
  run(state, events, 1);
}
BENCHMARK(BM_NormalizeTextDelta);

void BM_NormalizeCompletedToolPart(benchmark::State& state) {
  static const std::vector<RawEvent> events = completedToolParts();
  run(state, events, 2);
}
BENCHMARK(BM_NormalizeCompletedToolPart);

}  // namespace

BENCHMARK_MAIN();
