// The adapter's event-stream reader against an in-process server: the line protocol,
// the end after a terminal event, read failures, cancellation and back-pressure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_harness_server.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

using namespace std::chrono_literals;
using testing::FakeHarnessServer;

// Tests check closed before they trust the counts: after a timeout it stays false, the events are
// only those seen so far, and the errors have not been collected.
struct Drained {
  std::vector<RawEvent> events;
  std::vector<std::string> errors;
  bool closed = false;  // both channels closed within the time allowed
};

// Everything the subscription delivers until its channels close (or 10 s pass).
Drained drain(const EventStream& stream) {
  Drained out;
  // One deadline for the whole drain, not one per event, so a stream that keeps trickling cannot
  // hold a test for longer.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool timedOut = false;
    // An empty result has two meanings, told apart by timedOut: the time ran out, or the channel
    // is closed and has been emptied.
    auto e = stream.events->receiveFor(until - std::chrono::steady_clock::now(), &timedOut);
    if (timedOut) return out;
    if (!e) break;
    out.events.push_back(std::move(*e));
  }
  while (auto err = stream.errors->tryReceive()) out.errors.push_back(err->text());
  // Neither tryReceive() nor closed() waits, so this counts on the reader having queued its error
  // and closed the errors channel by the time the events channel is seen closed.
  out.closed = stream.errors->closed() && stream.events->closed();
  return out;
}

class EventsTest : public ::testing::Test {
 protected:
  // The URL must be in the environment before Start(). The project "/p" is only a name here and
  // need not exist.
  std::unique_ptr<Adapter> adapter(const std::string& harness = "opencode") {
    ::setenv("TRAVIK_SERVER_URL", server_.url().c_str(), 1);
    auto a = harness == "kilo" ? NewKiloAdapter() : NewAdapter();
    EXPECT_TRUE(a->Start(base::Context::background(), "/p").ok());
    return a;
  }
  // Outlives the adapters that a test holds in local variables, so their readers are joined before
  // the server goes away.
  FakeHarnessServer server_;
};

TEST_F(EventsTest, LineProtocol) {
  // The last argument of stream() says whether the connection stays open after the chunks. With
  // false the server ends it, so the reader sees the end of the stream; with true the channels can
  // close only by the reader's own decision.
  server_.stream(200,
                 {"event: message.part.updated\r\ndata: {\"a\":1}\r\n\r\n",
                  // two data lines, trimmed, joined by a line feed; split across chunks
                  "data:  first \ndata:", "second\n\n",
                  // a blank line without data clears the pending name
                  "event: stale\n\n", ": comment\nid: 7\nretry: 100\ndata: {\"b\":2}\n\n",
                  // a pending event without its closing blank line is dropped
                  "data: {\"dropped\":true}\n"},
                 false);
  auto a = adapter();
  EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  Drained d = drain(stream);
  ASSERT_TRUE(d.closed);
  // Five groups go in and three events come out: the stale name without data and the unfinished
  // event at the end yield nothing.
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[0].Type, "message.part.updated");
  EXPECT_EQ(d.events[0].Data, "{\"a\":1}");
  // An event name holds for one event only; the name of the first must not carry over to this one.
  EXPECT_EQ(d.events[1].Type, "");
  // The second "data:" field was cut between two chunks, so the reader must join bytes into lines
  // before it interprets them.
  EXPECT_EQ(d.events[1].Data, "first\nsecond");
  EXPECT_EQ(d.events[2].Type, "");
  EXPECT_EQ(d.events[2].Data, "{\"b\":2}");
  // An orderly end of the stream is not a read error.
  EXPECT_TRUE(d.errors.empty());
  auto requests = server_.requests();
  // One request in all: the reader does not subscribe again when the stream ends.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/global/event");
  EXPECT_EQ(requests[0].headers.get("Accept"), "text/event-stream");
}

