#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "net_test_util.h"
#include "test_server.h"

namespace travik::base::http {
namespace {

using namespace std::chrono_literals;
using nettest::Event;

std::unique_ptr<Server> startServer(const std::string& path, Handler handler) {
  auto server = Server::create(nettest::options<ServerOptions>([](auto& o) { o.ioThreads = 2; }));
  EXPECT_TRUE(server.ok());
  (*server)->route(path, std::move(handler));
  EXPECT_TRUE((*server)->start().ok());
  return std::move(*server);
}

std::string urlOf(const Server& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(ServerShutdown, CancelsAHandlerStillRunningPastTheGrace) {
  Event started;
  std::atomic<bool> sawCancel{false};
  auto server = startServer("/hang", [&](ServerRequest& r, ResponseWriter&) {
    started.set();
    sawCancel = !r.context.sleepFor(60s);
  });
  std::optional<Result<Response>> result;
  std::thread client(
      [&] { result.emplace(Client().send(Context::background(), nettest::get(urlOf(*server, "/hang")))); });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(server->shutdown(100ms).ok());
  EXPECT_TRUE(sawCancel.load());  // the handler has returned: shutdown joined its thread
  client.join();
  ASSERT_FALSE(result->ok());
  EXPECT_NE(result->error().as<TransportError>(), nullptr) << result->error().text();
}

TEST(ServerShutdown, LetsAHandlerFinishWithinTheGrace) {
  Event started, release;
  auto server = startServer("/slow", [&](ServerRequest&, ResponseWriter& w) {
    started.set();
    (void)w.write(release.wait() ? "finished" : "never released");
  });
  std::optional<Result<Response>> result;
  std::thread client(
      [&] { result.emplace(Client().send(Context::background(), nettest::get(urlOf(*server, "/slow")))); });
  ASSERT_TRUE(started.wait());
  Status stopped;
  std::thread stopper([&] { stopped = server->shutdown(10s); });
  // Once shutdown has begun, new connections are refused (within 10 s of asking).
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    int fd = nettest::connectLoopback(server->port());
    refused = fd < 0;
    if (refused) continue;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "connections were still accepted while the server shut down";
  release.set();
  stopper.join();
  client.join();
  EXPECT_TRUE(stopped.ok());
  ASSERT_TRUE(result->ok()) << result->error().text();
  EXPECT_EQ((*result)->body, "finished");
}

TEST(ServerShutdown, ClosesIdleKeepAliveConnections) {
  auto server = startServer("/hi", [](ServerRequest&, ResponseWriter& w) { (void)w.write("hi"); });
  nettest::RawConnection conn(server->port());
  // HTTP/1.1 keeps a connection open by default, so after this answer it sits idle until shutdown
  // closes it.
  ASSERT_TRUE(conn.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string response = conn.readResponse();
  ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_TRUE(server->shutdown(10s).ok());
  EXPECT_TRUE(conn.closedByPeer());
}

}  // namespace
}  // namespace travik::base::http
