#include "base/net/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_server.h"
#include "net_test_util.h"
#include "test_ca.h"
#include "ws_test_client.h"

namespace travik {
namespace {

using base::Context;
using base::Result;
using base::http::ServerOptions;
namespace ws = base::ws;
namespace websocket = boost::beast::websocket;

constexpr auto kBound = std::chrono::seconds(20);

// A server with one upgrade route, /ws: GET is accepted with the test's options, any
// other method refused by the route itself. It owns every WebSocket it accepted and
// releases them before the server goes, as an owner must.
class WebSocketTest : public ::testing::Test {
 protected:
  using OnOpen = std::function<void(const std::shared_ptr<ws::WebSocket>&)>;

  void TearDown() override { stop(); }

  void start(ws::Options options, OnOpen onOpen, ServerOptions serverOptions = {}) {
    auto server = base::http::Server::create(std::move(serverOptions));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
    server_->routeUpgrade("/ws", [this, options, onOpen](base::http::ServerRequest& request,
                                                         base::http::UpgradeResponder& responder) {
      if (request.method != "GET") return responder.respond(405, "method not allowed");
      ws::accept(request, responder, options, [this, onOpen](Result<std::shared_ptr<ws::WebSocket>> socket) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (socket.ok()) {
            sockets_.push_back(*socket);
          } else {
            acceptErrors_.push_back(socket.error().text());
          }
        }
        if (socket.ok() && onOpen) onOpen(*socket);
        accepted_.set();
      });
    });
    ASSERT_TRUE(server_->start().ok());
  }

  void stop() {
    if (!server_) return;
    (void)server_->shutdown(std::chrono::seconds(2));
    {
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.clear();
    }
    server_.reset();
  }

  std::shared_ptr<ws::WebSocket> socket(std::size_t i = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < sockets_.size() ? sockets_[i] : nullptr;
  }

  // Echoes every message with its type, until a read fails; the failure is kept.
  void echo(const std::shared_ptr<ws::WebSocket>& socket) {
    socket->asyncRead([this, weak = std::weak_ptr<ws::WebSocket>(socket)](Result<ws::Message> message) {
      auto socket = weak.lock();
      if (!message.ok()) return readFailed(message.error());
      if (!socket) return;
      socket->send(message->type, std::move(message->data));
      echo(socket);
    });
  }

  void readFailed(const base::Error& error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      readError_ = error;
    }
    readFailed_.set();
  }

  std::optional<base::Error> readError() {
    std::lock_guard<std::mutex> lock(mu_);
    return readError_;
  }

  std::unique_ptr<base::http::Server> server_;
  nettest::Event accepted_;
  nettest::Event readFailed_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ws::WebSocket>> sockets_;  // guarded by mu_
  std::vector<std::string> acceptErrors_;                // guarded by mu_
  std::optional<base::Error> readError_;                 // guarded by mu_
};

std::string payload(std::size_t size, std::size_t seed = 0) {
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return out;
}

TEST_F(WebSocketTest, EchoesTextAndBinaryMessagesAcrossFrameLengthBoundaries) {
  // 125, 126 and 65,535, 65,536 are where the frame header's length field changes form;
  // 128 is the first piece a read into an empty buffer asks for. The client sends
  // messages over 4 KiB in several frames.
  const std::size_t sizes[] = {0, 1, 125, 126, 128, 129, 65535, 65536, 1 << 20};
  struct Buffers {
    std::size_t write;  // outgoing frames of at most this size (0: one frame each)
    std::size_t read;   // what the message buffer starts with
  };
  // The defaults, and what the terminal asks for.
  for (Buffers buffers : {Buffers{4096, 4096}, Buffers{0, 0}}) {
    SCOPED_TRACE("write buffer " + std::to_string(buffers.write) + ", read buffer " +
                 std::to_string(buffers.read));
    ws::Options options;
    options.writeBufferBytes = buffers.write;
    options.readBufferBytes = buffers.read;
    options.maxMessageBytes = 2 << 20;
    start(options, [this](const auto& socket) { echo(socket); });
    nettest::WsClient client(kBound);
    ASSERT_FALSE(client.connect(server_->port(), "/ws")) << "handshake";
    EXPECT_EQ(client.response().result_int(), 101);
    for (bool text : {true, false}) {
      for (std::size_t size : sizes) {
        SCOPED_TRACE((text ? "text " : "binary ") + std::to_string(size));
        const std::string data = payload(size, size);
        ASSERT_FALSE(client.write(text, data));
        nettest::WsReceived got;
        ASSERT_FALSE(client.read(got));
        EXPECT_EQ(got.text, text);
        EXPECT_TRUE(got.data == data) << "echoed " << got.data.size() << " bytes";
      }
    }
    EXPECT_FALSE(client.close(websocket::close_code::normal, ""));
    stop();
  }
}