TEST_F(EventsTest, EndsAfterATerminalEventWhichIsStillDelivered) {
  // The type may stand on the event line, in the top level of the JSON or inside its payload; the
  // cases cover all three.
  struct Case {
    std::string harness;
    std::string terminal;  // the last event delivered
  } cases[] = {
      {"opencode", "event: session.complete\ndata: {}\n\n"},
      {"opencode",
       "data: {\"payload\":{\"type\":\"session.error\",\"properties\":{}},\"directory\":\"/p\"}\n\n"},
      {"kilo", "data: {\"type\":\"session.turn.close\",\"properties\":{\"sessionID\":\"ses_1\"}}\n\n"},
      // opencode's own end of a turn: idle after busy for the driven session
      {"opencode",
       "data: {\"payload\":{\"type\":\"session.idle\",\"properties\":{\"sessionID\":\"ses_1\"}}}\n\n"},
  };
  for (const Case& c : cases) {
    FakeHarnessServer server;
    // The stream is left open and carries one more event after the terminal one. A reader that
    // missed the terminal event would deliver that third event and then run into the drain's
    // timeout.
    server.stream(
        200,
        {"data: {\"type\":\"session.status\",\"properties\":{\"sessionID\":\"ses_1\",\"status\":{\"type\":"
         "\"busy\"}}}\n\n",
         c.terminal, "data: {\"after\":true}\n\n"},
        true);
    ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
    auto a = c.harness == "kilo" ? NewKiloAdapter() : NewAdapter();
    ASSERT_TRUE(a->Start(base::Context::background(), "/p").ok());
    Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
    ASSERT_TRUE(d.closed) << c.terminal;
    ASSERT_EQ(d.events.size(), 2u) << c.terminal;
    // Strips everything up to and including "data: " (6 characters) from the case's text and
    // compares the rest, blank line included. This works because each terminal event has a single
    // data line.
    EXPECT_EQ(d.events[1].Data + "\n\n", c.terminal.substr(c.terminal.find("data: ") + 6)) << c.terminal;
    EXPECT_TRUE(d.errors.empty());
  }
}

TEST_F(EventsTest, IdleWithoutBusyOrOfAnotherSessionDoesNotEndTheStream) {
  // An idle for ses_1 that no busy preceded, then a full busy and idle of ses_2. Neither ends a
  // turn of ses_1, so the subscriber gets all four events and the stream ends only because the
  // server closes it.
  server_.stream(
      200,
      {"data: {\"type\":\"session.idle\",\"properties\":{\"sessionID\":\"ses_1\"}}\n\n",
       "data: {\"type\":\"session.status\",\"properties\":{\"sessionID\":\"ses_2\",\"status\":{\"type\":"
       "\"busy\"}}}\n\n",
       "data: {\"type\":\"session.idle\",\"properties\":{\"sessionID\":\"ses_2\"}}\n\n",
       "data: {\"last\":true}\n\n"},
      false);
  for (const char* harness : {"opencode", "kilo"}) {
    auto a = adapter(harness);
    Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
    ASSERT_TRUE(d.closed);
    EXPECT_EQ(d.events.size(), 4u) << harness;
  }
  // kilo ends only on its own close event, even after busy then idle.
  FakeHarnessServer server;
  server.stream(
      200,
      {"data: {\"type\":\"session.status\",\"properties\":{\"sessionID\":\"ses_1\",\"status\":{\"type\":"
       "\"busy\"}}}\n\n",
       "data: {\"type\":\"session.idle\",\"properties\":{\"sessionID\":\"ses_1\"}}\n\n",
       "data: {\"last\":true}\n\n"},
      false);
  ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
  auto kilo = NewKiloAdapter();
  ASSERT_TRUE(kilo->Start(base::Context::background(), "/p").ok());
  // The same busy and idle that end an opencode turn are plain events for kilo, so the third one
  // still arrives.
  EXPECT_EQ(drain(kilo->Events(base::Context::background(), SessionRef{"ses_1", {}})).events.size(), 3u);
}

