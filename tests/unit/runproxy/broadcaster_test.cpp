/*
 * Runs an SSE broadcaster behind an HTTP server and compares the exact bytes that subscribers
 * receive. Published events go out in chunks to the connected streams and stay in a bounded
 * buffer, from which a stream that names its last seen id is caught up before it goes live.
 * Endpoint ties broadcaster, server and client together; Subscriber cuts the body into frames,
 * while StalledSubscriber uses a bare socket to make the server's writes block. A body can be read
 * to its end only after PublishDone or once the broadcaster has let the stream go. The last
 * fixture adds a journal as a longer record to replay from.
 */
#include "runproxy/sse/broadcaster.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "base/files.h"
#include "base/net/http_client.h"
#include "runproxy/journal/journal.h"
#include "runproxy/sse/cors.h"
// clang-format off
#include "../net/test_server.h"
// clang-format on

namespace travik::runproxy::sse {
namespace {

using base::http::Headers;
using harnessruntime::NormalizedEvent;
using namespace std::chrono_literals;

// The one origin the broadcaster is set up to allow. It has no trailing slash, and the CORS test
// relies on that: the same text with a slash must not match.
constexpr const char* kOrigin = "https://app.example.test";

// The default kind and payload must stay in step with frame(), which spells out the same event as
// bytes. Passing std::nullopt gives an event without a payload, which is not the same as one with
// an empty object.
NormalizedEvent event(int64_t seq, std::string kind = "message_delta",
                      std::optional<boost::json::object> payload = boost::json::object{{"text", "hi"}}) {
  NormalizedEvent e;
  e.Seq = seq;
  e.Kind = std::move(kind);
  e.Payload = std::move(payload);
  return e;
}

// Written by hand rather than through eventFrame(), so the stream tests compare against fixed
// bytes and not against the code they exercise. It is right only for events built with the
// defaults of event().
std::string frame(int64_t seq) {
  return "id: " + std::to_string(seq) + "\nevent: message_delta\ndata: {\"text\":\"hi\"}\n\n";
}

// Both ends are included, so frames(8, 9) is two frames; a `from` above `to` gives an empty
// string.
std::string frames(int64_t from, int64_t to) {
  std::string out;
  for (int64_t s = from; s <= to; ++s) out += frame(s);
  return out;
}

// Waits (bounded) until `cond` holds; a readiness check, not a fixed sleep.
template <class Cond>
bool eventually(Cond cond) {
  // 2000 rounds of 5 ms give about 10 s. The check after the loop covers a condition that became
  // true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Member order matters here: the server's route uses the broadcaster's handler, so the broadcaster
// is declared first and is destroyed last, after the client and the server.
class Endpoint {
 public:
  explicit Endpoint(BroadcasterOptions options = {}) : broadcaster(kOrigin, options) {
    // The route is in place before the server starts, so the first request already finds it.
    server.server().routeStream("/stream", broadcaster.handler());
    server.start();
  }
  base::http::Response send(const std::string& method, Headers headers = {}) {
    // Waits for the whole response, so a GET sent this way returns only when its stream ends. A
    // failed request is recorded as a test failure and yields a default Response, which lets the
    // caller's remaining checks run.
    auto r = client.send(ctx(), nettest::request(method, server.url("/stream"), std::move(headers)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : base::http::Response{};
  }
  // Each call starts a fresh 20 s limit, so a stream that wrongly stays open fails the test
  // instead of hanging it.
  static base::Context ctx() { return base::Context::withTimeout(base::Context::background(), 20s); }

  SSEBroadcaster broadcaster;
  nettest::TestServer server;
  base::http::Client client;
};

// One subscriber over the HTTP client (HTTP/1.1, chunked).
class Subscriber {
 public:
  Subscriber(Endpoint& ep, const std::string& query = "", Headers headers = {}) {
    // The 20 s of this context start when the stream is opened, not at each read.
    auto r = ep.client.open(Endpoint::ctx(),
                            nettest::request("GET", ep.server.url("/stream" + query), std::move(headers)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) reader_ = std::move(*r);
  }
  base::http::BodyReader& reader() { return *reader_; }

  // Everything up to the n-th frame end.
  std::string readFrames(int n) {
    // Chunks of the body need not line up with frames: one read may bring half a frame or several.
    // What lies beyond the n-th frame stays in text_ for the next call. If the body ends or fails
    // early, the result simply holds fewer frames and the caller's comparison fails.
    while (countFrames() < n) {
      auto chunk = reader_->read();
      if (!chunk.ok() || chunk->empty()) break;
      text_.append(*chunk);
    }
    return take(n);
  }
  // The rest of the body, up to its end.
  std::string readToEnd() {
    for (;;) {
      auto chunk = reader_->read();
      if (!chunk.ok()) {
        ADD_FAILURE() << chunk.error().text();
        break;
      }
      // An empty chunk is the normal end of the body, while an error is reported above as a
      // failure.
      if (chunk->empty()) break;
      text_.append(*chunk);
    }
    // Includes what an earlier readFrames() left over. The clear() is needed because a moved-from
    // string has an unspecified value.
    std::string out = std::move(text_);
    text_.clear();
    return out;
  }

 private:
  int countFrames() const {
    int n = 0;
    // A blank line ends a frame. It cannot occur inside the data, since JSON writes a newline in a
    // string as the two characters \n. The search resumes two characters on, past the terminator
    // just counted.
    for (size_t at = text_.find("\n\n"); at != std::string::npos; at = text_.find("\n\n", at + 2)) ++n;
    return n;
  }
  std::string take(int n) {
    // `end` moves behind one terminator per round, so it finally marks the end of the n-th frame,
    // or of the last complete one if there are fewer. An unfinished frame after it is kept in
    // text_.
    size_t end = 0;
    for (int i = 0; i < n; ++i) {
      size_t at = text_.find("\n\n", end);
      if (at == std::string::npos) break;
      end = at + 2;
    }
    std::string out = text_.substr(0, end);
    text_.erase(0, end);
    return out;
  }
  std::unique_ptr<base::http::BodyReader> reader_;
  std::string text_;
};

// Fixes the data encoding: a missing payload is null, object keys come out sorted (z, a, m becomes
// a, m, z), a newline and < are escaped, and a payload holding NaN, which JSON cannot express,
// becomes an empty object.
TEST(EventFrame, Formats) {
  EXPECT_EQ(eventFrame(event(7)), "id: 7\nevent: message_delta\ndata: {\"text\":\"hi\"}\n\n");
  EXPECT_EQ(eventFrame(event(8, "session_identity", std::nullopt)),
            "id: 8\nevent: session_identity\ndata: null\n\n");
  EXPECT_EQ(eventFrame(event(9, "tool_call", boost::json::object{{"z", 1}, {"a", "x\ny<"}, {"m", 12.5}})),
            "id: 9\nevent: tool_call\ndata: {\"a\":\"x\\ny\\u003c\",\"m\":12.5,\"z\":1}\n\n");
  EXPECT_EQ(eventFrame(event(10, "usage", boost::json::object{{"n", std::nan("")}})),
            "id: 10\nevent: usage\ndata: {}\n\n");
}

TEST(EventFrame, PayloadOfTheEventJSONIsTheFramesData) {
  // These events carry the key names that surround the payload in places where they must not
  // count: inside the kind, inside a string value, and as keys nested in the payload. A plain
  // search for the first "payload" or the first "createdAt" would cut at the wrong spot.
  const NormalizedEvent cases[] = {
      event(1),
      event(2, "session_identity", std::nullopt),
      event(3, R"(odd,"payload":kind)", boost::json::object{{"t", R"(x,"createdAt":"y)"}}),
      event(4, "nested", boost::json::object{{"payload", boost::json::object{{"createdAt", 1}}}}),
      event(5, "empty", boost::json::object{}),
      event(6, "inner",
            boost::json::object{{"a", 1}, {"payload", 2}, {"z", boost::json::object{{"createdAt", 3}}}}),
  };
  for (const NormalizedEvent& e : cases) {
    SCOPED_TRACE(e.Kind);
    const std::string json = harnessruntime::encodeJSON(e);
    const std::string_view payload = payloadOfEventJSON(json);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(
        "id: " + std::to_string(e.Seq) + "\nevent: " + e.Kind + "\ndata: " + std::string(payload) + "\n\n",
        eventFrame(e));
  }
  // An empty result means that no payload was found. A real payload is at least {} or null, so the
  // two cannot be confused.
  EXPECT_EQ(payloadOfEventJSON(""), "");
  EXPECT_EQ(payloadOfEventJSON(R"({"payload":{},"createdAt":""})"), "");
}

TEST(SSEBroadcasterHTTP, LiveFramesAndDone) {
  Endpoint ep;
  Subscriber sub(ep);
  // Without this wait the event could be published before the stream is registered, and the test
  // would then see a replay instead of live delivery.
  ASSERT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 1; }));
  EXPECT_EQ(sub.reader().status(), 200);
  const Headers& h = sub.reader().headers();
  EXPECT_EQ(h.get("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(h.get("Cache-Control").value_or(""), "no-cache, no-transform");
  EXPECT_EQ(h.get("X-Accel-Buffering").value_or(""), "no");
  // The request carried no Origin header, so no CORS header is expected.
  EXPECT_FALSE(h.has("Access-Control-Allow-Origin"));

  ep.broadcaster.Publish(event(7));
  EXPECT_EQ(sub.readFrames(1), frame(7));
  ep.broadcaster.Publish(event(8));
  ep.broadcaster.Publish(event(9));
  EXPECT_EQ(sub.readFrames(2), frames(8, 9));
  ep.broadcaster.PublishDone();
  EXPECT_EQ(sub.readToEnd(), std::string(kDoneFrame));
  EXPECT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 0; }));
  ep.broadcaster.PublishDone();  // harmless twice
}

TEST(SSEBroadcasterHTTP, ReplayAfterDone) {
  Endpoint ep;
  // One event more than the default replay buffer keeps: of 1-501, the buffer still has 2-501,
  // which leaves exactly event 1 to be reported as a gap.
  for (int64_t s = 1; s <= 501; ++s) ep.broadcaster.Publish(event(s));
  ep.broadcaster.PublishDone();
  const std::string done(kDoneFrame);
  // Without a record to replay from, the frame before the buffer is a named gap.
  const std::string gap = "id: 1\nevent: gap\ndata: {\"firstSeq\":1,\"lastSeq\":1}\n\n";
  EXPECT_EQ(gapFrame(1, 1), gap);
  struct Case {
    std::string query;
    Headers headers;
    std::string want;
  };
  // The Last-Event-ID header wins over the query, even when it is not a number, and then counts as
  // 0. In the query, leading digits are enough (499junk is 499), the first of repeated parameters
  // decides, and a negative value starts from the beginning. Position 1 needs no gap frame because
  // its next event, 2, is still buffered; a position at or past the end gets only the done frame.
  const Case cases[] = {
      {"?lastSeq=0", {}, gap + frames(2, 501) + done},
      {"", {}, gap + frames(2, 501) + done},
      {"", {{"Last-Event-ID", "499"}}, frames(500, 501) + done},
      {"?lastSeq=10", {{"Last-Event-ID", "499"}}, frames(500, 501) + done},
      {"?lastSeq=499", {{"Last-Event-ID", "abc"}}, gap + frames(2, 501) + done},
      {"?lastSeq=499junk", {}, frames(500, 501) + done},
      {"?lastSeq=&lastSeq=499", {}, gap + frames(2, 501) + done},
      {"?lastSeq=-5", {}, gap + frames(2, 501) + done},
      {"?lastSeq=1", {}, frames(2, 501) + done},
      {"?lastSeq=501", {}, done},
      {"?lastSeq=9999", {}, done},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query + " " + tc.headers.get("Last-Event-ID").value_or(""));
    Subscriber sub(ep, tc.query, tc.headers);
    std::string got = sub.readToEnd();
    // The size is compared first and the text with EXPECT_TRUE, so that a mismatch prints a short
    // extract and not hundreds of frames.
    EXPECT_EQ(got.size(), tc.want.size());
    EXPECT_TRUE(got == tc.want) << got.substr(0, 120);
  }
  EXPECT_EQ(ep.broadcaster.subscriberCount(), 0u);
}

TEST(SSEBroadcasterHTTP, ReplayThenLiveWithoutGapOrRepeat) {
  Endpoint ep;
  for (int64_t s = 1; s <= 5; ++s) ep.broadcaster.Publish(event(s));
  // Joins in the middle: 4 and 5 come from the buffer, and 6, published afterwards, must follow
  // directly.
  Subscriber sub(ep, "", {{"Last-Event-ID", "3"}});
  EXPECT_EQ(sub.readFrames(2), frames(4, 5));
  ep.broadcaster.Publish(event(6));
  EXPECT_EQ(sub.readFrames(1), frame(6));
}

TEST(SSEBroadcasterHTTP, FramesGoOutInOrderOnceEachWhateverTheChunks) {
  BroadcasterOptions options;
  options.chunkFrames = 4;
  Endpoint ep(options);
  Subscriber early(ep);
  ASSERT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 1; }));

