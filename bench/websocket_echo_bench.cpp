// WebSocket echo round trips on loopback: a 64-byte text message from Beast's blocking
// client to a server that echoes it with the asynchronous API (on the connection's
// strand) and back. Each run times 20,000 round trips and reports their p50 and p99;
// the repetitions' medians are the figures to quote.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"
#include "base/net/websocket.h"
#include "ws_test_client.h"

namespace {

using namespace travik;
namespace ws = base::ws;

// Echoes each message on /echo. The list holds the strong references to accepted sockets, while
// the read callbacks hold weak ones.
class EchoServer {
 public:
  // A failed create or start leaves server_ null, so callers must check ok() before port(), which
  // dereferences it.
  EchoServer() {
    auto created = base::http::Server::create({});
    if (!created.ok()) return;
    server_ = std::move(*created);
    server_->routeUpgrade(
        "/echo", [this](base::http::ServerRequest& request, base::http::UpgradeResponder& responder) {
          ws::accept(request, responder, {}, [this](base::Result<std::shared_ptr<ws::WebSocket>> socket) {
            if (!socket.ok()) return;
            {
              // The lock covers only the list; echo starts after it is released.
              std::lock_guard<std::mutex> lock(mu_);
              sockets_.push_back(*socket);
            }
            echo(*socket);
          });
        });
    if (!server_->start().ok()) server_.reset();
  }
  ~EchoServer() {
    if (!server_) return;
    (void)server_->shutdown(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.clear();
  }
  bool ok() const { return server_ != nullptr; }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Keeps one read pending: each message is sent back and then the next read is armed. The chain
  // ends on a read error or once the socket is gone. The weak capture keeps a pending read from
  // holding its own socket alive.
  static void echo(const std::shared_ptr<ws::WebSocket>& socket) {
    socket->asyncRead([weak = std::weak_ptr<ws::WebSocket>(socket)](base::Result<ws::Message> message) {
      auto socket = weak.lock();
      if (!socket || !message.ok()) return;
      socket->send(message->type, std::move(message->data));
      echo(socket);
    });
  }

  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ws::WebSocket>> sockets_;  // guarded by mu_
};

void BM_WebSocketEchoRoundTrip(benchmark::State& state) {
  EchoServer server;
  if (!server.ok()) return state.SkipWithError("server did not start");
  nettest::WsClient client(std::chrono::minutes(10));
  if (client.connect(server.port(), "/echo")) return state.SkipWithError("handshake failed");
  const std::string message(64, 'x');
  std::vector<double> micros;
  // Reserved up front so that no reallocation lands in the run.
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  nettest::WsReceived got;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The client's calls return an error that tests true on failure, and || stops at the first
    // one. Only the echo's length is compared, not its bytes.
    if (client.write(true, message) || client.read(got) || got.data.size() != message.size()) {
      return state.SkipWithError("round trip failed");
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 20,000 sorted samples these are indexes 10,000 and 19,800.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  (void)client.close(boost::beast::websocket::close_code::normal, "");
}
// Real time is used because the client blocks while the server works, and its own CPU time would
// miss that wait. Each repetition builds a fresh server and connection.
BENCHMARK(BM_WebSocketEchoRoundTrip)
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