TEST_F(EventsTest, AnEventFollowedByLinesThatMakeNoEventIsDeliveredAtOnce) {
  // The comment and the half event after it arrive in the same chunk; the stream then
  // stays quiet. The event must not wait for more bytes.
  server_.stream(200, {"data: {\"n\":1}\n\n: ping\n\ndata: {\"half\":true}\n"}, true);
  auto a = adapter();
  EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  // Three seconds is far more than delivery needs; a reader that held the event back until more
  // bytes came would run into it, as the server sends nothing further.
  auto first = stream.events->receiveFor(3s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data, "{\"n\":1}");
  // The comment makes no event, and the half event has no closing blank line, so nothing may
  // follow.
  EXPECT_FALSE(stream.events->receiveFor(100ms).has_value());
}

TEST_F(EventsTest, OpencodeTurnEndWithTheTypeOnlyOnTheEventLine) {
  // The JSON here carries no type at all, so both the busy and the idle must be recognised from
  // the event line, in the reader and again in Normalize().
  server_.stream(
      200,
      {"event: session.status\ndata: {\"properties\":{\"sessionID\":\"ses_1\",\"status\":{\"type\":"
       "\"busy\"}}}\n\n",
       "event: session.idle\ndata: {\"properties\":{\"sessionID\":\"ses_1\"}}\n\n",
       "data: {\"after\":true}\n\n"},
      true);
  auto a = adapter();
  Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.events.size(), 2u);
  // A busy status is valid input that means nothing to the caller: the result is an empty list,
  // not an error.
  auto closing = a->Normalize(d.events[0]);
  ASSERT_TRUE(closing.ok());
  EXPECT_TRUE(closing->empty());
  // The idle is what becomes the end of the turn, as exactly one normalised event.
  closing = a->Normalize(d.events[1]);
  ASSERT_TRUE(closing.ok());
  ASSERT_EQ(closing->size(), 1u);
  EXPECT_EQ((*closing)[0].Kind, "session_complete");
}

TEST_F(EventsTest, OpenFailures) {
  // The 600-byte body is longer than the 512 bytes an error keeps, so the message must end in
  // "...".
  server_.stream(503, {std::string(600, 'u')}, false);
  auto a = adapter();
  // Events() hands back a stream even when opening fails; the failure is the one entry in the
  // errors channel, and both channels are closed.
  Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.events.empty());
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], "event stream returned 503 body=" + std::string(512, 'u') + "...");

  ::setenv("TRAVIK_SERVER_URL", "http://127.0.0.1:1", 1);
  auto unreachable = NewAdapter();
  // Start() succeeds with a URL that nobody answers, so an unreachable server first shows when the
  // subscription is opened.
  ASSERT_TRUE(unreachable->Start(base::Context::background(), "/p").ok());
  Drained u = drain(unreachable->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  EXPECT_TRUE(u.closed);
  ASSERT_EQ(u.errors.size(), 1u);
  // Only the start of the text is compared, because what follows the dial error depends on the
  // system.
  EXPECT_TRUE(u.errors[0].starts_with("open event stream: Get \"http://127.0.0.1:1/global/event\": dial tcp"))
      << u.errors[0];
}

TEST_F(EventsTest, ALineOverFourMiBIsOneReadError) {
  // The prefix and the two quotes take 8 bytes, so the line is 4194312 bytes long, 8 over the
  // limit.
  std::string huge = "data: \"" + std::string(4 << 20, 'x') + "\"\n\n";
  server_.stream(200, {"data: {\"before\":1}\n\n", huge, "data: {\"after\":1}\n\n"}, false);
  auto a = adapter();
  Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  ASSERT_TRUE(d.closed);
  // The event before the long line is kept; the one after it is never read, because the error ends
  // the stream.
  ASSERT_EQ(d.events.size(), 1u);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], "line longer than the limit of 4194304 bytes");

  // Exactly at the limit is fine.
  FakeHarnessServer server;
  // "data: " is 6 bytes, so the line is exactly 4194304 bytes. The limit covers the whole line
  // with its field name, but not the line feed that ends it.
  std::string line = "data: " + std::string((4 << 20) - 6, 'y');
  server.stream(200, {line + "\n\n"}, false);
  ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
  auto b = NewAdapter();
  ASSERT_TRUE(b->Start(base::Context::background(), "/p").ok());
  Drained ok = drain(b->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  ASSERT_EQ(ok.events.size(), 1u);
  EXPECT_EQ(ok.events[0].Data.size(), (4u << 20) - 6);
  EXPECT_TRUE(ok.errors.empty());
}

