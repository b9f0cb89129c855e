// The client against the real server on 127.0.0.1: round trips, streaming, limits,
// time-outs, cancellation and the server noticing clients that leave.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "net_test_util.h"
#include "test_server.h"

namespace travik::base::http {
namespace {

using namespace std::chrono_literals;
using nettest::Event;
using nettest::TestServer;

void echo(ServerRequest& r, ResponseWriter& w) {
  w.headers().set("X-Method", r.method);
  w.headers().set("X-Path", r.path);
  w.headers().set("X-Query", r.query);
  w.headers().set("X-Test", r.headers.get("X-Test").value_or("-"));
  w.headers().set("X-User-Agent", r.headers.get("User-Agent").value_or("-"));
  w.headers().set("X-Remote", r.remoteAddress);
  w.writeHeader(r.method == "POST" ? 201 : 200);
  (void)w.write(r.body);
}

TEST(HttpExchange, RoundTripsCarryHeadersAndBodies) {
  TestServer server;
  server.route("/echo", echo);
  server.route("/space", echo);
  server.route("/five", [](ServerRequest&, ResponseWriter& w) { (void)w.write("12345"); });
  server.start();

  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    Request request;
    int status;
    std::string path, query, body;
  };
  const Case cases[] = {
      {"GET with query", nettest::get(server.url("/echo?x=1%202&y")), 200, "/echo", "x=1%202&y", ""},
      {"POST with header and body",
       nettest::request("POST", server.url("/echo"), {{"X-Test", "a b"}}, "hello"), 201, "/echo", "",
       "hello"},
      {"PUT of a body larger than the server's write buffer",
       nettest::request("PUT", server.url("/echo"), {}, large), 200, "/echo", "", large},
      {"percent-encoded path is routed decoded", nettest::get(server.url("/sp%61ce")), 200, "/space", "", ""},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.send(Context::background(), c.request);
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.status == 201 ? "Created" : "OK");
    EXPECT_EQ(response->headers.get("X-Method"), c.request.method);
    EXPECT_EQ(response->headers.get("X-Path"), c.path);
    EXPECT_EQ(response->headers.get("X-Query"), c.query);
    EXPECT_EQ(response->headers.get("X-Test"), c.request.headers.get("X-Test").value_or("-"));
    EXPECT_EQ(response->headers.get("X-Remote").value_or("").rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE(response->body == c.body) << response->body.size() << " bytes";
    EXPECT_EQ(response->url, c.request.url);
  }

  auto head = client.send(Context::background(), nettest::request("HEAD", server.url("/five")));
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->headers.get("Content-Length"), "5");
  EXPECT_EQ(head->body, "");
}

TEST(HttpExchange, UserAgentDefaultsFromOptionsUnlessTheRequestSetsOne) {
  TestServer server;
  server.route("/echo", echo);
  server.start();
  Client client(nettest::options<ClientOptions>([](auto& o) { o.userAgent = "travik/test"; }));
  auto byDefault = client.send(Context::background(), nettest::get(server.url("/echo")));
  auto own = client.send(Context::background(), nettest::get(server.url("/echo"), {{"user-agent", "mine"}}));
  ASSERT_TRUE(byDefault.ok() && own.ok());
  EXPECT_EQ(byDefault->headers.get("X-User-Agent"), "travik/test");
  EXPECT_EQ(own->headers.get("X-User-Agent"), "mine");
}

TEST(HttpExchange, StreamedChunkArrivesBeforeTheNextIsWritten) {
  Event clientGotFirst;
  TestServer server;
  server.route("/stream", [&](ServerRequest&, ResponseWriter& w) {
    (void)w.write("first");
    (void)w.flush();
    (void)w.write(clientGotFirst.wait() ? "second" : "client never saw the first chunk");
  });
  server.start();

  Client client;
  auto reader = client.open(Context::background(), nettest::get(server.url("/stream")));
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ((*reader)->status(), 200);
  EXPECT_EQ((*reader)->headers().get("Transfer-Encoding"), "chunked");
  std::string first;
  while (first.size() < 5) {
    auto chunk = (*reader)->read();
    ASSERT_TRUE(chunk.ok()) << chunk.error().text();
    ASSERT_FALSE(chunk->empty());
    first += *chunk;
  }
  EXPECT_EQ(first, "first");
  clientGotFirst.set();
  std::string rest;
  for (;;) {
    auto chunk = (*reader)->read(3);
    ASSERT_TRUE(chunk.ok()) << chunk.error().text();
    if (chunk->empty()) break;
    EXPECT_LE(chunk->size(), 3u);
    rest += *chunk;
  }
  EXPECT_EQ(rest, "second");
}

