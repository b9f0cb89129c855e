#include "runproxy/replies/queue.h"

#include <gtest/gtest.h>

#include "base/net/http_client.h"
// clang-format off
#include "../net/test_server.h"
// clang-format on
#include "runproxy/server/command_handler.h"

namespace travik::runproxy::replies {
namespace {

using base::http::Headers;

constexpr const char* kOrigin = "https://app.example.test";

// A run proxy's command endpoints on loopback, behind the guard.
class CommandEndpoints {
 public:
  explicit CommandEndpoints(bool interactive = true, int64_t generation = 2)
      : queue(NewCommandQueue(kOrigin)) {
    server.route("/command", server::commandHandler(interactive, generation, [q = queue](auto& req, auto& w) {
                   q->ServeHTTP(req, w);
                 }));
    server.route("/command/remove",
                 server::commandHandler(interactive, generation,
                                        [q = queue](auto& req, auto& w) { q->Remove(req, w); }));
    server.start();
  }

  base::http::Response call(const std::string& method, const std::string& path,
                            std::optional<std::string> body, Headers headers = {}) {
    auto r = client.send(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)),
                         nettest::request(method, server.url(path), std::move(headers), std::move(body)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : base::http::Response{};
  }
  base::http::Response post(const std::string& body, Headers headers = {}) {
    return call("POST", "/command", body, std::move(headers));
  }
  base::http::Response remove(const std::string& body) { return call("POST", "/command/remove", body); }

  std::shared_ptr<CommandQueue> queue;
  nettest::TestServer server;
  base::http::Client client;
};

TEST(CommandQueueHTTP, AnswersByteForByte) {
  CommandEndpoints ep;
  auto empty = ep.call("GET", "/command", std::nullopt);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"queue\":[]}\n");
  EXPECT_EQ(empty.headers.get("Content-Type").value_or(""), "application/json");

  // Status in the request is ignored; type and mode get their defaults.
  auto a = ep.post(R"({"commandId":"c1","text":"first <step>","status":"delivered"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"accepted\":true,\"item\":{\"commandId\":\"c1\",\"type\":\"prompt\",\"text\":\"first "
            "\\u003cstep\\u003e\","
            "\"mode\":\"queued\",\"status\":\"queued\"},\"queue\":[{\"commandId\":\"c1\",\"type\":\"prompt\","
            "\"text\":\"first \\u003cstep\\u003e\",\"mode\":\"queued\",\"status\":\"queued\"}]}\n");

  // Member names match regardless of letter case; interrupts are "accepted".
  auto b = ep.post(R"({"COMMANDID":"c2","choiceKey":"yes","Mode":"interrupt"})");
  EXPECT_EQ(
      b.body,
      "{\"accepted\":true,\"item\":{\"commandId\":\"c2\",\"type\":\"prompt\",\"choiceKey\":\"yes\","
      "\"mode\":\"interrupt\",\"status\":\"accepted\"},\"queue\":[{\"commandId\":\"c1\",\"type\":\"prompt\","
      "\"text\":\"first "
      "\\u003cstep\\u003e\",\"mode\":\"queued\",\"status\":\"queued\"},{\"commandId\":\"c2\","
      "\"type\":\"prompt\",\"choiceKey\":\"yes\",\"mode\":\"interrupt\",\"status\":\"accepted\"}]}\n");

  auto reply =
      ep.post(R"({"commandId":"c3","type":"question_reply","questionId":"q1","answers":[["a","b"],["c"]]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(
      reply.body.find("\"item\":{\"commandId\":\"c3\",\"type\":\"question_reply\",\"mode\":\"queued\","
                      "\"status\":\"queued\",\"questionId\":\"q1\",\"answers\":[[\"a\",\"b\"],[\"c\"]]}"),
      std::string::npos)
      << reply.body;

  // A repeated identifier gets the stored record and no queue member, and changes nothing.
  auto again = ep.post(R"({"commandId":"c1","text":"other text","mode":"end"})");
  EXPECT_EQ(again.body,
            "{\"accepted\":true,\"item\":{\"commandId\":\"c1\",\"type\":\"prompt\",\"text\":\"first "
            "\\u003cstep\\u003e\","
            "\"mode\":\"queued\",\"status\":\"queued\"}}\n");
  auto got = ep.call("GET", "/command", std::nullopt);
  EXPECT_EQ(got.body.find("other text"), std::string::npos);
  const auto changes = ep.queue->TakeChanges();
  ASSERT_EQ(changes.size(), 3u) << "one change per new command";
  EXPECT_EQ(changes[0].item.Status, "queued");
  EXPECT_EQ(changes[1].item.Status, "accepted");
  EXPECT_TRUE(changes[2].byRequest);

