// The HTTP stack over loopback: request round trips on new connections (plain and
// TLS, the client's cost per call), and body throughput streamed and collected.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "../tests/unit/net/test_ca.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"

namespace {

using travik::base::Context;
using namespace travik::base::http;

// 64 << 20 is 67,108,864 bytes. The /bulk route, the length check, the client's body limit and the
// byte counts all use this value. Keep it a multiple of the route's 64 KiB block: the route sends
// whole blocks only, so any other size would overshoot and fail the check in BM_StreamBody.
constexpr std::size_t kBulkBytes = 64 << 20;

void routes(Server& server) {
  server.route("/small", [](ServerRequest&, ResponseWriter& w) { (void)w.write("{\"ok\":true}"); });
  server.route("/bulk", [](ServerRequest&, ResponseWriter& w) {
    const std::string block(64 * 1024, 'x');
    // 67,108,864 / 65,536 gives 1,024 writes. A failed write ends the handler, since the rest of
    // the body could not be delivered either.
    for (std::size_t sent = 0; sent < kBulkBytes; sent += block.size()) {
      if (!w.write(block).ok()) return;
    }
  });
}

// Null means that creating or starting the server failed; every benchmark turns that into a skip.
// On success the caller owns the running server.
std::unique_ptr<Server> startServer(ServerOptions options = {}) {
  auto server = Server::create(std::move(options));
  if (!server.ok()) return nullptr;
  // The routes go in before start(), so no request can reach the server while a path is still
  // unknown.
  routes(**server);
  if (!(*server)->start().ok()) return nullptr;
  return std::move(*server);
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

void BM_RoundTrip(benchmark::State& state) {
  auto server = startServer();
  if (!server) return state.SkipWithError("server did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/small";
  // One client serves all iterations, so its construction stays outside the timed loop.
  Client client;
  for (auto _ : state) {
    auto response = client.send(Context::background(), get(url));
    if (!response.ok()) return state.SkipWithError(response.error().text().c_str());
    benchmark::DoNotOptimize(response->body.data());
  }
  (void)server->shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

void BM_RoundTripTls(benchmark::State& state) {
  travik::nettest::TestCa ca;
  auto leaf = ca.issue("bench", "IP:127.0.0.1");
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  ServerOptions options;
  options.tlsCertFile = leaf.certFile;
  options.tlsKeyFile = leaf.keyFile;
  auto server = startServer(options);
  if (!server) return state.SkipWithError("server did not start");
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/small";
  // Made only after SSL_CERT_FILE names the test CA's file, so the variable is in place whenever
  // the client side reads it.
  Client client;
  for (auto _ : state) {
    auto response = client.send(Context::background(), get(url));
    if (!response.ok()) return state.SkipWithError(response.error().text().c_str());
    benchmark::DoNotOptimize(response->body.data());
  }
  (void)server->shutdown(std::chrono::seconds(1));
  ::unsetenv("SSL_CERT_FILE");
}
BENCHMARK(BM_RoundTripTls)->Unit(benchmark::kMicrosecond);

void BM_StreamBody(benchmark::State& state) {
  auto server = startServer();
  if (!server) return state.SkipWithError("server did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/bulk";
  Client client;
  for (auto _ : state) {
    auto reader = client.open(Context::background(), get(url));
    if (!reader.ok()) return state.SkipWithError(reader.error().text().c_str());
    std::size_t total = 0;
    for (;;) {
      auto chunk = (*reader)->read();
      if (!chunk.ok()) return state.SkipWithError(chunk.error().text().c_str());
      // An empty chunk marks the end of the body; a failure arrives as an error and was handled
      // above.
      if (chunk->empty()) break;
      total += chunk->size();
    }
    // The throughput below assumes full bodies, so a truncated one would otherwise pass as a
    // faster run.
    if (total != kBulkBytes) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  (void)server->shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_StreamBody)->Unit(benchmark::kMillisecond);

void BM_SendCollectsBody(benchmark::State& state) {
  auto server = startServer();
  if (!server) return state.SkipWithError("server did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/bulk";
  ClientOptions options;
  // Exactly the size of the /bulk body: a larger body would go over this limit, so it has to move
  // together with what the route sends.
  options.maxBodyBytes = kBulkBytes;
  Client client(options);
  for (auto _ : state) {
    auto response = client.send(Context::background(), get(url));
    if (!response.ok()) return state.SkipWithError(response.error().text().c_str());
    benchmark::DoNotOptimize(response->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  (void)server->shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_SendCollectsBody)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