  // Streams join while frames are being published and sent: each gets what it missed
  // from the replay and every later frame live, once and in order.
  std::vector<std::unique_ptr<Subscriber>> late;
  int64_t seq = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 7; ++i) ep.broadcaster.Publish(event(++seq));
    // Asks for the last three events again, so the catch-up overlaps what was just published. As 7
    // is not a multiple of the chunk size 4, streams also join at different places within a chunk.
    // No wait is needed: a frame may come by replay or live, and the bytes must be the same.
    late.push_back(std::make_unique<Subscriber>(ep, "?lastSeq=" + std::to_string(seq - 3)));
  }
  for (int i = 0; i < 5; ++i) ep.broadcaster.Publish(event(++seq));
  EXPECT_EQ(early.readFrames(static_cast<int>(seq)), frames(1, seq));
  for (std::size_t i = 0; i < late.size(); ++i) {
    SCOPED_TRACE(i);
    // Stream i joined when seq was 7 * (i + 1) and named seq - 3, so its first frame is seq - 2.
    // For i = 0 that is 7, 4 and 5; with 75 events published in all, it expects the 71 frames
    // 5-75.
    const int64_t from = 7 * static_cast<int64_t>(i + 1) - 2;
    EXPECT_EQ(late[i]->readFrames(static_cast<int>(seq - from + 1)), frames(from, seq));
  }

  // PublishDone sends what is still held before the done frame.
  ep.broadcaster.Publish(event(++seq));
  ep.broadcaster.PublishDone();
  EXPECT_EQ(early.readToEnd(), frame(seq) + std::string(kDoneFrame));
  EXPECT_EQ(late.back()->readToEnd(), frame(seq) + std::string(kDoneFrame));
}