TEST(HttpExchange, ServerAnswersUnknownPathsAndKeepsConnectionsAlive) {
  TestServer server;
  server.route("/hello", [](ServerRequest&, ResponseWriter& w) { (void)w.write("hi"); });
  server.start();

  auto viaClient = Client().send(Context::background(), nettest::get(server.url("/nope")));
  ASSERT_TRUE(viaClient.ok());
  EXPECT_EQ(viaClient->status, 404);
  EXPECT_EQ(viaClient->body, "404 page not found\n");

  nettest::RawConnection conn(server.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = conn.readResponse();
  EXPECT_EQ(first.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << first;
  // The answer to HEAD has no body, so the next answer follows its head directly.
  ASSERT_TRUE(conn.send("HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = conn.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 19\r\n"), std::string::npos) << head;
  // Two requests in one go: the second waits in the buffer while the first is handled.
  ASSERT_TRUE(conn.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    std::string response = conn.readResponse();
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_EQ(response.substr(response.size() - 2), "hi");
  }
  EXPECT_TRUE(conn.closedByPeer());
}

TEST(HttpExchange, RequestBodyOverTheLimitGets413WithoutTheHandler) {
  std::atomic<int> handled{0};
  TestServer server(nettest::options<ServerOptions>([](auto& o) { o.maxBodyBytes = 1024; }));
  server.route("/upload", [&](ServerRequest& r, ResponseWriter& w) {
    ++handled;
    (void)w.write(std::to_string(r.body.size()));
  });
  server.start();
  Client client;
  auto atLimit = client.send(Context::background(),
                             nettest::request("POST", server.url("/upload"), {}, std::string(1024, 'x')));
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().text();
  EXPECT_EQ(atLimit->status, 200);
  EXPECT_EQ(atLimit->body, "1024");
  auto over = client.send(Context::background(),
                          nettest::request("POST", server.url("/upload"), {}, std::string(4096, 'x')));
  ASSERT_TRUE(over.ok()) << over.error().text();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpExchange, ResponseBodyOverTheClientLimitFails) {
  TestServer server;
  server.route("/length", [](ServerRequest&, ResponseWriter& w) { (void)w.write(std::string(2000, 'x')); });
  server.route("/chunked", [](ServerRequest&, ResponseWriter& w) {
    for (int i = 0; i < 4; ++i) {
      (void)w.write(std::string(500, 'x'));
      (void)w.flush();
    }
  });
  server.start();
  Client client(nettest::options<ClientOptions>([](auto& o) { o.maxBodyBytes = 1000; }));
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    auto response = client.send(Context::background(), nettest::get(server.url(path)));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text(),
              "Get \"" + server.url(path) + "\": response body larger than the limit of 1000 bytes");
    EXPECT_EQ(response.error().as<TransportError>(), nullptr);
  }
}

TEST(HttpExchange, RefusedConnectionReadsLikeGoAndHidesUserinfo) {
  const std::string port = std::to_string(nettest::closedPort());
  auto response =
      Client().send(Context::background(), nettest::get("http://me:hunter2@127.0.0.1:" + port + "/x"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text(), "Get \"http://127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" + port +
                                         ": connect: connection refused");
  const TransportError* transport = response.error().as<TransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->timeout());
}

TEST(HttpExchange, TimeOutsEndAHangingRequest) {
  TestServer server;
  server.route("/hang", [](ServerRequest& r, ResponseWriter&) { r.context.sleepFor(30s); });
  server.start();
  const std::string url = server.url("/hang");
  struct Case {
    std::string name;
    ClientOptions options;
    std::chrono::milliseconds contextTimeout;  // 0: none
    std::string text;
  };
  const Case cases[] = {
      {"client time-out", nettest::options<ClientOptions>([](auto& o) { o.timeout = 200ms; }), 0ms,
       "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"context deadline", nettest::options<ClientOptions>([](auto& o) { o.timeout = 0ms; }), 200ms,
       "Get \"" + url + "\": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.contextTimeout.count() > 0 ? Context::withTimeout(Context::background(), c.contextTimeout)
                                               : Context::background();
    auto response = Client(c.options).send(ctx, nettest::get(url));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text(), c.text);
    const TransportError* transport = response.error().as<TransportError>();
    ASSERT_NE(transport, nullptr);
    EXPECT_TRUE(transport->timeout());
    const ContextError* cause = response.error().as<ContextError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_TRUE(cause->deadlineExceeded());
  }
}