TEST_F(WebSocketTest, MessageOverTheLimitEndsTheConnectionWith1009) {
  ws::Options options;
  options.maxMessageBytes = 1024;
  start(options, [this](const auto& socket) { echo(socket); });
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));

  nettest::WsReceived got;
  ASSERT_FALSE(client.write(false, payload(1024)));
  ASSERT_FALSE(client.read(got));
  EXPECT_EQ(got.data.size(), 1024u);

  ASSERT_FALSE(client.write(false, payload(1025)));
  EXPECT_EQ(client.read(got), websocket::error::closed);
  EXPECT_EQ(client.closeReason().code, 1009);

  ASSERT_TRUE(readFailed_.wait());
  auto error = readError();
  ASSERT_TRUE(error);
  const auto* closed = error->as<ws::ClosedError>();
  ASSERT_NE(closed, nullptr) << error->text();
  EXPECT_EQ(closed->code(), ws::kCloseTooBig);
  EXPECT_EQ(error->text(),
            "websocket: connection closed with code 1009: a message passed the limit of 1024 bytes");
}

// A client that sends too much and then never answers the close frame holds nothing: the
// owner hears of the end at once (it may stop what the connection drives), and the
// connection is dropped when the close handshake's time is up.
TEST_F(WebSocketTest, TooBigMessageEndsTheReadAtOnceAndASilentPeerIsDropped) {
  ws::Options options;
  options.maxMessageBytes = 1024;
  options.closeTimeout = std::chrono::milliseconds(300);
  start(options, [this](const auto& socket) { echo(socket); });
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_FALSE(client.write(false, payload(200 * 1024)));
  // The client reads nothing, so it never answers the close frame.
  ASSERT_TRUE(readFailed_.wait());
  auto error = readError();
  ASSERT_TRUE(error);
  ASSERT_NE(error->as<ws::ClosedError>(), nullptr) << error->text();
  EXPECT_EQ(error->as<ws::ClosedError>()->code(), ws::kCloseTooBig);
  auto& tcp = boost::beast::get_lowest_layer(client.stream());
  pollfd p{tcp.native_handle(), POLLIN, 0};
  bool closed = false;
  char chunk[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(tcp.native_handle(), chunk, sizeof chunk, 0);
    closed = n <= 0;  // the close frame first, then the end of the connection
  }
  EXPECT_TRUE(closed) << "the server kept the connection of a peer that never answered";
}