TEST(SSEBroadcasterHTTP, ReplayFromChunks) {
  BroadcasterOptions options;
  options.chunkFrames = 4;
  options.maxBuffer = 6;  // frames 6-11: a chunk such as 5-8 is partly gone from the replay buffer
  Endpoint ep(options);
  for (int64_t s = 1; s <= 10; ++s) ep.broadcaster.Publish(event(s));  // in chunks of up to 4
  // Sends the chunk that is not yet full, so event 11 is not grouped with the events before it.
  ep.broadcaster.SendHeld();
  ep.broadcaster.Publish(event(11));
  ep.broadcaster.PublishDone();
  const struct {
    std::string lastSeq;
    std::string want;
  } cases[] = {
      {"0", gapFrame(1, 5) + frames(6, 11)},  // what is left of the chunk 5-8
      {"6", frames(7, 11)},                   // from inside a chunk
      {"8", frames(9, 11)},                   // whole chunks only
      {"11", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lastSeq);
    Subscriber sub(ep, "", {{"Last-Event-ID", tc.lastSeq}});
    EXPECT_EQ(sub.readToEnd(), tc.want + std::string(kDoneFrame));
  }
}

TEST(SSEBroadcasterHTTP, PublishFrameMatchesPublish) {
  Endpoint ep;
  Subscriber sub(ep);
  ASSERT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 1; }));
  // Here the data is already encoded JSON and is sent as given. The payload below lists its keys
  // in the other order and with a plain <, so equal frames show that both ways lead to the same
  // bytes. The sequence starts at 41, and a live subscriber gets no gap frame for that.
  ep.broadcaster.PublishFrame(41, "tool_call", R"({"a":"x\ny\u003c","m":12.5})");
  EXPECT_EQ(sub.readFrames(1),
            eventFrame(event(41, "tool_call", boost::json::object{{"m", 12.5}, {"a", "x\ny<"}})));
}