TEST_F(EventsTest, JoinedDataLinesOverFourMiBAreOneReadError) {
  // Five data lines of 1 MiB each that never end their event, on a stream left open:
  // without a bound the reader would keep joining them.
  const std::string mebibyte = "data: " + std::string(1 << 20, 'z') + "\n";
  server_.stream(200, {"data: {\"before\":1}\n\n", mebibyte, mebibyte, mebibyte, mebibyte, mebibyte}, true);
  auto a = adapter();
  Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].Data, "{\"before\":1}");
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], "event data longer than the limit of 4194304 bytes");

  // Joined by their line feeds, lines that make exactly 4 MiB are fine.
  FakeHarnessServer server;
  // Three full lines and one that is 3 bytes short, plus the 3 line feeds that join them, give
  // exactly 4194304 bytes. The "data: " prefixes do not count towards this limit.
  const std::string shorter = "data: " + std::string((1 << 20) - 3, 'z') + "\n";
  server.stream(200, {mebibyte, mebibyte, mebibyte, shorter, "\n"}, false);
  ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
  auto b = NewAdapter();
  ASSERT_TRUE(b->Start(base::Context::background(), "/p").ok());
  Drained ok = drain(b->Events(base::Context::background(), SessionRef{"ses_1", {}}));
  ASSERT_EQ(ok.events.size(), 1u);
  EXPECT_EQ(ok.events[0].Data.size(), 4u << 20);
  EXPECT_TRUE(ok.errors.empty());
}

TEST_F(EventsTest, CancellationEndsTheReaderPromptlyWithoutAnError) {
  server_.stream(200, {"data: {\"n\":1}\n\n"}, true);
  auto a = adapter();
  // A context of the test's own, so that it can be cancelled while the adapter stays alive.
  base::Context ctx = base::Context::withCancel(base::Context::background());
  EventStream stream = a->Events(ctx, SessionRef{"ses_1", {}});
  // Receiving an event first proves that the reader is up and waiting on a quiet connection, which
  // is the state that cancellation has to interrupt.
  auto first = stream.events->receiveFor(10s);
  ASSERT_TRUE(first.has_value());
  const auto start = std::chrono::steady_clock::now();
  ctx.cancel();
  Drained d = drain(stream);
  EXPECT_TRUE(d.closed);
  // Well below the 10 s that drain() allows, so an end that comes only from the timeout fails here
  // too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(d.errors.empty());
  // The server sees its client go away.
  for (int i = 0; i < 200 && !server_.streamClientGone(); i++) std::this_thread::sleep_for(10ms);
  // Closing the channels is not enough: the connection must be dropped as well, or the server
  // would go on serving a subscriber that has left.
  EXPECT_TRUE(server_.streamClientGone());
}

// A server may answer the subscription's headers before it follows its own events; its
// first event says it does. Events() returns only then, so a prompt sent next cannot
// lose its turn's first events, and that first event is still delivered.
TEST_F(EventsTest, ReturnsOnceTheServerHasSentItsFirstEvent) {
  // Headers only: there is no event until the thread below pushes one.
  server_.stream(200, {}, true);
  auto a = adapter();
  std::atomic<bool> pushed{false};
  std::thread server([&] {
    std::this_thread::sleep_for(300ms);
    // Set before the push, not after it: Events() may return as soon as the event arrives, and the
    // flag must already be true by then.
    pushed = true;
    server_.push("data: {\"type\":\"server.connected\",\"properties\":{}}\n\n");
  });
  base::Context ctx = base::Context::withCancel(base::Context::background());
  EventStream stream = a->Events(ctx, SessionRef{"ses_1", {}});
  EXPECT_TRUE(pushed.load()) << "Events() returned before the server's first event";
  auto first = stream.events->receiveFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->Data.find("server.connected"), std::string::npos) << first->Data;
  ctx.cancel();
  server.join();
}