TEST_F(WebSocketTest, OriginHookRefusesWith403BeforeAnyUpgrade) {
  ws::Options options;
  options.checkOrigin = [](const base::http::ServerRequest& request) {
    return request.headers.get("Origin").value_or("") == "https://app.example";
  };
  start(options, nullptr);
  struct Case {
    std::string origin;
    int status;
  };
  for (const Case& c : {Case{"https://app.example", 101}, Case{"https://evil.example", 403}}) {
    SCOPED_TRACE(c.origin);
    accepted_.reset();
    nettest::WsClient client(kBound);
    auto ec = client.connect(server_->port(), "/ws", {{"Origin", c.origin}});
    EXPECT_EQ(client.response().result_int(), c.status);
    EXPECT_EQ(static_cast<bool>(ec), c.status != 101) << ec.message();
    ASSERT_TRUE(accepted_.wait());
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(sockets_.size(), 1u);
  ASSERT_EQ(acceptErrors_.size(), 1u);
  EXPECT_EQ(acceptErrors_[0], "websocket: request origin not allowed");
}

TEST_F(WebSocketTest, RefusedRequestsGetTheRoutesOrTheHandshakesAnswer) {
  start({}, nullptr);
  const std::string upgrade =
      "Host: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
    std::string inAnswer;
    bool reachesAccept;
  };
  const Case cases[] = {
      {"POST answered by the route", "POST /ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "\r\n\r\nmethod not allowed", false},
      {"no upgrade asked for", "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Connection", true},
      {"unknown protocol version", "GET /ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accepted_.reset();
    nettest::RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(c.request));
    std::string answer = conn.readResponse();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << answer;
    EXPECT_NE(answer.find(c.inAnswer), std::string::npos) << answer;
    if (c.reachesAccept) {
      ASSERT_TRUE(accepted_.wait());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(sockets_.empty());
  EXPECT_EQ(acceptErrors_.size(), 2u);  // the route's refusal never reaches accept
}

TEST_F(WebSocketTest, CloseCodesReachTheOtherSide) {
  // This side closes: the client reads the code and reason, and the close completes
  // once the client has answered.
  nettest::Event closed;
  std::optional<base::Status> closeStatus;
  start({}, [&](const std::shared_ptr<ws::WebSocket>& socket) {
    echo(socket);
    socket->asyncClose(4000, "bye", [&](base::Status status) {
      closeStatus = status;
      closed.set();
    });
  });
  {
    nettest::WsClient client(kBound);
    ASSERT_FALSE(client.connect(server_->port(), "/ws"));
    nettest::WsReceived got;
    EXPECT_EQ(client.read(got), websocket::error::closed);
    EXPECT_EQ(client.closeReason().code, 4000);
    const auto& reason = client.closeReason().reason;
    EXPECT_EQ(std::string(reason.data(), reason.size()), "bye");
    ASSERT_TRUE(closed.wait());
    EXPECT_TRUE(closeStatus->ok());
    EXPECT_TRUE(socket()->closed());
    EXPECT_EQ(socket()->send(ws::MessageType::text, "late"), ws::WebSocket::SendResult::closed);
  }
  stop();

  // The client closes: the server's read ends with the client's code and reason.
  readFailed_.reset();
  start({}, [this](const auto& socket) { echo(socket); });
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_FALSE(client.close(websocket::close_code::going_away, "tab closed"));
  ASSERT_TRUE(readFailed_.wait());
  auto error = readError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "websocket: connection closed with code 1001 (tab closed): closed by the peer");
}

TEST_F(WebSocketTest, ServerShutdownEndsAnOpenWebSocketAndWakesABlockedReader) {
  start({}, nullptr);
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  auto reader = std::async(std::launch::async, [s = socket()] { return s->read(Context::background()); });

  ASSERT_TRUE(server_->shutdown(std::chrono::seconds(5)).ok());
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result.ok());
  const auto* closed = result.error().as<ws::ClosedError>();
  ASSERT_NE(closed, nullptr) << result.error().text();
  EXPECT_EQ(closed->code(), ws::kCloseAbnormal);
  EXPECT_EQ(result.error().text(), "websocket: connection closed: the server is shutting down");

  nettest::WsReceived got;
  EXPECT_TRUE(client.read(got));  // the connection is gone
  EXPECT_EQ(socket()->send(ws::MessageType::binary, "x"), ws::WebSocket::SendResult::closed);
  // With the server's I/O threads gone, a later read answers at once instead of waiting
  // for a strand that never runs again.
  auto late = socket()->read(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().as<ws::ClosedError>(), nullptr) << late.error().text();
}

TEST_F(WebSocketTest, EchoAndCloseOverTls) {
  nettest::TestCa ca;
  auto leaf = ca.issue("server", "DNS:localhost,IP:127.0.0.1");
  ServerOptions serverOptions;
  serverOptions.tlsCertFile = leaf.certFile;
  serverOptions.tlsKeyFile = leaf.keyFile;
  start(
      {}, [this](const auto& socket) { echo(socket); }, serverOptions);

  auto tls = nettest::wsClientTls(ca.caFile());
  nettest::TlsWsClient client(kBound, *tls);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  const std::string data = payload(65536);
  ASSERT_FALSE(client.write(false, data));
  nettest::WsReceived got;
  ASSERT_FALSE(client.read(got));
  EXPECT_TRUE(got.data == data);
  auto ec = client.close(websocket::close_code::normal, "done");
  EXPECT_TRUE(!ec || ec == boost::asio::ssl::error::stream_truncated) << ec.message();
  ASSERT_TRUE(readFailed_.wait());
  EXPECT_EQ(readError()->as<ws::ClosedError>()->code(), ws::kCloseNormal);
}

TEST_F(WebSocketTest, BlockingWritesFromManyThreadsArriveWholeAndInOrder) {
  start({}, nullptr);
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  auto socket = this->socket();

  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kMessages; i++) {
        std::string message = std::to_string(t) + ":" + std::to_string(i) + ":" + payload(3000, i);
        if (!socket->write(Context::background(), ws::MessageType::text, message).ok()) failures++;
      }
    });
  }
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kMessages; n++) {
    nettest::WsReceived got;
    ASSERT_FALSE(client.read(got));
    int t = std::stoi(got.data);
    int i = std::stoi(got.data.substr(got.data.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(got.data.size(), got.data.find(':', got.data.find(':') + 1) + 1 + 3000);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(socket->queuedBytes(), 0u);
}

TEST_F(WebSocketTest, CancelledBlockingReadDropsTheConnection) {
  start({}, nullptr);
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  Context ctx = Context::withCancel(Context::background());
  auto reader = std::async(std::launch::async, [s = socket(), ctx] { return s->read(ctx); });
  ctx.cancel();
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().as<base::ContextError>(), nullptr) << result.error().text();

  nettest::WsReceived got;
  auto ec = client.read(got);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed) << "dropped without a close frame";
  auto again = socket()->read(Context::background());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().as<ws::ClosedError>(), nullptr) << again.error().text();
}