TEST(SSEBroadcasterHTTP, CORSPreflightAndMethods) {
  Endpoint ep;
  ep.broadcaster.PublishDone();  // so that GETs end
  auto allowed = ep.send("GET", {{"Origin", kOrigin}});
  EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Origin").value_or(""), kOrigin);
  EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Credentials").value_or(""), "true");
  EXPECT_EQ(allowed.headers.get("Vary").value_or(""), "Origin");
  EXPECT_EQ(allowed.body, std::string(kDoneFrame));
  // The origin must match as a whole: another host, an added slash and the literal "null" are all
  // refused. Refusal only leaves the CORS headers out; the stream itself is still served with
  // status 200.
  for (const char* origin : {"https://other.example.test", "https://app.example.test/", "null"}) {
    SCOPED_TRACE(origin);
    auto r = ep.send("GET", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.headers.has("Vary"));
  }
  auto preflight = ep.send("OPTIONS", {{"Origin", kOrigin}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin").value_or(""), kOrigin);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods").value_or(""), "GET, OPTIONS");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers").value_or(""), "Last-Event-ID");
  EXPECT_EQ(preflight.headers.get("Access-Control-Max-Age").value_or(""), "600");
  auto post = ep.send("POST", {{"Origin", kOrigin}});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  // No origin configured: never an answer, whatever the request says.
  Headers response;
  EXPECT_FALSE(setCORSHeaders(response, {{"Origin", ""}}, ""));
  EXPECT_FALSE(setCORSHeaders(response, {{"Origin", kOrigin}}, ""));
  EXPECT_TRUE(response.empty());
}

