// The adapter's event-stream reader: server-sent events from a loopback server through
// the line protocol to RawEvents on the subscription's channel, and the memory one
// subscription holds however long the stream runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/net/http_server.h"
#include "harnessruntime/opencode/adapter.h"

namespace {

using namespace travik;
using travik::harnessruntime::EventStream;
using travik::harnessruntime::SessionRef;

// A text delta in the framing real servers use, about 300 bytes of data.
std::string textDeltaEvent(int i) {
  return "data: {\"payload\":{\"type\":\"message.part.updated\",\"properties\":{\"part\":{\"id\":\"prt_" +
         std::to_string(100000 + i) +
         "\",\"sessionID\":\"ses_bench\",\"messageID\":\"msg_bench\",\"type\":\"text\",\"text\":\"Here is "
         "the "
         "change you asked for, with the tests updated to match.\"},\"delta\":\" to match.\"}},"
         "\"directory\":\"/workspaces/project\",\"project\":\"prj_0123456789\"}\n\n";
}

struct StreamServer {
  std::unique_ptr<base::http::Server> server;
  std::size_t totalBytes = 0;

  explicit StreamServer(std::size_t bytes) : totalBytes(bytes) {
    std::string block;
    for (int i = 0; block.size() < (1 << 20); i++) block += textDeltaEvent(i);
    auto created = base::http::Server::create({});
    if (!created.ok()) return;
    server = std::move(*created);
    server->route("/global/event", [block, bytes](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      w.headers().set("Content-Type", "text/event-stream");
      for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
        if (!w.write(block).ok()) return;
      }
    });
    if (!server->start().ok()) server.reset();
  }
  ~StreamServer() {
    if (server) (void)server->shutdown(std::chrono::seconds(1));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

std::unique_ptr<harnessruntime::opencode::Adapter> adapterFor(const std::string& url) {
  ::setenv("TRAVIK_SERVER_URL", url.c_str(), 1);
  auto adapter = harnessruntime::opencode::NewAdapter();
  if (!adapter->Start(base::Context::background(), "/workspaces/project").ok()) return nullptr;
  return adapter;
}

// Resident set size now (VmRSS), in KiB.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_EventStreamThroughput(benchmark::State& state) {
  StreamServer server(static_cast<std::size_t>(state.range(0)) << 20);
  if (!server.server) return state.SkipWithError("server did not start");
  auto adapter = adapterFor(server.url());
  if (!adapter) return state.SkipWithError("adapter did not start");
  std::size_t bytes = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    EventStream stream = adapter->Events(base::Context::background(), SessionRef{"ses_bench", {}});
    if (state.range(1) == 1) {
      // A subscriber that takes whatever is queued at once.
      std::vector<harnessruntime::RawEvent> batch;
      while (stream.events->receiveAll(batch) > 0) {
        for (const auto& e : batch) bytes += e.Data.size() + 8;  // "data: " and the two line feeds
        events += batch.size();
        batch.clear();
      }
    } else {
      while (auto e = stream.events->receive()) {
        bytes += e->Data.size() + 8;
        events++;
      }
    }
    if (auto err = stream.errors->tryReceive()) return state.SkipWithError(err->text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
// Args: MiB streamed; 0 = one receive() per event, 1 = receiveAll().
BENCHMARK(BM_EventStreamThroughput)
    ->Args({256, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A slow subscriber of a long stream: the resident size while 1 GiB passes through one
// subscription grows by about 64 events plus the read buffer, not with the stream.
void BM_EventStreamMemory(benchmark::State& state) {
  StreamServer server(1024u << 20);
  if (!server.server) return state.SkipWithError("server did not start");
  auto adapter = adapterFor(server.url());
  if (!adapter) return state.SkipWithError("adapter did not start");
  long growth = 0;
  for (auto _ : state) {
    const long before = rssKiB();
    EventStream stream = adapter->Events(base::Context::background(), SessionRef{"ses_bench", {}});
    std::size_t n = 0;
    while (auto e = stream.events->receive()) {
      // Now and then the subscriber falls behind, so the channel fills up to its limit;
      // the resident size is sampled right then.
      if (++n % 100000 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        growth = std::max(growth, rssKiB() - before);
      }
    }
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_EventStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