TEST(HttpExchange, TimeOutCoversAnOpenedBodyOnlyWhenAsked) {
  TestServer server;
  server.route("/stall", [](ServerRequest& r, ResponseWriter& w) {
    (void)w.write("{");
    (void)w.flush();
    r.context.sleepFor(30s);
  });
  server.start();
  const std::string url = server.url("/stall");
  for (bool covers : {true, false}) {
    SCOPED_TRACE(covers ? "time-out covers the body" : "context bounds the body");
    Client client(nettest::options<ClientOptions>([&](auto& o) {
      o.timeout = 200ms;
      o.timeoutCoversBody = covers;
    }));
    // Without the client's time-out, the context's later deadline ends the read.
    Context ctx = Context::withTimeout(Context::background(), 1s);
    auto reader = client.open(ctx, nettest::get(url));
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    auto first = (*reader)->read();
    ASSERT_TRUE(first.ok() && *first == "{");
    auto next = (*reader)->read();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text(),
              "Get \"" + url + "\": context deadline exceeded" +
                  (covers ? " (Client.Timeout or context cancellation while reading body)" : ""));
  }
}

TEST(HttpExchange, InterruptionFromAnotherThreadEndsABlockedCall) {
  Event handlerWaiting;
  TestServer server;
  // Writes one chunk, then nothing until its client leaves; if an interruption were
  // lost the client would read "late" after ten seconds instead of failing.
  server.route("/slow", [&](ServerRequest& r, ResponseWriter& w) {
    (void)w.write("first");
    (void)w.flush();
    handlerWaiting.set();
    if (r.context.sleepFor(10s)) (void)w.write("late");
  });
  server.route("/silent", [&](ServerRequest& r, ResponseWriter&) {
    handlerWaiting.set();
    r.context.sleepFor(10s);
  });
  server.start();

  enum class Way { cancelSend, cancelRead, closeRead };
  struct Case {
    std::string name;
    Way way;
    std::string error;
  };
  const Case cases[] = {
      {"cancel while awaiting headers", Way::cancelSend,
       "Get \"" + server.url("/silent") + "\": context canceled"},
      {"cancel while reading the body", Way::cancelRead,
       "Get \"" + server.url("/slow") + "\": context canceled"},
      {"close while reading the body", Way::closeRead,
       "Get \"" + server.url("/slow") + "\": http: read on closed response body"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlerWaiting.reset();
    Context ctx = Context::withCancel(Context::background());
    if (c.way == Way::cancelSend) {
      std::thread canceller([&] {
        handlerWaiting.wait();
        ctx.cancel();
      });
      auto response = client.send(ctx, nettest::get(server.url("/silent")));
      canceller.join();
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().text(), c.error);
      ASSERT_NE(response.error().as<ContextError>(), nullptr);
      EXPECT_FALSE(response.error().as<ContextError>()->deadlineExceeded());
      continue;
    }
    auto reader = client.open(ctx, nettest::get(server.url("/slow")));
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    std::string first;
    while (first.size() < 5) {
      auto chunk = (*reader)->read();
      ASSERT_TRUE(chunk.ok() && !chunk->empty());
      first += *chunk;
    }
    Event reading;
    std::thread interrupter([&] {
      reading.wait();
      if (c.way == Way::cancelRead) {
        ctx.cancel();
      } else {
        (*reader)->close();
      }
    });
    reading.set();
    auto next = (*reader)->read();
    interrupter.join();
    ASSERT_FALSE(next.ok()) << "read returned " << *next;
    EXPECT_EQ(next.error().text(), c.error);
    EXPECT_NE(next.error().as<TransportError>(), nullptr);
    auto again = (*reader)->read();
    EXPECT_FALSE(again.ok());
  }
}

TEST(HttpExchange, StreamingHandlerNoticesItsClientLeaving) {
  Event done;
  std::atomic<bool> cancelled{false}, gone{false};
  TestServer server;
  server.route("/events", [&](ServerRequest& r, ResponseWriter& w) {
    (void)w.write("data: 1\n\n");
    (void)w.flush();
    r.context.sleepFor(10s);
    cancelled = r.context.cancelled();
    gone = w.clientGone();
    done.set();
  });
  server.start();
  {
    auto reader = Client().open(Context::background(), nettest::get(server.url("/events")));
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    auto chunk = (*reader)->read();
    ASSERT_TRUE(chunk.ok() && !chunk->empty());
  }  // the reader goes, and with it the connection
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(gone.load());
}

}  // namespace
}  // namespace travik::base::http