// The reader must wait when the channel is full, neither dropping events nor queueing without
// bound.
TEST_F(EventsTest, BackPressureHoldsSixtyFourEventsAndLosesNone) {
  std::string many;
  for (int i = 0; i < 500; i++) many += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  server_.stream(200, {many}, false);
  auto a = adapter();
  EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  // Nobody reads: the reader fills the channel and waits.
  for (int i = 0; i < 200 && stream.events->size() < 64; i++) std::this_thread::sleep_for(10ms);
  // Gives a reader that ignores the limit time to go past 64; without this pause the check could
  // pass just as the count reached it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stream.events->size(), 64u);
  // The reader still holds events that it could not queue, so the channel must not be closed yet,
  // even though the server has sent everything.
  EXPECT_FALSE(stream.events->closed());
  Drained d = drain(stream);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.events.size(), 500u);
  // The numbers show the order as well as the count: event 64, the first to wait for room, must
  // follow event 63.
  for (int i = 0; i < 500; i++) EXPECT_EQ(d.events[i].Data, "{\"n\":" + std::to_string(i) + "}");
}

TEST_F(EventsTest, DestroyingTheAdapterStopsAndJoinsItsReaders) {
  server_.stream(200, {"data: {\"n\":1}\n\n"}, true);
  auto a = adapter();
  EventStream open = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  // Makes sure that the reader is in the middle of an open stream when the adapter is destroyed.
  ASSERT_TRUE(open.events->receiveFor(10s).has_value());
  const auto start = std::chrono::steady_clock::now();
  a.reset();  // joins the reader, which must notice the cancellation
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The stream's channels remain usable after the adapter is gone, and a subscriber still holding
  // them sees them closed instead of waiting forever.
  EXPECT_TRUE(open.events->closed());
  EXPECT_TRUE(open.errors->closed());
}

}  // namespace
}  // namespace travik::harnessruntime::opencode

