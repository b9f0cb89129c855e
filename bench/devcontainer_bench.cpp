// devcontainer.json parsing at 1, 4 and 16 times a ~1 MiB document with 10,000 tasks, to
// show that time per byte stays flat as the document grows. Boost.JSON's own parse of
// the same text is the reference: the order-keeping parser reads every value more than
// once, and the ratio tells how much that costs.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "devcontainer/parse.h"

namespace {

// `scale` times 10,000 post-start tasks, alternating the string and array forms, with a
// customization entry for every tenth task and 100 forwarded ports: ~1 MiB per 10,000.
std::string document(int scale) {
  const int tasks = 10000 * scale;
  std::string out = "{\n  \"name\": \"generated\",\n  \"postStartCommand\": {\n";
  for (int i = 0; i < tasks; ++i) {
    const std::string n = std::to_string(i);
    out += "    \"task-" + n + "\": ";
    if (i % 2 == 0) {
      out += "\"cd services/service-" + n + " && npm run start -- --port " + std::to_string(3000 + i % 1000) +
             " --log-level info\"";
    } else {
      out += "[\"node\", \"workers/worker-" + n + ".js\", \"--queue\", \"jobs-" + n +
             "\", \"--concurrency\", \"4\", \"--verbose\"]";
    }
    out += i + 1 < tasks ? ",\n" : "\n";
  }
  out += "  },\n  \"forwardPorts\": [";
  for (int i = 0; i < 100; ++i)
    out +=
        (i > 0 ? ", " : "") + (i % 2 ? "\"db:" + std::to_string(5000 + i) + "\"" : std::to_string(3000 + i));
  out += "],\n  \"customizations\": {\"travik\": {\"postStartCommand\": {\n";
  for (int i = 0; i < tasks; i += 10) {
    out += "    \"task-" + std::to_string(i) + "\": {\"waitForPostCreate\": false}";
    out += i + 10 < tasks ? ",\n" : "\n";
  }
  out += "  }}}\n}\n";
  return out;
}

const std::string& cached(int scale) {
  static std::string docs[17];
  if (docs[scale].empty()) docs[scale] = document(scale);
  return docs[scale];
}

void BM_ParseDevcontainer(benchmark::State& state) {
  const std::string& text = cached(static_cast<int>(state.range(0)));
  size_t tasks = 0;
  for (auto _ : state) {
    auto config = travik::devcontainer::parse(text);
    if (!config.ok()) {
      state.SkipWithError(config.error().text().c_str());
      return;
    }
    tasks = config->PostStartCommand.size();
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["ns/byte"] =
      benchmark::Counter(static_cast<double>(text.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseDevcontainer)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_BoostParseReference(benchmark::State& state) {
  const std::string& text = cached(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParseReference)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
