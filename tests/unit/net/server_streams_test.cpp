// The server's streaming routes, time-outs, worker cap, half-close, Unix-domain and
// message-protocol listeners, seen from raw client sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "base/net/http_server.h"
#include "base/net/unix_client.h"
#include "base/net/worker_pool.h"
#include "net_test_util.h"

namespace travik::base::http {
namespace {

using namespace std::chrono_literals;
using nettest::Event;

// A number field of /proc/self/status ("Threads:", "VmRSS:"), -1 without it.
int statusField(std::string_view name) {
  // Scans line by line and takes the first line that begins with the given name, so the caller
  // passes the colon too and a longer field name sharing the prefix cannot match.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoi skips the blanks after the colon and stops at the first non-digit, so a line such as
    // "VmRSS:   5120 kB" yields 5120 and the unit is dropped.
    if (line.starts_with(name)) return std::stoi(line.substr(name.size()));
  }
  return -1;
}

// Counts the threads of the whole test process, the test's own included, so callers compare it
// with a baseline taken earlier in the same test.
int threadCount() { return statusField("Threads:"); }

// A client socket with a receive time-out, so a test never hangs on a server that
// fails to answer.
class Client {
 public:
  // Takes ownership of the descriptor. A negative one is accepted and stands for a failed
  // connection, which ok() then reports.
  explicit Client(int fd) : fd_(fd) {
    timeval tv{10, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static Client tcp(std::uint16_t port) { return Client(nettest::connectLoopback(port)); }
  // The path must fit the small fixed sun_path array, terminator included, because snprintf cuts
  // whatever does not fit.
  static Client unixPath(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // On a failed connect the descriptor is closed here and replaced by -1, so the destructor does
    // not close the same number a second time.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  // The source is left at -1, so just one of the two objects closes the descriptor. Tests that
  // keep clients in a vector depend on this when the vector grows and moves its elements.
  Client(Client&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a plain false; without it SIGPIPE would
  // end the whole test process. A partial write counts as failure too.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Ends only the sending direction: the server sees the end of input while this side can still
  // read the answer.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to and including `marker`; empty when the connection ended first.
  std::string readUntil(std::string_view marker) {
    // Searches what is already buffered before reading more, and searches it from the start after
    // each read, so a marker split over two reads is still found. Bytes behind the marker stay in
    // buffer_ for the next call, which is how two pipelined answers are read one after the other.
    for (;;) {
      auto at = buffer_.find(marker);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return out;
      }
      // When the connection ends first, whatever had arrived stays in buffer_ and a later readAll
      // would still return it.
      if (!fill()) return {};
    }
  }
  // Everything until the peer closes (or the receive time-out).
  std::string readAll() {
    // A close, a reset and the ten-second receive time-out all end this loop alike, so calling it
    // on a connection the server keeps open costs the full time-out.
    while (fill()) {
    }
    std::string out = std::move(buffer_);
    // A moved-from string has an unspecified value; clearing it gives the next read a known empty
    // buffer.
    buffer_.clear();
    return out;
  }
  // True when the peer closed, waiting at most `bound`.
  bool closedWithin(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    // The deadline is fixed once, so a peer that keeps sending data cannot stretch the wait beyond
    // the bound.
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remainder is rounded down to whole milliseconds, so less than one millisecond left
      // already counts as expired.
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is an orderly end and a negative result an error such as a reset; after poll reported
      // the socket ready, both count as closed. Data that arrives instead is kept for later reads
      // and the wait goes on.
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Makes one read of up to 16 KiB and appends it to buffer_. False means that nothing more can be
  // had now, without telling a close from a time-out.
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

// Creates the server, lets the caller register its routes and only then starts it, so no request
// can arrive before its route exists. The options are taken by value, which leaves the caller's
// copy usable for looking up the socket path afterwards. Failures use EXPECT because the ASSERT
// macros need a function returning void.
std::unique_ptr<Server> startServer(ServerOptions options, const std::function<void(Server&)>& routes) {
  auto server = Server::create(std::move(options));
  EXPECT_TRUE(server.ok()) << server.error().text();
  if (!server.ok()) return nullptr;
  routes(**server);
  EXPECT_TRUE((*server)->start().ok());
  return std::move(*server);
}

// Subscribers of a stream route, as a broadcaster would keep them.
struct Subscribers {
  // Guards streams only. The two counters are atomic because the test thread polls them without
  // taking the lock.
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> streams;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

  // The returned handler keeps a pointer to this object, and so does the close callback. Tests
  // therefore declare their Subscribers before the server, so that it is destroyed after it.
  StreamHandler handler(StreamOptions options = {}) {
    return [this, options](ServerRequest&, StreamResponder& r) {
      r.headers().set("Content-Type", "text/event-stream");
      // The captured options are const inside the lambda, so a copy is made to set the callback
      // in. An onClose given by the caller is replaced.
      StreamOptions o = options;
      o.onClose = [this] { ++closed; };
      auto stream = r.startStream(200, o);
      std::lock_guard<std::mutex> lock(mu);
      streams.push_back(stream);
      // Counted after the stream is stored and still under the lock, so once waitOpened(n) returns
      // true, snapshot() holds at least n streams. Indexing the snapshot right after the wait
      // relies on this order.
      ++opened;
    };
  }
  // Returns a copy, so tests send on the streams without holding the lock, and the copies keep the
  // stream objects alive.
  std::vector<std::shared_ptr<ResponseStream>> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return streams;
  }
  bool waitOpened(int n) {
    // Polls for roughly ten seconds at most: 2000 rounds of 5 ms. The result is checked again
    // afterwards, so a count reached during the last sleep still passes.
    for (int i = 0; i < 2000 && opened < n; ++i) std::this_thread::sleep_for(5ms);
    return opened >= n;
  }
  // Closing is reported through a callback some time after its cause, so tests wait here instead
  // of reading the counter directly.
  bool waitClosed(int n, std::chrono::milliseconds bound = 10s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (closed < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return closed >= n;
  }
};

TEST(ServerStreams, ChunksArriveInOrderAndAClosedStreamLeavesTheConnectionReusable) {
  Subscribers subs;
  auto server = startServer({}, [&](Server& s) {
    s.routeStream("/stream", subs.handler());
    s.route("/hi", [](ServerRequest&, ResponseWriter& w) { (void)w.write("hi"); });
  });
  Client c = Client::tcp(server->port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(subs.waitOpened(1));
  auto stream = subs.snapshot()[0];
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  // Sends once from a shared buffer and once from a string of its own; both forms must be framed
  // the same way.
  auto shared = std::make_shared<const std::string>("data: one\n\n");
  EXPECT_EQ(stream->send(shared), ResponseStream::SendResult::queued);
  EXPECT_EQ(stream->send(std::string("data: two\n\n")), ResponseStream::SendResult::queued);
  EXPECT_EQ(stream->send(std::string()), ResponseStream::SendResult::queued);  // no empty chunk
  stream->close();
  // The stream refuses data from the moment close() is called, even if earlier pieces are still on
  // their way. The exact comparison below also shows that "late" did not reach the client.
  EXPECT_EQ(stream->send(std::string("late")), ResponseStream::SendResult::closed);
  // Chunk sizes are hexadecimal: "data: one" is 9 bytes and two newlines make 11, written as b.
  // The empty string sent above leaves no trace, which matters because a chunk of size 0 would end
  // the body.
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(subs.waitClosed(1));
  EXPECT_TRUE(stream->closed());
  // A second request on the same socket works only if the body was properly terminated and the
  // server went back to reading requests.
  ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("hi").find("HTTP/1.1 200 OK"), std::string::npos);
  // Nothing runs any more, so shutdown has nothing to wait for.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(30s).ok());
  // The limit is far below the 30 seconds shutdown may take, so a stream wrongly kept as running
  // shows up as a slow shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "a finished stream still counted as running";
}

// A stream first offers each piece to the socket itself and queues only what the socket
// does not take. A reader with a small receive window makes most of those writes
// partial: every piece must still arrive whole, framed as one chunk, in order.
TEST(ServerStreams, PiecesTheSocketTakesInPartArriveWholeAndInOrder) {
  Subscribers subs;
  StreamOptions options;
  // The client reads nothing until the sending is over, so the queue must be able to hold the
  // whole load. The pieces add up to about 11.5 million bytes, well below these 64 MiB.
  options.maxQueuedBytes = 64 << 20;
  auto server = startServer({}, [&](Server& s) { s.routeStream("/s", subs.handler(options)); });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before connecting, so the small receive window applies from the
  // handshake on.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Client c(fd);
  ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(subs.waitOpened(1));
  auto stream = subs.snapshot()[0];
  (void)c.readUntil("\r\n\r\n");

  // One at a time, then in groups that go out as one write each.
  const std::size_t sizes[] = {1, 100, 70000, 5, 300000, 17};
  // The group sizes repeat until at least 180 pieces exist. One round makes 63, two make 126, and
  // a third one, run to its end, makes 189.
  const std::size_t groups[] = {1, 1, 2, 5, 13, 1, 40};
  std::vector<std::string> pieces;
  std::size_t group = 0;
  while (pieces.size() < 180) {
    const std::size_t n = groups[group++ % std::size(groups)];
    std::vector<ResponseStream::Piece> batch;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = pieces.size();
      // The letter changes from one piece to the next: one 'a', then 100 times 'b', then 70000
      // times 'c'. Swapped, mixed or cut pieces therefore fail the comparison below.
      pieces.emplace_back(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
      batch.push_back({std::make_shared<const std::string>(pieces.back()), 1});
    }
    const auto [queued, next] = stream->send(std::span<const ResponseStream::Piece>(batch));
    // Since the queue limit is out of reach, the whole group must be accepted, including pieces
    // the socket took only in part or not yet.
    ASSERT_EQ(queued, n) << "group " << group;
  }
  stream->close();
  // The pieces consist of letters only, so this sequence cannot occur inside one and is found only
  // at the end of the body.
  const std::string body = c.readUntil("\r\n0\r\n\r\n");
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t lineEnd = body.find("\r\n", at);
    ASSERT_NE(lineEnd, std::string::npos);
    // The size line is hexadecimal: "11170" is 70000, the third piece.
    const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    ASSERT_EQ(size, pieces[i].size());
    ASSERT_TRUE(body.compare(lineEnd + 2, size, pieces[i]) == 0);
    ASSERT_EQ(body.compare(lineEnd + 2 + size, 2, "\r\n"), 0);
    // Steps over the size line, its line end, the payload and the line end behind it. For a 5-byte
    // piece that is 1 + 2 + 5 + 2 = 10 bytes.
    at = lineEnd + 2 + size + 2;
  }
  EXPECT_EQ(body.substr(at), "0\r\n\r\n");
  EXPECT_TRUE(subs.waitClosed(1));
}

// Several pieces at once stop at the first one the queue has no room for; the socket
// took nothing of them while the client does not read.
TEST(ServerStreams, PiecesStopAtTheFirstOneOverTheQueueLimit) {
  Subscribers subs;
  StreamOptions options;
  options.maxQueuedBytes = 64 << 20;
  // This test is about the limit on queued units. The byte limit is set to 64 MiB so that the 32
  // MiB piece below cannot run into it.
  options.maxQueuedBuffers = 4;
  options.overflow = StreamOptions::OverflowPolicy::reportFull;
  auto server = startServer({}, [&](Server& s) { s.routeStream("/s", subs.handler(options)); });
  Client c = Client::tcp(server->port());  // never reads
  ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(subs.waitOpened(1));
  auto stream = subs.snapshot()[0];
  // More than the socket buffers hold: the rest of it waits, counting one unit.
  ASSERT_EQ(stream->send(std::string(32 << 20, 'x')), ResponseStream::SendResult::queued);
  // The unsent rest of the large piece takes one of the four units, whatever its size in bytes.
  EXPECT_EQ(stream->unitRoom(), 3u);
  auto piece = std::make_shared<const std::string>("data: y\n\n");
  // The second member is what a piece costs in units. With 3 units free, the costs 1 and 2 use
  // them up, the piece costing 0 still fits, and the fourth piece needs one more than is left. The
  // result is 3 queued and full, and the fifth piece is not accepted although it comes after a
  // refusal.
  const std::vector<ResponseStream::Piece> batch = {
      {piece, 1}, {piece, 2}, {piece, 0}, {piece, 1}, {piece, 1}};
  const auto [queued, next] = stream->send(std::span<const ResponseStream::Piece>(batch));
  EXPECT_EQ(queued, 3u);
  EXPECT_EQ(next, ResponseStream::SendResult::full);
  EXPECT_EQ(stream->unitRoom(), 0u);
  // The client does not read, so a normal close would have to wait for the queued megabytes.
  // abort() ends the stream without delivering them.
  stream->abort();
  EXPECT_TRUE(subs.waitClosed(1));

  // A piece that could not wait within the limits is refused even when the socket has
  // room for it, as it always was; one that could goes straight out.
  Subscribers small;
  StreamOptions tiny;
  tiny.maxQueuedBytes = 1024;
  tiny.overflow = StreamOptions::OverflowPolicy::reportFull;
  auto other = startServer({}, [&](Server& s) { s.routeStream("/s", small.handler(tiny)); });
  Client reader = Client::tcp(other->port());
  ASSERT_TRUE(reader.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(small.waitOpened(1));
  auto limited = small.snapshot()[0];
  // The limit is inclusive: 1025 bytes are refused against 1024, while exactly 1024 are accepted.
  // The refusal leaves the stream open, so the second send still works.
  EXPECT_EQ(limited->send(std::string(1025, 'z')), ResponseStream::SendResult::full);
  EXPECT_EQ(limited->send(std::string(1024, 'w')), ResponseStream::SendResult::queued);
  limited->close();
  const std::string body = reader.readUntil("0\r\n\r\n");
  EXPECT_EQ(body.find('z'), std::string::npos);
  // 400 is 1024 in hexadecimal. The terminator directly behind the chunk shows that nothing else
  // was sent.
  EXPECT_NE(body.find("400\r\n" + std::string(1024, 'w') + "\r\n0\r\n\r\n"), std::string::npos);
}

// stopAccepting: no new connections and no more requests on kept-alive ones, but an
// open stream still delivers what it is sent afterwards and ends normally; shutdown then
// has nothing left to wait for.
TEST(ServerStreams, StopAcceptingLeavesOpenStreamsToFinish) {
  Subscribers subs;
  auto server = startServer({}, [&](Server& s) {
    s.routeStream("/stream", subs.handler());
    s.route("/hi", [](ServerRequest&, ResponseWriter& w) { (void)w.write("hi"); });
  });
  Client idle = Client::tcp(server->port());
  // Completes one request first, so that this connection is idle in keep-alive, and not merely
  // new, when accepting stops.
  ASSERT_TRUE(idle.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.readUntil("hi").find("HTTP/1.1 200 OK"), std::string::npos);
  Client c = Client::tcp(server->port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(subs.waitOpened(1));
  EXPECT_NE(c.readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);

  server->stopAccepting();
  EXPECT_EQ(idle.readAll(), "") << "an idle kept-alive connection is closed";
  bool refused = false;
  // Retries for about ten seconds, so the refusal need not take effect the instant stopAccepting
  // returns. A connection that still gets through is closed again at once.
  for (int i = 0; i < 2000 && !refused; ++i) {
    int fd = nettest::connectLoopback(server->port());
    refused = fd < 0;
    if (fd >= 0)
      ::close(fd);
    else
      break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "new connections are still accepted";

  auto stream = subs.snapshot()[0];
  EXPECT_EQ(stream->send(std::string("data: last\n\n")), ResponseStream::SendResult::queued);
  stream->close();
  // "data: last" is 10 bytes and two newlines make 12, which is c in hexadecimal.
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "c\r\ndata: last\n\n\r\n0\r\n\r\n");
  EXPECT_EQ(c.readAll(), "") << "the connection ends with the stream";
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(30s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(ServerStreams, HandlerAnswersWithoutStreamingOrThrows) {
  struct Case {
    const char* name;
    StreamHandler handler;
    const char* expectStatus;
    const char* expectBody;
  };
  // A handler that does nothing still yields a complete, empty 200 answer, and an exception before
  // any output becomes a 500 with a body of its own.
  const Case cases[] = {
      {"respond", [](ServerRequest&, StreamResponder& r) { r.respond(405, "method not allowed\n"); },
       "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"nothing", [](ServerRequest&, StreamResponder&) {}, "HTTP/1.1 200 OK", ""},
      {"throws first", [](ServerRequest&, StreamResponder&) { throw std::runtime_error("bug"); },
       "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = startServer({}, [&](Server& s) { s.routeStream("/s", tc.handler); });
    Client c = Client::tcp(server->port());
    ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = c.readUntil("\r\n\r\n");
    // rfind with position 0 looks only at the very start, so this is a prefix check and not a
    // search through the head.
    EXPECT_EQ(head.rfind(tc.expectStatus, 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(std::strlen(tc.expectBody))), std::string::npos)
        << head;
    // An empty expected body has nothing to read; the Content-Length of 0 checked above already
    // covers it.
    if (std::strlen(tc.expectBody) > 0) {
      EXPECT_EQ(c.readUntil(tc.expectBody), tc.expectBody);
    }
  }
}

// Once the 200 has gone out the status cannot become a 500. The only way left to signal the
// failure is to end the connection without the terminating chunk.
TEST(ServerStreams, HandlerThrowingAfterTheStreamStartedDropsTheConnection) {
  auto server = startServer({}, [&](Server& s) {
    s.routeStream("/s", [](ServerRequest&, StreamResponder& r) {
      auto stream = r.startStream(200, {});
      stream->send(std::string("partial"));
      throw std::runtime_error("bug");
    });
  });
  Client c = Client::tcp(server->port());
  ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = c.readAll();
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK", 0), 0u) << all;
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << "a dropped stream must not look complete";
}

TEST(ServerStreams, OverflowPolicies) {
  struct Case {
    StreamOptions::OverflowPolicy policy;
    ResponseStream::SendResult expect;
    bool closesStream;
  };
  const Case cases[] = {
      {StreamOptions::OverflowPolicy::closeSlowClient, ResponseStream::SendResult::closed, true},
      {StreamOptions::OverflowPolicy::reportFull, ResponseStream::SendResult::full, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.policy));
    Subscribers subs;
    StreamOptions options;
    // A queue of 64 KiB holds just four of the 16 KiB pieces, so it overflows soon after the
    // socket buffers are full.
    options.maxQueuedBytes = 64 * 1024;
    options.overflow = tc.policy;
    auto server = startServer({}, [&](Server& s) { s.routeStream("/s", subs.handler(options)); });
    Client c = Client::tcp(server->port());  // never reads
    ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(subs.waitOpened(1));
    auto stream = subs.snapshot()[0];
    auto piece = std::make_shared<const std::string>(16 * 1024, 'x');
    ResponseStream::SendResult last = ResponseStream::SendResult::queued;
    // The kernel's socket buffers take some megabytes before the queue fills.
    for (int i = 0; i < 4096 && last == ResponseStream::SendResult::queued; ++i) last = stream->send(piece);
    // The loop offers at most 4096 pieces of 16 KiB, 64 MiB in all. If the limit did not act, last
    // would still be queued and this check would fail.
    EXPECT_EQ(last, tc.expect);
    EXPECT_LE(stream->queuedBytes(), options.maxQueuedBytes);
    // One policy ends the stream by itself on overflow. The other only reports it and leaves the
    // decision to the sender, so the test has to end that stream.
    if (tc.closesStream) {
      EXPECT_TRUE(subs.waitClosed(1));
    } else {
      EXPECT_FALSE(stream->closed());
      stream->abort();
      EXPECT_TRUE(subs.waitClosed(1));
    }
  }
}

TEST(ServerStreams, StalledReaderIsClosedWhileOtherStreamsKeepFlowing) {
  Subscribers subs;
  ServerOptions options;
  options.writeStallTimeout = 300ms;
  StreamOptions streamOptions;
  // The loop below offers each stream at most 2048 pieces of 64 KiB, which is 128 MiB or half of
  // this limit, so the queue cannot be what closes the stalled stream.
  streamOptions.maxQueuedBytes = 256 << 20;  // the stall limit acts, not the queue's
  auto server = startServer(options, [&](Server& s) { s.routeStream("/s", subs.handler(streamOptions)); });
  Client stalled = Client::tcp(server->port());
  Client reader = Client::tcp(server->port());
  ASSERT_TRUE(stalled.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The second request is sent only after the first stream has opened, which fixes the order:
  // streams[0] belongs to the stalled client and streams[1] to the reading one.
  ASSERT_TRUE(subs.waitOpened(1));
  ASSERT_TRUE(reader.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(subs.waitOpened(2));
  auto streams = subs.snapshot();
  std::atomic<std::size_t> received{0};
  // Reads from the descriptor directly and only counts bytes, so nothing piles up in the client's
  // buffer and the client object itself is not changed from two threads.
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
    }
  });
  auto piece = std::make_shared<const std::string>(64 * 1024, 'y');
  std::size_t sent = 0;
  for (int i = 0; i < 2048 && subs.closed == 0; ++i) {
    for (auto& s : streams) (void)s->send(piece);
    sent += piece->size();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(subs.waitClosed(1)) << "the stalled stream was never closed";
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_FALSE(streams[1]->closed());
  // The reading client gets everything that was sent to it.
  for (int i = 0; i < 2000 && received < sent; ++i) std::this_thread::sleep_for(5ms);
  // The counter also includes the response head and the chunk framing, so it ends up above the
  // payload sent; hence at least and not equal.
  EXPECT_GE(received.load(), sent);
  // The abort must come before the join: it ends the connection, which lets the draining thread's
  // recv return.
  streams[1]->abort();
  drain.join();
}

TEST(ServerStreams, ThousandStreamsShareOneBufferWithoutAThreadEach) {
  Subscribers subs;
  // Taken before the server exists, so the limit below covers the server's threads as well: the
  // two I/O threads and two more, however many streams are open.
  const int baseline = threadCount();
  ServerOptions options;
  options.ioThreads = 2;
  auto server = startServer(options, [&](Server& s) { s.routeStream("/s", subs.handler()); });
  constexpr int kStreams = 1000;
  std::vector<Client> clients;
  clients.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(Client::tcp(server->port()));
    ASSERT_TRUE(clients.back().ok()) << i;
    ASSERT_TRUE(clients.back().send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(subs.waitOpened(kStreams));
  EXPECT_LE(threadCount(), baseline + 2 + 2) << "threads grew with the number of streams";
  auto frame = std::make_shared<const std::string>("data: {\"kind\":\"status\"}\n\n");
  for (auto& s : subs.snapshot()) EXPECT_EQ(s->send(frame), ResponseStream::SendResult::queued);
  for (int i = 0; i < kStreams; ++i) {
    // The lines of the head end in CR LF, so two bare newlines in a row first occur at the end of
    // the event. One call thus reads both the head and the frame.
    std::string got = clients[static_cast<std::size_t>(i)].readUntil("\n\n");
    ASSERT_NE(got.find("data: {\"kind\":\"status\"}\n\n"), std::string::npos) << i << ": " << got;
  }
  // Destroying the clients closes their sockets. The server must notice this on streams that have
  // nothing to send and report each of them as closed.
  clients.clear();
  EXPECT_TRUE(subs.waitClosed(kStreams)) << subs.closed.load();
}

TEST(ServerTimeouts, SilentSlowAndIdleClientsAreClosed) {
  ServerOptions options;
  // The two limits differ so that the elapsed time tells which of them acted: an idle connection
  // that lasts 500 ms has outlived the 400 ms meant for a head.
  options.headerTimeout = 400ms;
  options.idleTimeout = 600ms;
  auto server = startServer(options, [&](Server& s) {
    s.route("/hi", [](ServerRequest&, ResponseWriter& w) { (void)w.write("hi"); });
  });
  {
    SCOPED_TRACE("silent");
    Client c = Client::tcp(server->port());
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(5s));
    // The lower bound sits a little under the 400 ms limit to allow for timing, yet still rules
    // out a server that closes at once.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  }
  {
    SCOPED_TRACE("a byte at a time");
    Client c = Client::tcp(server->port());
    std::string request = "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n";
    bool closed = false;
    // The request has 29 bytes, so at up to 100 ms a byte it would take almost three seconds. No
    // single pause comes near the 400 ms limit; only a limit on the whole head can end this.
    for (char ch : request) {
      // The server may close between two writes, in which case the send fails first. The final
      // check after the loop covers that path.
      if (!c.send(std::string_view(&ch, 1))) break;
      if (c.closedWithin(100ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || c.closedWithin(5s)) << "a head trickling in is bounded as a whole";
  }
  {
    SCOPED_TRACE("idle keep-alive");
    Client c = Client::tcp(server->port());
    ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.readUntil("hi").find("200 OK"), std::string::npos);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms) << "idle time-out, not the head's";
  }
}

TEST(ServerRequests, HalfClosedClientStillGetsItsAnswer) {
  auto server = startServer({}, [&](Server& s) {
    s.route("/slow", [](ServerRequest& r, ResponseWriter& w) {
      // sleepFor returns false when the request's context is cancelled early. The client
      // half-closes during this sleep, so the answer shows whether the end of input was taken for
      // a client that has gone.
      bool slept = r.context.sleepFor(200ms);
      (void)w.write(slept ? "answer" : "cancelled");
    });
  });
  Client c = Client::tcp(server->port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.shutdownSend();
  std::string all = c.readAll();
  EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos) << all;
  EXPECT_NE(all.find("answer"), std::string::npos) << all;
}

// The race this guards against: the end of input arriving while the answer is being
// written. An end of input after a whole request is a half-close, every time.
TEST(ServerRequests, ThousandHalfClosedRequestsInARowAreAllAnswered) {
  auto server = startServer({}, [&](Server& s) {
    s.route("/now", [](ServerRequest&, ResponseWriter& w) { (void)w.write("answer"); });
  });
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    Client c = Client::tcp(server->port());
    ASSERT_TRUE(c.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.shutdownSend();
    const std::string all = c.readAll();
    // The body must follow the head directly and end the data, so a truncated answer or extra
    // bytes behind it do not count.
    if (all.rfind("HTTP/1.1 200 OK", 0) == 0 && all.ends_with("\r\n\r\nanswer")) ++answered;
  }
  EXPECT_EQ(answered, 1000);
}

int residentKiB() { return statusField("VmRSS:"); }

// Raises the soft descriptor limit to the hard one; false when that leaves too few.
bool descriptorsFor(std::size_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // A process may raise its soft limit up to the hard one without special rights. The raised limit
  // stays in place for the tests that run later in the same process.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= n;
}

// Each route reads no more body than it declared, and knows that from the request line:
// an announced body over the limit is refused before a byte of it is sent.
TEST(ServerLimits, RouteBodyLimitsAreReadBeforeRouting) {
  auto server = startServer({}, [&](Server& s) {
    s.route(
        "/none", [](ServerRequest& r, ResponseWriter& w) { (void)w.write("got " + r.body); },
        RouteOptions{.maxBodyBytes = 0});
    s.route(
        "/small", [](ServerRequest& r, ResponseWriter& w) { (void)w.write("got " + r.body); },
        RouteOptions{.maxBodyBytes = 8});
    s.routeStream(
        "/stream", [](ServerRequest&, StreamResponder& r) { r.respond(200, "streamed"); },
        RouteOptions{.maxBodyBytes = 0});
  });
  struct Case {
    const char* name;
    std::string head;  // the body, if any, is not sent: the answer must not wait for it
    std::string want;
  };
  // The limits are inclusive: 8 bytes pass on the route that allows 8, and 9 do not. A chunked
  // body announces no total, so there the refusal comes from the size of the chunk, without the
  // terminating chunk having been sent. A path without a route has no limit to break and gets its
  // 404, also without waiting for the body.
  const Case cases[] = {
      {"no body on a route that takes none", "GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"announced over none", "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", "HTTP/1.1 413 "},
      {"announced 1 MiB to a stream route",
       "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 413 "},
      {"announced over 8", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked past 8",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n",
       "HTTP/1.1 413 "},
      {"within 8", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678", "got 12345678"},
      {"unknown path keeps its 404", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Client::tcp(server->port());
    ASSERT_TRUE(client.send(c.head));
    // An expected status is found in the first line alone; an expected body needs reading past the
    // head to the text itself.
    const std::string got = c.want.starts_with("HTTP/") ? client.readUntil("\r\n") : client.readUntil(c.want);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// 1,500 connections against the cap of 1,024: those beyond it are closed at once, the
// open ones (a kept-alive health check among them) keep being answered, and once the
// crowd leaves a new connection is served again.
TEST(ServerLimits, ConnectionsBeyondTheCapAreClosedAndTheOpenOnesServed) {
  // Both ends of a connection live in this process: 1,501 client sockets and up to 1,024 on the
  // server's side make 2,525 descriptors, besides those already open.
  if (!descriptorsFor(4096)) GTEST_SKIP() << "the descriptor limit is too low for 1,500 connections";
  auto server = startServer({}, [&](Server& s) {
    s.route("/healthz", [](ServerRequest&, ResponseWriter& w) { (void)w.write("ok"); });
  });
  ASSERT_EQ(server->maxConnections(), 1024u);
  // This client connects and is answered before the crowd arrives, so it surely holds one of the
  // 1,024 places and leaves 1,023 for the others.
  Client health = Client::tcp(server->port());
  ASSERT_TRUE(health.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(health.readUntil("ok").find("200 OK"), std::string::npos);
  std::vector<Client> crowd;
  // The kernel can complete a connection before the server accepts it, so connecting may succeed
  // even for clients beyond the cap. That is why closed connections are counted afterwards instead
  // of failed connects.
  for (int i = 0; i < 1500; ++i) crowd.push_back(Client::tcp(server->port()));
  // Everything the server closes, it closes at once; the rest stays open (the head's
  // time-out is 30 s). One look at all of them once the closing has settled.
  auto countClosed = [&] {
    std::vector<pollfd> fds;
    for (Client& c : crowd) fds.push_back(pollfd{c.fd(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    int n = 0;
    // These clients send no request and so expect no answer; a readable socket here means that the
    // server ended the connection. A connect that failed outright has a negative descriptor, which
    // poll ignores, and is counted as closed too.
    for (const pollfd& p : fds) n += (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ? 1 : 0;
    return n;
  };
  int closed = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = countClosed();
    // Settled means two equal counts 20 ms apart, with at least 1500 - 1023 = 477 closed. The
    // second condition keeps an early pause in the closing from ending the wait.
    if (now == closed && now >= 1500 - 1023) break;
    closed = now;
  }
  EXPECT_EQ(countClosed(), 1500 - 1023) << "one place is the health check's";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(health.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(health.readUntil("ok").find("200 OK"), std::string::npos);
  }
  crowd.clear();
  bool served = false;
  // Places become free only when the server has noticed that the crowd is gone, so the first
  // attempts may still be turned away.
  for (int i = 0; i < 200 && !served; ++i) {
    Client again = Client::tcp(server->port());
    served = again.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") &&
             again.readUntil("ok").find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// 1,000 connections that announce 1 MiB bodies to a route that takes none hold next to
// nothing: each is refused at its head.
TEST(ServerLimits, AnnouncedBodiesCostNoMemory) {
  // 1,000 connections take 2,000 descriptors, as both ends are in this process; the rest is for
  // everything else that is open.
  if (!descriptorsFor(2200)) GTEST_SKIP() << "the descriptor limit is too low for 1,000 connections";
  auto server = startServer({}, [&](Server& s) {
    s.routeStream(
        "/stream", [](ServerRequest&, StreamResponder& r) { r.respond(200, "x"); },
        RouteOptions{.maxBodyBytes = 0});
  });
  const int before = residentKiB();
  std::vector<Client> clients;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(Client::tcp(server->port()));
    // Only 1,000 of the announced 1,048,576 bytes follow the head, so an answer can come only from
    // a server that does not wait for the body.
    ASSERT_TRUE(clients.back().send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                    std::string(1000, 'b')));
  }
  for (Client& c : clients) {
    if (c.readUntil("\r\n").find(" 413 ") != std::string::npos) ++refused;
  }
  // Measured after the answers have been read but with the clients still in the vector. The
  // allowance is 16 KiB per connection, client side included; buffers for the announced sizes
  // would come to 1,000 MiB.
  const int during = residentKiB();
  EXPECT_EQ(refused, 1000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory would count here too.
  EXPECT_LE(during - before, 16 * 1000) << "KiB for 1,000 connections";
#else
  (void)before;
  (void)during;
#endif
}

// A body trickling in without ever pausing long is still cut when its total time is up.
TEST(ServerTimeouts, ABodyMustArriveWithinItsTotalTime) {
  ServerOptions options;
  options.bodyTimeout = 500ms;
  std::atomic<bool> reached{false};
  auto server = startServer(options, [&](Server& s) {
    s.route("/in", [&](ServerRequest&, ResponseWriter& w) {
      reached = true;
      (void)w.write("late");
    });
  });
  Client c = Client::tcp(server->port());
  ASSERT_TRUE(c.send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  bool closed = false;
  // One byte at least every 100 ms would need up to ten seconds for the 100 bytes, while the whole
  // body is allowed 500 ms.
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!c.send("b")) break;
    closed = c.closedWithin(100ms);
  }
  EXPECT_TRUE(closed || c.closedWithin(2s)) << "the body never got all its 100 bytes";
  // The handler must not run with an incomplete body, so the flag stays false even though part of
  // the body arrived.
  EXPECT_FALSE(reached.load());
}

TEST(ServerRequests, PipelinedRequestsAndExpectContinue) {
  auto server = startServer({}, [&](Server& s) {
    s.route("/echo", [](ServerRequest& r, ResponseWriter& w) { (void)w.write("got:" + r.body); });
  });
  Client c = Client::tcp(server->port());
  // Both requests go out in a single write, so the server has the second one in hand while it
  // answers the first. The answers must come back in the same order.
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"));
  std::string first = c.readUntil("got:a");
  std::string second = c.readUntil("got:b");
  EXPECT_NE(first.find("200 OK"), std::string::npos);
  EXPECT_NE(second.find("200 OK"), std::string::npos);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim answer arrives. Comparing the whole text also shows
  // that nothing was left over from the two answers before it.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("body"));
  EXPECT_NE(c.readUntil("got:body").find("200 OK"), std::string::npos);
}

// Bodies are read into a buffer sized to what is left of them (up to 64 KiB at a time),
// sent whole or in pieces, with the next request already behind them.
TEST(ServerRequests, BodiesOfEverySizeArriveWholeAndTheNextRequestIsKept) {
  auto server = startServer({}, [&](Server& s) {
    s.route("/echo", [](ServerRequest& r, ResponseWriter& w) {
      (void)w.write("size=" + std::to_string(r.body.size()) + " sum=" +
                    std::to_string(std::accumulate(
                        r.body.begin(), r.body.end(), 0u,
                        [](unsigned a, char ch) { return a * 31 + static_cast<unsigned char>(ch); })) +
                    ";");
    });
  });
  // The same checksum as in the route. Multiplying by 31 at each step makes it depend on the order
  // of the bytes, and unsigned overflow simply wraps. For "xyz" it gives 120, then 120 * 31 + 121
  // = 3841, then 3841 * 31 + 122 = 119193.
  auto sum = [](const std::string& b) {
    return std::accumulate(b.begin(), b.end(), 0u,
                           [](unsigned a, char ch) { return a * 31 + static_cast<unsigned char>(ch); });
  };
  // Includes the empty body, a single byte and sizes on both sides of 2 KiB and 64 KiB, where an
  // error by one in the reading would show.
  const std::size_t sizes[] = {0, 1, 2047, 2048, 25000, 65536, 65537, 300001};
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : ""));
      std::string body(size, '\0');
      // Steps of 7 through 26 letters visit each letter before repeating (a, h, o, v, c and so
      // on), so lost or shifted bytes change the checksum.
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
      std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\n";
      if (chunked) {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < size; at += 40000) {
          const std::size_t n = std::min<std::size_t>(40000, size - at);
          char line[24];
          std::snprintf(line, sizeof line, "%zx\r\n", n);
          request += line + body.substr(at, n) + "\r\n";
        }
        request += "0\r\n\r\n";
      } else {
        request += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
      }
      Client c = Client::tcp(server->port());
      // In uneven pieces, the last with the start of a second request.
      const std::string both = request + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
      // The write size matches neither the chunk size nor 64 KiB, so writes end in the middle of
      // chunks and bodies. Nothing is read back until both requests have been sent.
      for (std::size_t at = 0; at < both.size(); at += 70001)
        ASSERT_TRUE(c.send(std::string_view(both).substr(at, 70001)));
      const std::string want = "size=" + std::to_string(size) + " sum=" + std::to_string(sum(body)) + ";";
      EXPECT_NE(c.readUntil(";").find(want), std::string::npos);
      // The second answer is correct only if reading the first body stopped exactly at its end and
      // kept the bytes behind it for the next request.
      EXPECT_NE(c.readUntil(";").find("size=3 sum=" + std::to_string(sum("xyz")) + ";"), std::string::npos);
    }
  }
}

TEST(ServerRequests, FullWorkerPoolAnswers503) {
  ServerOptions options;
  options.maxWorkers = 1;
  // With one worker and no queue, a single blocked request uses up the whole capacity.
  options.maxQueued = 0;
  Event started, release;
  auto server = startServer(options, [&](Server& s) {
    s.route("/block", [&](ServerRequest&, ResponseWriter& w) {
      started.set();
      release.wait();
      (void)w.write("done");
    });
  });
  Client first = Client::tcp(server->port());
  ASSERT_TRUE(first.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until the first request is inside its handler. Without this the second one might reach
  // the free worker first and block there instead of being refused.
  ASSERT_TRUE(started.wait());
  Client second = Client::tcp(server->port());
  ASSERT_TRUE(second.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string refused = second.readAll();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << refused;
  // Also needed for the end of the test: the worker stays blocked in the handler until this is
  // set.
  release.set();
  EXPECT_NE(first.readUntil("done").find("200 OK"), std::string::npos);
}

TEST(WorkerPool, RefusesWhatItCannotRunOrQueue) {
  struct Case {
    const char* name;
    bool threadsFail;
    int maxThreads;
    std::size_t maxQueued;
    std::vector<bool> expect;  // submit() results for four blocking tasks
  };
  // In the second case the first task occupies the worker, the second waits in the queue and the
  // other two are refused. In the first case the free queue places do not help, because no thread
  // would ever take a task from them.
  const Case cases[] = {
      {"no thread can be created", true, 4, 8, {false, false, false, false}},
      {"one worker, one queued", false, 1, 1, {true, true, false, false}},
      {"two workers, none queued", false, 2, 0, {true, true, false, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event release;
    std::atomic<int> ran{0};
    {
      // The pool lives in an inner block so that it is destroyed before the tasks are counted. The
      // event and the counter are declared outside because the tasks refer to them.
      net::WorkerPool pool(tc.maxThreads, tc.maxQueued);
      if (tc.threadsFail) {
        pool.setThreadFactory([](std::function<void()>) -> std::thread {
          // Throws what std::thread throws when the system has no thread to give. submit() has to
          // turn this into false and not let the exception out.
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
      }
      std::vector<bool> got;
      for (int i = 0; i < 4; ++i) {
        got.push_back(pool.submit([&] {
          release.wait();
          ++ran;
        }));
        std::this_thread::sleep_for(20ms);  // lets a new worker take its task
      }
      EXPECT_EQ(got, tc.expect);
      // Must come before the pool is destroyed, since the accepted tasks are blocked until then
      // and could not finish.
      release.set();
    }
    int accepted = 0;
    for (bool b : tc.expect) accepted += b ? 1 : 0;
    EXPECT_EQ(ran.load(), accepted) << "every accepted task runs";
  }
}

TEST(ServerUnix, HttpRoundTripAndSocketFileMode) {
  // The second mode matters because a common umask of 022 would turn 0660 into 0640, whereas 0600
  // would pass unchanged.
  for (mode_t mode : {mode_t{0600}, mode_t{0660}}) {
    SCOPED_TRACE(mode);
    nettest::TempDir dir;
    ServerOptions options;
    options.unixSocketPath = dir.path() + "/ctl.sock";
    options.unixSocketMode = mode;
    auto server = startServer(options, [&](Server& s) {
      s.route("/hi", [](ServerRequest& r, ResponseWriter& w) { (void)w.write("hi " + r.remoteAddress); });
    });
    struct stat st {};
    ASSERT_EQ(::stat(options.unixSocketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, mode);
    Client c = Client::unixPath(options.unixSocketPath);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A peer on a Unix-domain socket has no network address; the handler sees the word unix in its
    // place.
    EXPECT_NE(c.readUntil("hi unix").find("200 OK"), std::string::npos);
    EXPECT_TRUE(server->shutdown(1s).ok());
    EXPECT_NE(::lstat(options.unixSocketPath.c_str(), &st), 0) << "shutdown removes its socket file";
  }
}

TEST(ServerUnix, ListeningOnAnExistingPathFails) {
  nettest::TempDir dir;
  std::string path = dir.path() + "/taken";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the server tries the path.
  std::ofstream(path) << "user data";
  ServerOptions options;
  options.unixSocketPath = path;
  auto server = Server::create(options);
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().text().find("listen unix " + path), std::string::npos) << server.error().text();
  // The failed attempt must neither remove nor overwrite a file that was already there.
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "user data");
}

TEST(ServerMessages, OneRequestOneAnswerAndNoThreadForASilentPeer) {
  nettest::TempDir dir;
  auto protocol = std::make_shared<MessageProtocol>();
  // Returns the length of the first whole request, newline included, or 0 while it is incomplete.
  // For "a\nb\n" that is 2, so the handler gets "a\n" and the rest goes unanswered.
  protocol->frame = [](std::string_view received) -> std::size_t {
    auto nl = received.find('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  };
  protocol->handle = [](std::string_view request, bool complete) {
    // The flag is false when the peer stops early or the size limit is reached; the handler then
    // gets what has arrived. The answer names the case, so the tests can tell which path was
    // taken.
    return std::string(complete ? "ok:" : "partial:") + std::string(request) + (complete ? "" : "\n");
  };
  protocol->maxRequestBytes = 1024;
  ServerOptions options;
  options.unixSocketPath = dir.path() + "/ctl.sock";
  options.messageProtocol = protocol;
  auto server = startServer(options, [](Server&) {});
  struct Case {
    const char* name;
    std::string send;
    bool halfClose;
    std::string expect;
  };
  const Case cases[] = {
      {"whole request", "{\"action\":\"list\"}\n", false, "ok:{\"action\":\"list\"}\n"},
      {"only the first request counts", "a\nb\n", false, "ok:a\n"},
      {"peer stops before a whole request", "{\"act", true, "partial:{\"act\n"},
      {"over the limit", std::string(2000, 'z'), false, "partial:" + std::string(1024, 'z')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::unixPath(options.unixSocketPath);
    ASSERT_TRUE(c.send(tc.send));
    if (tc.halfClose) c.shutdownSend();
    std::string all = c.readAll();
    // Compares only the beginning: in the case over the limit the expected text stops after the
    // 1024 bytes passed on, while the handler adds a newline.
    EXPECT_EQ(all.substr(0, tc.expect.size()), tc.expect);
  }
  // Taken after the cases above, so threads the server started for them are already part of the
  // baseline.
  const int before = threadCount();
  std::vector<Client> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(Client::unixPath(options.unixSocketPath));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(threadCount(), before + 1) << "silent peers hold threads";
  Client c = Client::unixPath(options.unixSocketPath);
  // With fifty silent connections still open, a peer that does send a request must be answered as
  // usual.
  ASSERT_TRUE(c.send("x\n"));
  EXPECT_EQ(c.readAll(), "ok:x\n");
}

// The message protocol's request, like an HTTP head, must arrive within headerTimeout in
// total: a peer trickling it in is closed all the same.
TEST(ServerMessages, ARequestMustArriveWithinItsTotalTime) {
  nettest::TempDir dir;
  auto protocol = std::make_shared<MessageProtocol>();
  protocol->frame = [](std::string_view received) -> std::size_t {
    auto nl = received.find('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  };
  std::atomic<bool> handled{false};
  protocol->handle = [&](std::string_view, bool) {
    handled = true;
    return std::string("late\n");
  };
  ServerOptions options;
  options.unixSocketPath = dir.path() + "/ctl.sock";
  options.messageProtocol = protocol;
  options.headerTimeout = 400ms;
  auto server = startServer(options, [](Server&) {});
  Client c = Client::unixPath(options.unixSocketPath);
  bool closed = false;
  // No newline is ever sent, so the request stays incomplete, and with at most 100 ms between
  // bytes only the total of 400 ms can end it.
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!c.send("a")) break;
    closed = c.closedWithin(100ms);
  }
  EXPECT_TRUE(closed || c.closedWithin(2s));
  // Running out of time is unlike the peer stopping early: the handler is not called at all, not
  // even with a partial request.
  EXPECT_FALSE(handled.load());
}

TEST(UnixClient, RoundTripsAgainstTheMessageServerAndReportsItsErrors) {
  nettest::TempDir dir;
  auto protocol = std::make_shared<MessageProtocol>();
  // Used on both sides: the server finds the end of the request with it and the client the end of
  // the answer. The handler's reply repeats the request's newline and therefore ends in one too.
  auto newline = [](std::string_view received) -> std::size_t {
    auto nl = received.find('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  };
  protocol->frame = newline;
  Event release;
  protocol->handle = [&](std::string_view request, bool) {
    if (request == "wait\n") release.wait();
    return "answer to " + std::string(request);
  };
  ServerOptions options;
  options.unixSocketPath = dir.path() + "/ctl.sock";
  options.messageProtocol = protocol;
  auto server = startServer(options, [](Server&) {});

  net::UnixExchange ok{options.unixSocketPath, "list\n", newline};
  auto answer = net::unixRoundTrip(Context::background(), ok);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "answer to list\n");

  net::UnixExchange missing{dir.path() + "/absent.sock", "list\n", newline};
  auto refused = net::unixRoundTrip(Context::background(), missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dial unix " + missing.path + ": connect: no such file or directory");

  net::UnixExchange slow{options.unixSocketPath, "wait\n", newline};
  // The handler holds this request back until the event is set, so the client can only leave
  // through its own 200 ms deadline.
  auto timedOut = net::unixRoundTrip(Context::withTimeout(Context::background(), 200ms), slow);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().text(), "context deadline exceeded");
  // Frees the handler still waiting on the server's side, which must happen before the server is
  // destroyed at the end of the test.
  release.set();
}

}  // namespace
}  // namespace travik::base::http