TEST(SSEBroadcasterHTTP, IdleSubscribersArePinged) {
  BroadcasterOptions options;
  options.pingInterval = 30ms;
  Endpoint ep(options);
  Subscriber sub(ep);
  // Nothing has been published yet, so the only frames that can arrive are pings.
  EXPECT_EQ(sub.readFrames(2), std::string(kPingFrame) + std::string(kPingFrame));
  ep.broadcaster.Publish(event(1));
  // More pings may have been sent before the event, so they are skipped until something else
  // comes. If the stream ends, the empty string leaves the loop and fails the comparison.
  std::string next = sub.readFrames(1);
  while (next == kPingFrame) next = sub.readFrames(1);
  EXPECT_EQ(next, frame(1));
}

// A raw HTTP/1.0 subscriber with a small receive buffer: when it stops reading, the
// server's writes stall at once instead of filling megabytes of kernel buffers.
class StalledSubscriber {
 public:
  StalledSubscriber(std::uint16_t port, const std::string& extraHeaders = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size is set before connect() because the TCP window is settled when the
    // connection is made.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // HTTP/1.0 has no chunked encoding, so the body arrives as plain bytes that can be compared
    // directly. Each line in extraHeaders must bring its own \r\n, as only the closing blank line
    // is added here.
    const std::string request = "GET /stream HTTP/1.0\r\nHost: x\r\n" + extraHeaders + "\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~StalledSubscriber() { ::close(fd_); }

  // The response body: everything after the headers until the server closes.
  std::string readBody() {
    const std::string got = readAll();
    const size_t bodyAt = got.find("\r\n\r\n");
    if (bodyAt == std::string::npos) {
      ADD_FAILURE() << "no end of headers in: " << got.substr(0, 200);
      return {};
    }
    return got.substr(bodyAt + 4);
  }

  // Everything until the server closes the connection (bounded by 20 s).
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 s apply to each wait for data, so a long body that keeps arriving does not run into
      // the limit.
      if (::poll(&p, 1, 20000) != 1) {
        ADD_FAILURE() << "the stream did not end";
        break;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the server closed the connection; an error also ends the reading, and what came so
      // far is returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(SSEBroadcasterHTTP, StalledSubscriberGetsItsQueueThenEndsAndCatchesUpOnReconnect) {
  Endpoint ep;
  StalledSubscriber stalled(ep.server.port());
  ASSERT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 1; }));

  // The first frame is larger than any socket buffer, so its write cannot finish while
  // the stalled subscriber does not read; the next 63 wait behind it and the 65th finds
  // the queue full.
  const std::string big(16 << 20, 'b');
  ep.broadcaster.Publish(event(1, "message_delta", boost::json::object{{"text", big}}));
  for (int64_t s = 2; s <= 64; ++s) ep.broadcaster.Publish(event(s));
  // Publish may hold frames back to fill a chunk. Sending them now makes the count below reflect
  // all 64 frames: the one being written plus 63 waiting.
  ep.broadcaster.SendHeld();
  EXPECT_EQ(ep.broadcaster.subscriberCount(), 1u);
  ep.broadcaster.Publish(event(65));
  ep.broadcaster.SendHeld();
  EXPECT_EQ(ep.broadcaster.subscriberCount(), 0u) << "the stalled subscriber is let go at once";
  // Published after the subscriber was let go, so this event can reach it only through the replay
  // on reconnect.
  ep.broadcaster.Publish(event(66));

  const std::string bigFrame = "id: 1\nevent: message_delta\ndata: {\"text\":\"" + big + "\"}\n\n";
  // Reading starts only now, which lets the blocked write go on. Being let go does not discard the
  // queue: frames 1-64 still arrive before the connection closes.
  const std::string body = stalled.readBody();
  EXPECT_EQ(body.size(), bigFrame.size() + frames(2, 64).size());
  EXPECT_TRUE(body == bigFrame + frames(2, 64)) << "exactly the first 64 frames, and no done frame";

  // Reconnecting with the last id seen, it gets the missed frames from the replay buffer.
  Subscriber again(ep, "", {{"Last-Event-ID", "64"}});
  EXPECT_EQ(again.readFrames(2), frames(65, 66));
}