  // After delivery the repeated POST shows the current status.
  ASSERT_TRUE(ep.queue->MarkDelivered("c1").has_value());
  auto delivered = ep.post(R"({"commandId":"c1","text":"x"})");
  EXPECT_NE(delivered.body.find("\"status\":\"delivered\""), std::string::npos) << delivered.body;
}

// Once the run is over the queue takes no new command, and says so; a repeated one still
// gets its stored record.
TEST(CommandQueueHTTP, AClosedQueueRefusesNewCommands) {
  CommandEndpoints ep;
  ASSERT_EQ(ep.post(R"({"commandId":"c1","text":"first"})").status, 200);
  ep.queue->Close();
  auto late = ep.post(R"({"commandId":"c2","text":"too late"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "the run has ended\n");
  auto again = ep.post(R"({"commandId":"c1","text":"first"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"status\":\"queued\""), std::string::npos) << again.body;
  const auto changes = ep.queue->TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].item.CommandID, "c1");
}

TEST(CommandQueueHTTP, RefusalsChangeNothing) {
  auto row = [](int entries) {
    std::string r = "[";
    for (int j = 0; j < entries; ++j) r += std::string(j ? "," : "") + "\"x\"";
    return r + "]";
  };
  // A prompt body of exactly `size` bytes.
  auto sized = [](std::size_t size) {
    const std::string head = R"({"commandId":"big","text":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  auto matrix = [&](int rows, const std::string& row) {
    std::string m = "[";
    for (int i = 0; i < rows; ++i) m += std::string(i ? "," : "") + row;
    return m + "]";
  };
  auto reply = [](const std::string& answers) {
    return R"({"commandId":"r","type":"question_reply","questionId":"q","answers":)" + answers + "}";
  };
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"", 400, "commandId is required"},
      {"not json", 400, "commandId is required"},
      {"[1,2]", 400, "commandId is required"},
      {R"({"commandId":""})", 400, "commandId is required"},
      {R"({"commandId":7,"text":"hi"})", 400, "commandId is required"},
      {R"({"commandId":"x","text":"hi","answers":"no"})", 400, "commandId is required"},
      {R"({"commandId":"x","text":"hi","mode":"later"})", 400, "invalid mode"},
      {R"({"commandId":"x","text":"   "})", 400, "text or choiceKey is required"},
      {R"({"commandId":"x","type":"question_reply","questionId":"  ","answers":[["a"]]})", 400,
       "questionId is required for question_reply"},
      {R"({"commandId":"x","type":"question_reply","questionId":"q","answers":[]})", 400,
       "answers matrix is required for question_reply"},
      {reply(matrix(65, "[\"a\"]")), 400, "answers matrix exceeds 64 questions"},
      {reply("[[\"a\"],[]]"), 400, "answers[1] is empty"},
      {reply("[[\"a\"],[\"b\"]," + row(65) + "]"), 400, "answers[2] exceeds 64 entries"},
      {reply("[[\"a\",\"b\",\"c\",\"" + std::string(4097, 'z') + "\"]]"), 400,
       "answers[0][3] exceeds 4096 bytes"},
      // One byte past the body limit, though the JSON in it is valid.
      {sized(65537), 400, "commandId is required"},
  };
  CommandEndpoints ep;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 80));
    auto r = ep.post(tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body.substr(0, 200), tc.text + "\n");
  }
  EXPECT_EQ(ep.call("GET", "/command", std::nullopt).body, "{\"queue\":[]}\n");
  EXPECT_TRUE(ep.queue->TakeChanges().empty());

  // The largest accepted forms: 64 x 64 x 4096 bytes (16 MiB, past the body limit, so
  // checked directly) and a body of exactly 65536 bytes.
  QueueItem big;
  big.CommandID = "big";
  big.Type = "question_reply";
  big.QuestionID = "q";
  big.Answers.assign(64, std::vector<std::string>(64, std::string(4096, 'x')));
  EXPECT_FALSE(validateCommandPayload(big).has_value());
  const std::string atLimit = sized(65536);
  ASSERT_EQ(atLimit.size(), 65536u);
  EXPECT_EQ(ep.post(atLimit).status, 200);
  EXPECT_EQ(ep.post(reply("[[\"a\"],[\"b\"]," + row(64) + "]")).status, 200);
}