namespace travik::harnessruntime::opencode {
namespace {

// Wraps an event the way the payload form has it, with no event line, so its type can be found
// only in the JSON. properties is pasted in as raw JSON and must be valid.
std::string sse(const std::string& type, const std::string& properties) {
  return "data: {\"payload\":{\"type\":\"" + type + "\",\"properties\":" + properties + "}}\n\n";
}
std::string status(const std::string& session, const std::string& kind) {
  return sse("session.status", "{\"sessionID\":\"" + session + "\",\"status\":{\"type\":\"" + kind + "\"}}");
}
std::string idleOf(const std::string& session) {
  return sse("session.idle", "{\"sessionID\":\"" + session + "\"}");
}
// The session id lies next to the error in the properties; it is what lets the reader tell the
// driven session's failure from another's.
std::string errorOf(const std::string& session) {
  return sse("session.error", "{\"sessionID\":\"" + session +
                                  "\",\"error\":{\"name\":\"APIError\",\"data\":{\"message\":\"quota\"}}}");
}

// The types of delivered events, from their data.
std::vector<std::string> typesOf(const Drained& d) {
  std::vector<std::string> out;
  for (const RawEvent& e : d.events) {
    // Events without a payload object, such as the one whose type stands only on the event line,
    // fall back to the type that the reader set.
    auto v = base::json::parseStrict(e.Data);
    const boost::json::value* payload =
        v.ok() && v->is_object() ? v->get_object().if_contains("payload") : nullptr;
    out.push_back(payload != nullptr ? std::string(payload->at("type").as_string()) : e.Type);
  }
  return out;
}

TEST(TurnEndEvents, AnErrorRightAfterTheClosingIdleEndsTheTurnInsteadOfTheIdle) {
  const std::string busy = status("ses_1", "busy"), idle = status("ses_1", "idle");
  struct Case {
    const char* name;
    std::vector<std::string> after;  // what follows the closing session.idle
    // Shorter than what is sent: the closing session.idle is held back for a moment. An error of
    // the same session takes its place; otherwise the idle itself is delivered last. An unrelated
    // event read in the meantime, like session.updated, is not delivered.
    std::vector<std::string> types;  // what the subscriber gets
  } cases[] = {
      // as opencode sends it: busy, idle, session.idle, session.error within a millisecond
      {"error of the session", {errorOf("ses_1")}, {"session.status", "session.status", "session.error"}},
      {"error after another event",
       {sse("session.updated", "{\"info\":{\"id\":\"ses_1\"}}"), errorOf("ses_1")},
       {"session.status", "session.status", "session.error"}},
      {"error of another session", {errorOf("ses_2")}, {"session.status", "session.status", "session.idle"}},
      {"nothing more", {}, {"session.status", "session.status", "session.idle"}},
  };
  for (const Case& c : cases) {
    FakeHarnessServer server;
    std::vector<std::string> chunks{busy, idle, idleOf("ses_1")};
    chunks.insert(chunks.end(), c.after.begin(), c.after.end());
    // Left open, so with nothing after the idle the turn has to end when the reader's wait for an
    // error runs out.
    server.stream(200, chunks, true);
    ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
    auto a = NewAdapter();
    ASSERT_TRUE(a->Start(base::Context::background(), "/p").ok());
    // How long the reader waits for an error after the closing idle. It is set before Events(), so
    // the reader starts with the short value.
    a->setTurnErrorWindow(100ms);
    EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
    Drained d = drain(stream);
    ASSERT_TRUE(d.closed) << c.name;
    EXPECT_EQ(typesOf(d), c.types) << c.name;
    // What the run makes of it: the failure, never a completed turn.
    std::vector<std::string> kinds;
    // The raw events are normalised in the order they came, and across the whole turn exactly one
    // outcome must result: session_error or session_complete, not both.
    for (const RawEvent& e : d.events) {
      auto n = a->Normalize(e);
      ASSERT_TRUE(n.ok());
      for (const auto& x : *n) kinds.push_back(x.Kind);
    }
    EXPECT_EQ(kinds, std::vector<std::string>{c.types.back() == "session.error" ? "session_error"
                                                                                : "session_complete"})
        << c.name;
    // The session did go idle in each case, so the signal is set even where the delivered stream
    // ended with the error.
    EXPECT_TRUE(stream.idle->idle()) << c.name;
  }
}

TEST(TurnEndEvents, AnotherSessionsEndsNeverEndTheStream) {
  // Every way a turn can end, for ses_2, then the driven session's own close.
  for (const char* harness : {"opencode", "kilo"}) {
    FakeHarnessServer server;
    // The foreign session id appears in three places: directly in the properties, under info and
    // under part. An end whose id was looked for in only one of them would be taken for the driven
    // session's own.
    server.stream(
        200,
        {status("ses_1", "busy"), errorOf("ses_2"), sse("session.turn.close", "{\"sessionID\":\"ses_2\"}"),
         sse("session.complete", "{\"info\":{\"sessionID\":\"ses_2\"}}"),
         "event: session.error\ndata: {\"properties\":{\"part\":{\"sessionID\":\"ses_2\"}}}\n\n",
         status("ses_2", "busy"), idleOf("ses_2"), sse("session.turn.close", "{\"sessionID\":\"ses_1\"}"),
         sse("after", "{}")},
        true);
    ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
    auto a = std::string(harness) == "kilo" ? NewKiloAdapter() : NewAdapter();
    ASSERT_TRUE(a->Start(base::Context::background(), "/p").ok());
    Drained d = drain(a->Events(base::Context::background(), SessionRef{"ses_1", {}}));
    ASSERT_TRUE(d.closed) << harness;
    // The seven events up to ses_2's idle, plus the close of ses_1. The event after that close
    // must not arrive.
    ASSERT_EQ(d.events.size(), 8u) << harness;
    EXPECT_EQ(typesOf(d).back(), "session.turn.close");
  }
}

TEST(TurnEndEvents, TheIdleSignalFollowsTheSessionPastTheAbortsError) {
  FakeHarnessServer server;
  // The error ends the turn for the subscriber while the session is still busy; the connection
  // stays open, so a later idle can still be observed.
  server.stream(200, {status("ses_1", "busy"), errorOf("ses_1")}, true);
  ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
  auto a = NewAdapter();
  ASSERT_TRUE(a->Start(base::Context::background(), "/p").ok());
  EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  Drained d = drain(stream);
  // Closed channels do not mean that the reader has stopped: it goes on reading the connection for
  // the idle signal, which the pushes below rely on.
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(typesOf(d), (std::vector<std::string>{"session.status", "session.error"}));
  // Busy, then the error: not idle yet, and a short wait says so.
  EXPECT_FALSE(stream.idle->idle());
  // Running out of time is a plain false, and a later wait on the same signal still works.
  EXPECT_FALSE(stream.idle->waitIdle(base::Context::background(), std::chrono::steady_clock::now() + 50ms));
  // The idle that trails the error: another session's first, which does not count.
  server.push(idleOf("ses_2"));
  // A session.status of idle is enough for the signal; no session.idle event is sent for ses_1
  // here.
  server.push(status("ses_1", "idle"));
  EXPECT_TRUE(stream.idle->waitIdle(base::Context::background(), std::chrono::steady_clock::now() + 10s));
}

TEST(TurnEndEvents, TheIdleSignalEndsWithTheStreamAndWithTheWaitersContext) {
  // A stream that ends after the error: waiting for the idle is over at once.
  FakeHarnessServer server;
  // The server closes the connection after the error, so no idle can come any more.
  server.stream(200, {status("ses_1", "busy"), errorOf("ses_1")}, false);
  ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
  auto a = NewAdapter();
  ASSERT_TRUE(a->Start(base::Context::background(), "/p").ok());
  EventStream stream = a->Events(base::Context::background(), SessionRef{"ses_1", {}});
  ASSERT_TRUE(drain(stream).closed);
  const auto before = std::chrono::steady_clock::now();
  // The false must come from the end of the stream, not from the deadline a minute away; the
  // generous 30 s bound below tells the two apart without depending on a fast machine.
  EXPECT_FALSE(stream.idle->waitIdle(base::Context::background(), before + 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

  // A waiter whose context is cancelled stops waiting.
  FakeHarnessServer open;
  // This stream stays open with the session busy, so neither an idle nor the end of the stream can
  // release the waiter.
  open.stream(200, {status("ses_1", "busy")}, true);
  ::setenv("TRAVIK_SERVER_URL", open.url().c_str(), 1);
  auto b = NewAdapter();
  ASSERT_TRUE(b->Start(base::Context::background(), "/p").ok());
  EventStream live = b->Events(base::Context::background(), SessionRef{"ses_1", {}});
  // A context separate from the one given to Events(): cancelling it gives up the wait, not the
  // subscription.
  base::Context waiter = base::Context::withCancel(base::Context::background());
  // Runs beside the wait, because waitIdle() blocks the test's own thread until something releases
  // it.
  std::thread canceller([&] {
    ASSERT_TRUE(live.events->receive().has_value());  // the busy status has been read
    waiter.cancel();
  });
  EXPECT_FALSE(live.idle->waitIdle(waiter, std::chrono::steady_clock::now() + 60s));
  canceller.join();
  // Confirms that the wait was given up by the cancellation and not by its 60 s deadline, since
  // the canceller thread is the only one to cancel this context.
  EXPECT_TRUE(waiter.done());
}

}  // namespace
}  // namespace travik::harnessruntime::opencode