TEST_F(WebSocketTest, FullQueueIsReportedAndAStalledReaderIsDropped) {
  ws::Options options;
  options.maxQueuedBytes = 256 * 1024;
  ServerOptions serverOptions;
  serverOptions.writeStallTimeout = std::chrono::milliseconds(300);
  start(options, nullptr, serverOptions);
  nettest::WsClient client(kBound);  // never reads
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  auto socket = this->socket();

  nettest::Event failed;
  std::mutex mu;
  std::optional<base::Error> writeError;
  auto piece = std::make_shared<const std::string>(64 * 1024, 'x');
  bool sawFull = false;
  // Loopback absorbs a few MiB before writes stop completing; the count only guards.
  for (int i = 0; i < 20000 && !failed.isSet(); i++) {
    auto result = socket->send(ws::MessageType::binary, piece, [&](base::Status status) {
      if (status.ok()) return;
      std::lock_guard<std::mutex> lock(mu);
      if (!writeError) writeError = status.error();
      failed.set();
    });
    if (result == ws::WebSocket::SendResult::closed) break;
    if (result == ws::WebSocket::SendResult::full) {
      sawFull = true;
      EXPECT_GE(socket->queuedBytes() + piece->size(), options.maxQueuedBytes);
      while (socket->queuedBytes() > options.maxQueuedBytes / 2 && !socket->closed())
        std::this_thread::yield();
    }
  }
  EXPECT_TRUE(sawFull);
  ASSERT_TRUE(failed.wait());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(writeError->text(), "websocket: connection closed: write stalled for 300ms");
  EXPECT_TRUE(socket->closed());
}

TEST_F(WebSocketTest, ManyQueuedMessagesArriveWholeAndInOrder) {
  start({}, nullptr);
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  auto socket = this->socket();

  // Queued faster than they are written, so the queue runs deep and is taken from while
  // it is appended to.
  constexpr int kMessages = 3000;
  nettest::Event lastWritten;
  for (int i = 0; i < kMessages; i++) {
    ws::WebSocket::DoneCallback done;
    if (i == kMessages - 1)
      done = [&](base::Status status) {
        if (status.ok()) lastWritten.set();
      };
    ASSERT_EQ(socket->send(ws::MessageType::text, std::to_string(i) + ":" + payload(i % 300, i), done),
              ws::WebSocket::SendResult::queued);
  }
  for (int i = 0; i < kMessages; i++) {
    nettest::WsReceived got;
    ASSERT_FALSE(client.read(got)) << "message " << i;
    ASSERT_EQ(got.data, std::to_string(i) + ":" + payload(i % 300, i));
  }
  ASSERT_TRUE(lastWritten.wait());
  EXPECT_EQ(socket->queuedBytes(), 0u);
}

TEST_F(WebSocketTest, WritesThatKeepCompletingOutlastTheStallLimit) {
  ServerOptions serverOptions;
  serverOptions.writeStallTimeout = std::chrono::milliseconds(100);
  start({}, nullptr, serverOptions);
  nettest::WsClient client(kBound);
  ASSERT_FALSE(client.connect(server_->port(), "/ws"));
  ASSERT_TRUE(accepted_.wait());
  auto socket = this->socket();

  // Writes back to back for five stall limits, each one making progress: only a write
  // that itself stops moving may end the connection, not the time spent writing.
  std::thread reader([&] {
    for (;;) {
      nettest::WsReceived got;
      if (client.read(got) || got.data == "end") return;
    }
  });
  const std::string piece = payload(16 * 1024);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int writes = 0;
  base::Status status;
  while (status.ok() && std::chrono::steady_clock::now() < until) {
    status = socket->write(Context::background(), ws::MessageType::binary, piece);
    writes++;
  }
  if (status.ok()) status = socket->write(Context::background(), ws::MessageType::text, "end");
  reader.join();  // a failed write has ended the connection, and so the reader
  EXPECT_TRUE(status.ok()) << "write " << writes << ": " << status.error().text();
  EXPECT_FALSE(socket->closed());
}

}  // namespace
}  // namespace travik