TEST(CommandQueueHTTP, RemoveAnswers) {
  CommandEndpoints ep;
  ASSERT_EQ(ep.post(R"({"commandId":"a","text":"one"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"b","text":"two"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"d","text":"three"})").status, 200);
  ASSERT_TRUE(ep.queue->MarkDelivered("d").has_value());
  (void)ep.queue->TakeChanges();

  auto r = ep.remove(R"({"commandId":"a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"accepted\":true,\"item\":{\"commandId\":\"a\",\"type\":\"prompt\",\"text\":\"one\",\"mode\":"
            "\"queued\","
            "\"status\":\"cancelled\"},\"queue\":[{\"commandId\":\"b\",\"type\":\"prompt\",\"text\":\"two\","
            "\"mode\":\"queued\",\"status\":\"queued\"}]}\n");
  auto notice = ep.queue->TakeChanges();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].item.Status, "cancelled");
  EXPECT_TRUE(notice[0].byRequest);

  // Final records are answered unchanged, without a new notice; a finished command
  // keeps its id, type, mode and status, not its texts.
  auto delivered = ep.remove(R"({"commandId":"d"})");
  EXPECT_EQ(delivered.status, 200);
  EXPECT_NE(delivered.body.find("\"item\":{\"commandId\":\"d\",\"type\":\"prompt\","
                                "\"mode\":\"queued\",\"status\":\"delivered\"}"),
            std::string::npos)
      << delivered.body;
  const std::string again = ep.remove(R"({"commandId":"a"})").body;
  EXPECT_EQ(again.substr(again.find("\"queue\":")), r.body.substr(r.body.find("\"queue\":")));
  EXPECT_NE(again.find("\"status\":\"cancelled\""), std::string::npos);
  EXPECT_TRUE(ep.queue->TakeChanges().empty());

  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"POST", R"({"commandId":"nope"})", 404, "404 page not found"},
      {"POST", "{}", 400, "commandId is required"},
      {"POST", "garbage", 400, "commandId is required"},
      {"POST", R"({"commandId":")" + std::string(70000, 'a') + "\"}", 400, "commandId is required"},
      {"OPTIONS", "", 405, "method not allowed"},
      {"GET", "", 405, "method not allowed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.body.substr(0, 40));
    auto got = ep.call(tc.method, "/command/remove", tc.body.empty() ? std::nullopt : std::optional(tc.body));
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.body, tc.text + "\n");
  }
  EXPECT_EQ(ep.queue->SnapshotEntry("b")->Status, "queued");
}