TEST(SSEBroadcasterHTTP, AChunkThatDoesNotFitGivesTheFramesThatFit) {
  BroadcasterOptions options;
  options.chunkFrames = 32;
  Endpoint ep(options);
  StalledSubscriber stalled(ep.server.port());
  ASSERT_TRUE(eventually([&] { return ep.broadcaster.subscriberCount() == 1; }));

  // The big first frame stalls the writes. Then 65 frames go out in chunks of up to 32,
  // which count their frames against the queue: the chunk that crosses 64 frames gives
  // the frames that fit, and the subscriber is let go.
  const std::string big(16 << 20, 'b');
  ep.broadcaster.Publish(event(1, "message_delta", boost::json::object{{"text", big}}));
  // Sends the big frame by itself, so the chunks that follow hold small frames only.
  ep.broadcaster.SendHeld();
  // With full chunks, frame 1 and 2-33 make 33 queued frames. The next chunk, 34-65, would make
  // 65, so only its first 31 frames, 34-64, are taken.
  for (int64_t s = 2; s <= 66; ++s) ep.broadcaster.Publish(event(s));
  ep.broadcaster.SendHeld();
  EXPECT_EQ(ep.broadcaster.subscriberCount(), 0u);

  const std::string bigFrame = "id: 1\nevent: message_delta\ndata: {\"text\":\"" + big + "\"}\n\n";
  const std::string body = stalled.readBody();
  EXPECT_EQ(body.size(), bigFrame.size() + frames(2, 64).size());
  EXPECT_TRUE(body == bigFrame + frames(2, 64));
}

