/*
 * Checks the platform client's retry timing, error decoding, request contents and identity cache.
 * Helpers are called directly, while whole calls go over HTTP to in-process servers on loopback.
 * The usual path is to queue answers in a scripted server, build a client whose sleeper records
 * waits instead of sleeping, make the call, and then compare the waits, request lines and bodies
 * that were recorded. Handlers run outside the test's own thread, so the state they change is
 * guarded by a mutex.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/net/http_server.h"

namespace travik::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Backoff, GrowsFromZeroWithBoundedJitter) {
  // Lower bound for each attempt number: nothing at first, then 500 ms doubling up to a cap of 8
  // s. Attempt 5 reaches the cap, and attempts 6 and 7 stay there instead of going to 16 s and 32
  // s.
  const milliseconds base[] = {milliseconds(0),    milliseconds(500),  milliseconds(1000),
                               milliseconds(2000), milliseconds(4000), milliseconds(8000),
                               milliseconds(8000), milliseconds(8000)};
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The jitter is random, so many draws are taken to give a value outside the range a chance to
    // show. For attempt 3 the result must fall in [2000 ms, 2250 ms).
    for (int draw = 0; draw < 200; ++draw) {
      nanoseconds got = Client::backoff(attempt);
      if (attempt == 0) {
        ASSERT_EQ(got, nanoseconds::zero());
        continue;
      }
      ASSERT_GE(got, base[attempt]) << attempt;
      ASSERT_LT(got, base[attempt] + milliseconds(250)) << attempt;
    }
  }
  // The jitter is drawn at nanosecond resolution, not in whole milliseconds.
  bool fractional = false;
  // A single draw could land on a whole millisecond by chance, so up to 50 are tried and the loop
  // ends at the first one with a remainder.
  for (int i = 0; i < 50 && !fractional; ++i) fractional = Client::backoff(1).count() % 1000000 != 0;
  EXPECT_TRUE(fractional);
}

TEST(RetryAfter, OnlyWholeSecondsCount) {
  struct Case {
    // nullopt leaves the header out altogether, while an empty string sends it with an empty
    // value; both give zero.
    std::optional<std::string> header;
    nanoseconds want;
  };
  // A value counts when an optional sign and digits fill the whole header. A fraction, a leading
  // space or an HTTP date gives zero, the same result as "0", so a caller can't tell those apart.
  // Negative values are passed through, and the retry loop gives them a meaning of their own.
  const Case cases[] = {
      {std::nullopt, nanoseconds::zero()}, {"2", std::chrono::seconds(2)},
      {"0", nanoseconds::zero()},          {"-3", std::chrono::seconds(-3)},
      {"+4", std::chrono::seconds(4)},     {"120", std::chrono::seconds(120)},
      {"1.5", nanoseconds::zero()},        {" 2", nanoseconds::zero()},
      {"", nanoseconds::zero()},           {"Wed, 21 Oct 2026 07:28:00 GMT", nanoseconds::zero()},
  };
  for (const Case& c : cases) {
    base::http::Headers h;
    if (c.header) h.set("Retry-After", *c.header);
    EXPECT_EQ(Client::retryAfter(h), c.want) << c.header.value_or("(none)");
  }
}

TEST(APIErrorText, DecodedOrNot) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Keys match whatever their case, unknown keys are ignored, and the bracketed type appears just
  // when the body has one. Decoding stops after the first JSON value, so "trailing" does no harm.
  // An empty body reports EOF and a cut-off one reports unexpected EOF; the status code survives
  // in both.
  const Case cases[] = {
      {404, R"({"message":"gone","type":"not_found"})", "api error (404): [not_found] gone"},
      {404, R"({"Message":"gone","extra":[1,2]})", "api error (404): gone"},
      {403, "", "api error (403): failed to decode error response: EOF"},
      {500, "{\"message\":", "api error (500): failed to decode error response: unexpected EOF"},
      {502, "<html>",
       "api error (502): failed to decode error response: invalid character '<' looking for "
       "beginning of value"},
      {409, R"({"message":"a"} trailing)", "api error (409): a"},
  };
  for (const Case& c : cases) {
    base::Error e = decodeAPIError(c.status, c.body);
    const APIError* api = e.self<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(e.text(), c.want);
  }
}

// An in-process platform that answers from a queue of (status, headers, body).
class ScriptedServer {
 public:
  struct Answer {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  explicit ScriptedServer(std::deque<Answer> answers) : answers_(std::move(answers)) {
    auto server = base::http::Server::create({});
    // Fatal assertions can't be used in a constructor, so a server that can't be created records a
    // failure and ends the process before server_ is dereferenced.
    if (!server.ok()) {
      ADD_FAILURE() << server.error().text();
      std::abort();
    }
    server_ = std::move(*server);
    server_->setFallback([this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      // The answer given once the queue is empty. A case that queues a single 429 therefore sees
      // its second attempt succeed with 200 and "{}".
      Answer a{200, "{}", {}};
      {
        // The lock covers recording the request and taking its answer, and is released before
        // anything is written to the connection. Recording comes first, so a request is counted
        // even if its answer never reaches the client.
        std::lock_guard<std::mutex> lock(mu_);
        bodies_.push_back(req.body);
        requests_.push_back(req.method + " " + req.path);
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
      }
      for (auto& [k, v] : a.headers) w.headers().set(k, v);
      w.headers().set("Content-Length", std::to_string(a.body.size()));
      w.writeHeader(a.status);
      (void)w.write(a.body);
    });
    EXPECT_TRUE(server_->start().ok());
  }
  ~ScriptedServer() { (void)server_->shutdown(milliseconds(500)); }
  // The part before the port is 17 characters long, and MalformedBaseURLFailsBeforeAnyAttempt
  // relies on that length to cut the port out. Change both together.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;         // guarded by mu_
  std::vector<std::string> bodies_;    // guarded by mu_
  std::vector<std::string> requests_;  // "METHOD path"; guarded by mu_
  // Last, so that it is destroyed first, while the state its handlers use still exists.
  std::unique_ptr<base::http::Server> server_;
};

struct Recorded {
  std::unique_ptr<Client> client;
  // Shared with the sleeper held by the client, so the list stays valid when a Recorded is moved.
  std::shared_ptr<std::vector<nanoseconds>> waits = std::make_shared<std::vector<nanoseconds>>();
};

Recorded newClient(const std::string& url) {
  ::setenv("TMPDIR", "/nonexistent-travik-test-dir", 1);  // no disk cache in these tests
  Recorded r;
  r.client = Client::New(config::Config{url, "sbx_unit", "travik_sbx_unit-secret"});
  // The closure takes its own copy of the pointer. Capturing r by reference would leave the
  // sleeper with a dangling local once this function returns.
  auto waits = r.waits;
  // Returns at once after noting the duration, so a case with 7.5 s of back-off finishes without
  // delay.
  r.client->setSleeperForTesting([waits](nanoseconds d) { waits->push_back(d); });
  return r;
}

// Calls do_ directly with a complete URL and no result object, so the tests see the retry loop
// without the behaviour of a particular operation.
base::Status patch(Client& c, const std::string& url) {
  base::http::Request req;
  req.method = "PATCH";
  req.url = url + "/sandbox-self/me";
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"activitySource":"ide_user"})";
  return c.do_(base::Context::background(), req, nullptr);
}

TEST(Do, WaitsBetweenAttempts) {
  struct Case {
    std::string name;
    std::deque<ScriptedServer::Answer> answers;
    bool wantOk;
    // Expected waits: {base, jitter allowed}
    std::vector<std::pair<milliseconds, bool>> waits;
    std::string wantErr;
    size_t wantAttempts;
  };
  // The closing message when each attempt got an HTTP answer. If a connection fails instead, the
  // transport error takes the place of the text in brackets.
  const std::string exhausted =
      "request failed after 5 attempts (server kept returning 5xx/429, no transport error to report)";
  // Each retryable failure is followed by a wait, the fifth included, so five 503 answers give
  // five waits. Back-off follows the attempt number: in the "retry-after zero" case the 500 waits
  // backoff(0), which is 0, and the 429 then waits backoff(1), at least 500 ms. A zero back-off
  // still reaches the sleeper and is recorded as 0, whereas a negative Retry-After skips the
  // sleeper and leaves the list empty.
  const Case cases[] = {
      {"five unavailable answers",
       {{503, "", {}}, {503, "", {}}, {503, "", {}}, {503, "", {}}, {503, "", {}}},
       false,
       {{milliseconds(0), false},
        {milliseconds(500), true},
        {milliseconds(1000), true},
        {milliseconds(2000), true},
        {milliseconds(4000), true}},
       exhausted,
       5},
      {"retry-after without jitter",
       {{429, "", {{"Retry-After", "2"}}}},
       true,
       {{milliseconds(2000), false}},
       "",
       2},
      {"retry-after zero falls back to back-off",
       {{500, "", {}}, {429, "", {{"Retry-After", "0"}}}},
       true,
       {{milliseconds(0), false}, {milliseconds(500), true}},
       "",
       3},
      {"negative retry-after means no wait", {{503, "", {{"Retry-After", "-5"}}}}, true, {}, "", 2},
      {"4xx is final", {{409, R"({"message":"busy"})", {}}}, false, {}, "api error (409): busy", 1},
      {"204 without result", {{204, "", {}}}, true, {}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answers);
    Recorded r = newClient(server.url());
    base::Status st = patch(*r.client, server.url());
    EXPECT_EQ(st.ok(), c.wantOk);
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), c.wantErr);
    }
    // Fatal, because the loop below indexes the recorded waits by the expected count.
    ASSERT_EQ(r.waits->size(), c.waits.size());
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_GE((*r.waits)[i], c.waits[i].first) << i;
      // Without jitter the upper bound is one nanosecond above the base, which together with the
      // lower bound demands the exact value.
      EXPECT_LT((*r.waits)[i], c.waits[i].first + (c.waits[i].second ? milliseconds(250) : nanoseconds(1)))
          << i;
    }
    // Every attempt carried the same body.
    for (const std::string& body : server.bodies()) EXPECT_EQ(body, R"({"activitySource":"ide_user"})");
    EXPECT_EQ(server.bodies().size(), c.wantAttempts);
  }
}

TEST(Do, ErrorAnswerIsReturnedUnwrapped) {
  ScriptedServer server({{403, R"({"message":"no","type":"forbidden"})", {}}});
  Recorded r = newClient(server.url());
  base::Status st = patch(*r.client, server.url());
  ASSERT_FALSE(st.ok());
  // self finds the APIError on the returned error itself, so callers can read the status and type
  // without first peeling off a "request failed after" layer.
  const APIError* api = st.error().self<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Type, "forbidden");
  EXPECT_TRUE(r.waits->empty());
}

TEST(Do, TransportErrorIsKeptAsTheCause) {
  // Nothing is expected to listen on port 1 of loopback, so each attempt fails while connecting
  // and no server is needed.
  Recorded r = newClient("http://127.0.0.1:1");
  base::Status st = patch(*r.client, "http://127.0.0.1:1");
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // rest of the message depends on the system's own error text.
  EXPECT_EQ(st.error().text().rfind(
                "request failed after 5 attempts: Patch \"http://127.0.0.1:1/sandbox-self/me\": ", 0),
            0u)
      << st.error().text();
  // The transport error stays reachable beneath the retry message, and no APIError is present
  // because no answer ever arrived.
  EXPECT_NE(st.error().as<base::http::TransportError>(), nullptr);
  EXPECT_EQ(st.error().self<APIError>(), nullptr);
  EXPECT_EQ(r.waits->size(), 5u);
  // "unit-secret" is the tail of the token that newClient configures; the token must not leak into
  // error text.
  EXPECT_EQ(st.error().text().find("unit-secret"), std::string::npos);
}

TEST(Do, MalformedBaseURLFailsBeforeAnyAttempt) {
  // Has no answers queued: it supplies a port known to be listening and records any request that
  // slips through. If it listens on 40000, the port under test is 105536, which cut to 16 bits
  // would be 40000 again.
  ScriptedServer server({});
  // The listening port plus 65536: a port that wrapped around would reach the server.
  const std::string wrapped = std::to_string(std::stoi(server.url().substr(17)) + 65536);
  struct Case {
    std::string baseURL;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1/sandbox-self/me\": "},
      {"http://127.0.0.1:" + wrapped,
       "parse \"http://127.0.0.1:" + wrapped + "/sandbox-self/me\": invalid port \"" + wrapped + "\""},
      {"http://127.0.0.1:-1", "parse \"http://127.0.0.1:-1/sandbox-self/me\": invalid port \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    Recorded r = newClient(c.baseURL);
    // Goes through Me instead of patch because the URL must be built from the configured base.
    // That is why the errors quote the base with /sandbox-self/me already appended.
    auto got = r.client->Me(base::Context::background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().rfind(c.wantPrefix, 0), 0u) << got.error().text();
    EXPECT_TRUE(r.waits->empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// The platform sends a whole answer and keeps the connection open: the first JSON value
// is decoded at once, for a success and for an error answer alike.
TEST(Do, AnswerIsDecodedWithoutWaitingForTheRestOfTheBody) {
  auto server = base::http::Server::create({});
  ASSERT_TRUE(server.ok());
  // Builds a handler that flushes its body and then holds the connection open. Status and body are
  // captured by value because the handler outlives this call. The body for Me ends in a second,
  // unfinished JSON value, so a decoder that read past the first one would stall or fail.
  auto stalling = [](int status, std::string body) {
    return [status, body](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      w.writeHeader(status);
      (void)w.write(body);
      (void)w.flush();
      r.context.sleepFor(std::chrono::seconds(60));  // until the client goes away
    };
  };
  (*server)->route("/sandbox-self/me", stalling(200, R"({"id":"sbx_unit","ports":[]} {"next":)"));
  (*server)->route("/sandbox-self/terminal/close", stalling(404, R"({"message":"gone","type":"not_found"})"));
  ASSERT_TRUE((*server)->start().ok());
  Recorded r = newClient("http://127.0.0.1:" + std::to_string((*server)->port()));
  // Were the whole bodies awaited, both calls would fail at this deadline.
  const base::Context ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
  auto me = r.client->Me(ctx);
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_EQ(me->ID, "sbx_unit");
  base::Status closed = r.client->CloseTerminal(ctx, "t");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "api error (404): [not_found] gone");
  // Both calls were settled by their first answer; a stalled body that led to a retry would have
  // left a wait here.
  EXPECT_TRUE(r.waits->empty());
  (void)(*server)->shutdown(std::chrono::seconds(1));
}

TEST(Operations, RequestsAndAnswers) {
  const std::string credential =
      R"({"username":"x-token","password":"s3cret","host":"git.example","protocol":"https","expiresAt":"2026-12-15T08:00:00Z"})";
  // Answers are taken in order, one for each of the five calls below, so adding or moving a call
  // means changing this list as well.
  ScriptedServer server({{200, credential, {}},
                         {200, credential, {}},
                         {204, "", {}},
                         {204, "", {}},
                         {403, R"({"message":"no credential","type":"forbidden"})", {}}});
  Recorded r = newClient(server.url());
  auto ctx = base::Context::background();

  auto withPath = r.client->GitCredentials(ctx, "https", "git.example", "org/repo.git");
  ASSERT_TRUE(withPath.ok()) << withPath.error().text();
  EXPECT_EQ(withPath->Username, "x-token");
  EXPECT_EQ(withPath->Password, "s3cret");
  EXPECT_EQ(base::formatRFC3339(withPath->ExpiresAt), "2026-12-15T08:00:00Z");
  // An empty path leaves the "path" key out of the request instead of sending an empty string, as
  // the second expected body shows.
  ASSERT_TRUE(r.client->GitCredentials(ctx, "https", "git.example", "").ok());
  UpdateSandboxSelfRequest branch;
  branch.BaseBranch = "main";
  ASSERT_TRUE(r.client->UpdateSandboxSelf(ctx, branch).ok());
  ASSERT_TRUE(r.client->CloseTerminal(ctx, "tkt<1>").ok());
  auto refused = r.client->GitCredentials(ctx, "https", "other.example", "");
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().self<APIError>(), nullptr);
  EXPECT_EQ(refused.error().self<APIError>()->StatusCode, 403);
  EXPECT_TRUE(r.waits->empty()) << "a 403 is not retried";

  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "POST /sandbox-self/git-credentials", "POST /sandbox-self/git-credentials",
                                   "PATCH /sandbox-self/me", "POST /sandbox-self/terminal/close",
                                   "POST /sandbox-self/git-credentials"}));
  EXPECT_EQ(server.bodies(),
            (std::vector<std::string>{R"({"protocol":"https","host":"git.example","path":"org/repo.git"})",
                                      R"({"protocol":"https","host":"git.example"})",
                                      R"({"baseBranch":"main"})", R"({"ticket":"tkt\u003c1\u003e"})",
                                      R"({"protocol":"https","host":"other.example"})"}));
}

TEST(Operations, ValidatePortBounds) {
  // Both edges from each side. The values are 64-bit, so 65536 and -1 reach the check unchanged
  // instead of wrapping into the valid range.
  const std::pair<int64_t, bool> cases[] = {
      {0, false}, {1, true}, {65535, true}, {65536, false}, {-1, false}};
  for (auto [port, ok] : cases) {
    base::Status st = validatePort(port);
    EXPECT_EQ(st.ok(), ok) << port;
    if (!ok) {
      EXPECT_EQ(st.error().text(), "port must be between 1 and 65535, got " + std::to_string(port));
    }
  }
}

TEST(Operations, MintRejectsBadPortsWithoutARequest) {
  ScriptedServer server({});
  Recorded r = newClient(server.url());
  auto got = r.client->MintPreviewURL(base::Context::background(), 70000, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().self<APIError>(), nullptr);
  // The empty queue would answer a request with 200, so the recorded list, not the error, proves
  // that port 70000 was refused before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

// An identity fetched while a mint is in flight must not be cached over the mint's
// invalidation: the next Me asks the platform again.
TEST(IdentityCache, FetchRacingAMintIsNotStored) {
  // mu guards the three variables below. The handler sets getArrived to report that the first
  // fetch is in progress, the test sets release to let it finish, and gets counts the identity
  // requests.
  std::mutex mu;
  std::condition_variable cv;
  bool getArrived = false, release = false;
  int gets = 0;
  auto server = base::http::Server::create({});
  ASSERT_TRUE(server.ok());
  (*server)->route("/sandbox-self/me", [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    // Just the first request is held back; later ones pass straight through, or the last Me would
    // depend on release again. Waiting on cv gives up mu, which lets the test thread look at
    // getArrived and set release.
    if (++gets == 1) {
      getArrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    lock.unlock();
    (void)w.write(R"({"id":"sbx_unit","ports":[]})");
  });
  (*server)->route("/sandbox-self/ports/3000/preview-url",
                   [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
                     (void)w.write(R"({"url":"https://p","port":3000,"expiresAt":null})");
                   });
  ASSERT_TRUE((*server)->start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port());
  Recorded r = newClient(url);
  auto ctx = base::Context::background();

  // Needs its own thread because its answer is withheld until the mint below has finished.
  std::thread fetch([&] { EXPECT_TRUE(r.client->Me(ctx).ok()); });
  {
    // Without this wait the mint could finish before the fetch starts, and there would be no race
    // to test.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return getArrived; });
  }
  EXPECT_TRUE(r.client->MintPreviewURL(ctx, 3000, false).ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  // The first fetch must be completely over, including any attempt to store its result, before the
  // second Me checks the cache.
  fetch.join();
  EXPECT_TRUE(r.client->Me(ctx).ok());
  std::lock_guard<std::mutex> lock(mu);
  // A count of 1 would mean that the second Me was served the identity fetched before the mint.
  EXPECT_EQ(gets, 2);
}

}  // namespace
}  // namespace travik::client