TEST(CommandQueueHTTP, GuardAndCORS) {
  const Headers fromApp = {{"Origin", kOrigin}};
  {
    CommandEndpoints closed(/*interactive=*/false, 2);
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
      for (const char* path : {"/command", "/command/remove"}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto r = closed.call(method, path, std::string(R"({"commandId":"x","text":"t"})"), fromApp);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, "interactive commands are disabled\n");
        EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
      }
    }
  }
  CommandEndpoints ep(true, 2);
  for (const char* generation : {"1", "two", "2.0", "02x", "3"}) {
    SCOPED_TRACE(generation);
    auto r = ep.post(R"({"commandId":"g","text":"t"})",
                     {{"X-Travik-Wrapper-Generation", generation}, {"Origin", kOrigin}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "stale wrapper generation\n");
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(ep.post(R"({"commandId":"g","text":"t"})", {{"X-Travik-Wrapper-Generation", "2"}}).status, 200);
  EXPECT_EQ(ep.post(R"({"commandId":"h","text":"t"})").status, 200);

  auto preflight = ep.call("OPTIONS", "/command", std::nullopt, fromApp);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin").value_or(""), kOrigin);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Credentials").value_or(""), "true");
  EXPECT_EQ(preflight.headers.get("Vary").value_or(""), "Origin");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods").value_or(""), "POST, DELETE, OPTIONS");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers").value_or(""),
            "Content-Type, Idempotency-Key");

  for (const char* origin : {"https://evil.example.test", "http://app.example.test", "null"}) {
    SCOPED_TRACE(origin);
    auto r = ep.call("GET", "/command", std::nullopt, {{"Origin", origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials"));
  }
  // The same origin written another way, as a browser compares it; the answer names the
  // origin the request sent.
  for (const char* origin : {"https://app.example.test:443", "HTTPS://app.example.test"}) {
    SCOPED_TRACE(origin);
    auto r = ep.call("GET", "/command", std::nullopt, {{"Origin", origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").value_or(""), origin);
  }
  auto del = ep.call("DELETE", "/command", std::nullopt, fromApp);
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "method not allowed\n");
  EXPECT_EQ(del.headers.get("Access-Control-Allow-Origin").value_or(""), kOrigin);
}

// The browser check in front of the command endpoints: a foreign Origin is refused before
// anything is read, and so is a body that is not JSON (which a page could send without a
// preflight). What passes reaches the handler behind it.
TEST(CommandPreCheck, Table) {
  const std::string frontend = kOrigin;
  int reached = 0;
  nettest::TestServer server;
  for (const std::string& allowed : {frontend, std::string()}) {
    server.route(allowed.empty() ? "/none" : "/app",
                 server::commandPreCheck(allowed, [&reached](auto&, auto& w) {
                   ++reached;
                   (void)w.write("served");
                 }));
  }
  server.start();
  struct Case {
    const char* name;
    const char* path;  // /app: the frontend configured; /none: no frontend
    std::string method;
    Headers headers;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  const std::string json = R"({"commandId":"c1","text":"hi"})";
  const Case cases[] = {
      {"frontend, JSON",
       "/app",
       "POST",
       {{"Origin", kOrigin}, {"Content-Type", "application/json"}},
       json,
       200,
       "served"},
      {"frontend, JSON with a charset",
       "/app",
       "POST",
       {{"Origin", "HTTPS://app.example.test:443"}, {"Content-Type", "Application/JSON; charset=utf-8"}},
       json,
       200,
       "served"},
      {"no Origin, JSON", "/app", "POST", {{"Content-Type", "application/json"}}, json, 200, "served"},
      {"no Origin, no frontend",
       "/none",
       "POST",
       {{"Content-Type", "application/json"}},
       json,
       200,
       "served"},
      {"frontend, GET", "/app", "GET", {{"Origin", kOrigin}}, std::nullopt, 200, "served"},
      {"frontend, preflight", "/app", "OPTIONS", {{"Origin", kOrigin}}, std::nullopt, 200, "served"},
      {"foreign, JSON",
       "/app",
       "POST",
       {{"Origin", "https://evil.test"}, {"Content-Type", "application/json"}},
       json,
       403,
       "forbidden origin\n"},
      {"foreign, text/plain",
       "/app",
       "POST",
       {{"Origin", "https://evil.test"}, {"Content-Type", "text/plain"}},
       json,
       403,
       "forbidden origin\n"},
      {"foreign, GET",
       "/app",
       "GET",
       {{"Origin", "https://evil.test"}},
       std::nullopt,
       403,
       "forbidden origin\n"},
      {"foreign, preflight",
       "/app",
       "OPTIONS",
       {{"Origin", "https://evil.test"}},
       std::nullopt,
       403,
       "forbidden origin\n"},
      {"null origin",
       "/app",
       "POST",
       {{"Origin", "null"}, {"Content-Type", "application/json"}},
       json,
       403,
       "forbidden origin\n"},
      {"any origin without a frontend",
       "/none",
       "POST",
       {{"Origin", kOrigin}, {"Content-Type", "application/json"}},
       json,
       403,
       "forbidden origin\n"},
      {"frontend, text/plain",
       "/app",
       "POST",
       {{"Origin", kOrigin}, {"Content-Type", "text/plain"}},
       json,
       415,
       "Content-Type must be application/json\n"},
      {"no Origin, form",
       "/app",
       "POST",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       json,
       415,
       "Content-Type must be application/json\n"},
      {"no Origin, no Content-Type",
       "/app",
       "POST",
       {},
       json,
       415,
       "Content-Type must be application/json\n"},
      {"JSON as a prefix only",
       "/app",
       "POST",
       {{"Content-Type", "application/jsonp"}},
       json,
       415,
       "Content-Type must be application/json\n"},
  };
  base::http::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reached;
    auto r = client.send(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)),
                         nettest::request(c.method, server.url(c.path), c.headers, c.body));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0);
    EXPECT_FALSE(c.status == 403 && r->headers.has("Access-Control-Allow-Origin"));
  }
}

TEST(CommandQueue, NextPicksEndThenInterruptThenQueuedWhenIdle) {
  CommandEndpoints ep;
  ASSERT_EQ(ep.post(R"({"commandId":"A","text":"a"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"B","text":"b","mode":"interrupt"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"C","mode":"end"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"D","mode":"end"})").status, 200);
  auto& queue = *ep.queue;
  EXPECT_EQ(queue.Next(false)->CommandID, "C");
  EXPECT_EQ(queue.Next(false)->CommandID, "C") << "Next does not remove";
  ASSERT_EQ(queue.MarkFailedWithError("C", "harness gone")->Error, "harness gone");
  EXPECT_EQ(queue.Next(false)->CommandID, "D");
  ASSERT_TRUE(queue.MarkFailed("D").has_value());
  EXPECT_EQ(queue.Next(false)->CommandID, "B");
  ASSERT_EQ(queue.MarkDelivered("B")->Status, "delivered");
  EXPECT_FALSE(queue.Next(false).has_value()) << "a queued prompt waits for idle";
  EXPECT_EQ(queue.Next(true)->CommandID, "A");
  EXPECT_FALSE(queue.MarkDelivered("never-seen").has_value());

  ASSERT_EQ(ep.post(R"({"commandId":"E","text":"e"})").status, 200);
  auto cancelled = queue.CancelAll();
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].CommandID, "A");
  EXPECT_EQ(cancelled[1].CommandID, "E");
  EXPECT_EQ(cancelled[1].Status, "cancelled");
  EXPECT_FALSE(queue.Next(true).has_value());
  EXPECT_EQ(queue.SnapshotEntry("C")->Status, "failed");
  EXPECT_EQ(queue.SnapshotEntry("E")->Status, "cancelled");
  EXPECT_FALSE(queue.SnapshotEntry("Z").has_value());
}