// A run whose record is a journal: every position is replayed from it, in pieces, then
// the buffer and live frames follow without a gap or a repeat; a position the record
// lacks is named in a gap frame.
class JournalReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-replay-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    auto j = journal::Journal::open(dir_.path() + "/events.jsonl", {}, nullptr);
    ASSERT_TRUE(j.ok());
    journal_ = *j;
    BroadcasterOptions options;
    options.maxBuffer = 50;
    options.replayPiece = 8 * 1024;  // many pieces, each waiting for the stream to write the last
    ep_ = std::make_unique<Endpoint>(options);
    auto journal = journal_;
    // The lambda holds its own shared_ptr, taken from a local copy, so the journal lives as long
    // as the broadcaster may still open readers on it, independent of the fixture's member.
    ep_->broadcaster.setReplay([journal] { return journal::Journal::openReader(journal); });
  }
  // Recorded as the run records: the journal first, then the stream.
  void record(int64_t seq) {
    // The order matters: once a frame is out, a client may reconnect with its id, and the journal
    // must then already have the event. A failed assertion returns from this helper only, so that
    // event is not published.
    const NormalizedEvent e = event(seq);
    ASSERT_EQ(journal_->append(seq, harnessruntime::encodeJSON(e)), journal::Journal::Append::ok);
    ep_->broadcaster.Publish(e);
  }
  // Declared first and so destroyed last: the directory outlasts the endpoint and the journal
  // whose file lies in it.
  base::TempDir dir_;
  std::shared_ptr<journal::Journal> journal_;
  std::unique_ptr<Endpoint> ep_;
};

TEST_F(JournalReplay, FromAnyPointThenLive) {
  // With a buffer of 50, only 19951-20000 are still in memory. Of the positions below, 19949 needs
  // one event from the journal just before the buffer begins, 19990 lies within the buffer, and
  // the others reach far back into the journal.
  for (int64_t s = 1; s <= 20000; ++s) record(s);
  ep_->broadcaster.SendHeld();
  struct Case {
    std::string lastEventID;
    int64_t from;
  };
  for (const Case& c :
       {Case{"", 1}, Case{"0", 1}, Case{"12345", 12346}, Case{"19949", 19950}, Case{"19990", 19991}}) {
    SCOPED_TRACE(c.lastEventID);
    Headers h;
    if (!c.lastEventID.empty()) h.set("Last-Event-ID", c.lastEventID);
    Subscriber sub(*ep_, "", h);
    // The stream is not done yet, so the reader needs an exact count: from 12346 it is 7655
    // frames.
    const int n = static_cast<int>(20000 - c.from + 1);
    const std::string got = sub.readFrames(n);
    const std::string want = frames(c.from, 20000);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 200);
  }
  // The last one joined the live subscribers: new frames reach it.
  Subscriber late(*ep_, "", {{"Last-Event-ID", "3"}});
  EXPECT_EQ(late.readFrames(19997), frames(4, 20000));
  // At least one, not exactly one, because streams from the loop above may still be counted.
  ASSERT_TRUE(eventually([&] { return ep_->broadcaster.subscriberCount() >= 1; }));
  record(20001);
  EXPECT_EQ(late.readFrames(1), frame(20001));
  ep_->broadcaster.PublishDone();
  EXPECT_EQ(late.readToEnd(), std::string(kDoneFrame));
}

TEST_F(JournalReplay, APositionTheRecordLacksIsAGapFrame) {
  // Events 1-99 and 150-159 never reached the journal.
  for (int64_t s = 1; s <= 300; ++s) {
    // The buffer of 50 ends up holding 251-300, so these events are in neither place when the
    // subscriber asks for them.
    if (s < 100 || (s >= 150 && s < 160)) {
      ep_->broadcaster.Publish(event(s));
    } else {
      record(s);
    }
  }
  ep_->broadcaster.PublishDone();
  // The client has seen 10, so the first gap is named from 11 and not from 1. The second gap lies
  // between journaled events and must appear at its place in the order, not at the start.
  Subscriber sub(*ep_, "", {{"Last-Event-ID", "10"}});
  EXPECT_EQ(sub.readToEnd(), gapFrame(11, 99) + frames(100, 149) + gapFrame(150, 159) + frames(160, 300) +
                                 std::string(kDoneFrame));
}

}  // namespace
}  // namespace travik::runproxy::sse
