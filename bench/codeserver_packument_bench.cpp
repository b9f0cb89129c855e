// Decoding code-server's npm package document: the kept copy of the live document
// (~145 KB) and a synthetic one of several MB (its releases repeated under new version
// numbers), with the decoder that keeps only what version pinning reads, against
// Boost.JSON building the whole tree as the reference. Bytes per second are reported.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "base/files.h"
#include "commands/codeserver_version.h"

namespace {

const std::string& kept() {
  static const std::string text = [] {
    auto t = travik::base::readFile(std::string(TRAVIK_SOURCE_DIR) + "/tests/fixtures/npm/code-server.json");
    return t.ok() ? *t : std::string();
  }();
  return text;
}

// The kept document's releases, each repeated under 40 new version numbers.
const std::string& large() {
  static const std::string text = [] {
    boost::json::value doc = boost::json::parse(kept());
    boost::json::object versions;
    int minor = 0;
    for (int copy = 0; copy < 40; ++copy) {
      for (const auto& [key, record] : doc.at("versions").as_object()) {
        boost::json::value r = record;
        const std::string v = "5." + std::to_string(minor++) + ".0";
        r.as_object()["version"] = v;
        versions[v] = r;
      }
    }
    doc.as_object()["versions"] = versions;
    return boost::json::serialize(doc);
  }();
  return text;
}

void decode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = travik::commands::decodeNpmPackument(text);
    if (!doc.ok()) state.SkipWithError(doc.error().text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["doc_bytes"] = double(text.size());
}

void tree(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_DecodeKept(benchmark::State& s) { decode(s, kept()); }
void BM_DecodeLarge(benchmark::State& s) { decode(s, large()); }
void BM_TreeKept(benchmark::State& s) { tree(s, kept()); }
void BM_TreeLarge(benchmark::State& s) { tree(s, large()); }

BENCHMARK(BM_DecodeKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