TEST(CommandQueue, ChangesComeInTheOrderTheQueueMadeThem) {
  CommandEndpoints ep;
  int wakeups = 0;
  ep.queue->setOnChange([&] { ++wakeups; });
  ASSERT_EQ(ep.post(R"({"commandId":"p","text":"t"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"i","text":"t","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(ep.queue->MarkDelivered("i").has_value());
  ASSERT_EQ(ep.remove(R"({"commandId":"p"})").status, 200);
  ASSERT_EQ(ep.post(R"({"commandId":"q","text":"t"})").status, 200);
  ASSERT_TRUE(ep.queue->MarkFailedWithError("q", "why").has_value());
  ASSERT_EQ(ep.post(R"({"commandId":"r","text":"t"})").status, 200);
  ASSERT_EQ(ep.queue->CancelAll().size(), 1u);
  const struct {
    const char* id;
    const char* status;
    bool byRequest;
  } want[] = {{"p", "queued", true},    {"i", "accepted", true},  {"i", "delivered", false},
              {"p", "cancelled", true}, {"q", "queued", true},    {"q", "failed", false},
              {"r", "queued", true},    {"r", "cancelled", false}};
  const auto changes = ep.queue->TakeChanges();
  ASSERT_EQ(changes.size(), std::size(want));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].item.CommandID, want[i].id) << i;
    EXPECT_EQ(changes[i].item.Status, want[i].status) << i;
    EXPECT_EQ(changes[i].byRequest, want[i].byRequest) << i;
  }
  EXPECT_EQ(changes[5].item.Error, "why");
  EXPECT_EQ(changes[2].item.Text, "t") << "a change carries the whole record";
  EXPECT_EQ(wakeups, 8);
  ep.queue->setOnChange(nullptr);
}

TEST(CommandQueue, IdLengthAndPendingCountAreBounded) {
  CommandEndpoints ep;
  const std::string longest(256, 'a');
  EXPECT_EQ(ep.post(R"({"commandId":")" + longest + R"(","text":"t"})").status, 200);
  auto tooLong = ep.post(R"({"commandId":")" + longest + R"(b","text":"t"})");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, "commandId exceeds 256 bytes\n");
  for (int i = 1; i < 1000; ++i) {
    ASSERT_EQ(ep.post(R"({"commandId":"c)" + std::to_string(i) + R"(","text":"t"})").status, 200) << i;
  }
  auto full = ep.post(R"({"commandId":"one-more","text":"t"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "too many pending commands (at most 1000)\n");
  EXPECT_FALSE(ep.queue->SnapshotEntry("one-more").has_value()) << "a refusal leaves no trace";
  EXPECT_EQ(ep.queue->TakeChanges().size(), 1000u) << "no change is dropped";
  // A repeat of a known id is still answered; once one is delivered, there is room again.
  EXPECT_EQ(ep.post(R"({"commandId":"c7","text":"t"})").status, 200);
  ASSERT_TRUE(ep.queue->MarkDelivered("c7").has_value());
  EXPECT_EQ(ep.post(R"({"commandId":"one-more","text":"t"})").status, 200);
}

}  // namespace
}  // namespace travik::runproxy::replies
