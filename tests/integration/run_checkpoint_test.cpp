// The checkpoint client against the stand-in platform: the bodies it checks, the
// retries and waits, the answers and their error texts, and the token kept out of them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "runproxy/checkpoint/client.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

using runproxy::checkpoint::CheckpointClient;
using runproxy::checkpoint::CompletionRequest;
using runproxy::checkpoint::NormalizedEvent;
using namespace std::chrono_literals;

constexpr const char* kCheckpointPath = "/sandbox-self/runs/run_42/checkpoint";
constexpr const char* kCompletePath = "/sandbox-self/runs/run_42/complete";

class CheckpointStandin : public ::testing::Test {
 protected:
  // The version and generation set here come back in the expected bodies as
  // "wrapperVersion":"1.4.2" and "generation":3.
  runproxy::command::RunConfig config(const std::string& apiURL) const {
    runproxy::command::RunConfig c;
    c.APIURL = apiURL;
    c.SandboxToken = kStandinToken;
    c.RunID = "run_42";
    c.WrapperVersion = "1.4.2";
    c.Generation = 3;
    return c;
  }
  // A client whose waits are recorded instead of slept.
  CheckpointClient client(std::string apiURL = "", std::chrono::milliseconds timeout = 30s) {
    runproxy::checkpoint::ClientOptions options;
    options.requestTimeout = timeout;
    // The result tells the client whether to go on: false once the context is done. The hook
    // captures the fixture, so a client made here must not outlive it.
    options.sleep = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      waits_.push_back(d.count());
      return !ctx.done();
    };
    // An empty URL stands for the platform's own, since a default argument cannot name a
    // non-static member such as platform_.
    return CheckpointClient(config(apiURL.empty() ? platform_.url() : apiURL), options);
  }
  // The responses are spliced in as they are and must be a JSON array. An entry is used once, or
  // as often as its "times" says; after the list is used up the platform gives its ordinary
  // answer, which is how a test lets a later attempt succeed.
  void script(const std::string& path, const std::string& responses) {
    platform_.script(R"({"rules":[{"method":"POST","path":")" + path + R"(","responses":)" + responses +
                     "}]}");
  }
  // The received requests to `path`.
  std::vector<boost::json::object> deliveries(const std::string& path) {
    // Entries are copied in the order received, so a result stays usable after further requests.
    std::vector<boost::json::object> out;
    for (auto& entry : platform_.log()) {
      if (entry.as_object().at("path").as_string() == path) out.push_back(entry.as_object());
    }
    return out;
  }
  static std::string bodyOf(const boost::json::object& entry) {
    return std::string(entry.at("body").as_string());
  }
  static void expectNoToken(const std::string& text) {
    EXPECT_EQ(text.find(kStandinToken), std::string::npos) << "token in: " << text;
  }
  static std::vector<NormalizedEvent> events(int n) {
    std::vector<NormalizedEvent> out;
    // Numbering starts at 1 and the time follows it: event 1 is created one second after
    // 2026-01-01T00:00:00Z, event 2 two seconds after. Fixed times make the encoded bodies
    // predictable; events(0) gives an empty list.
    for (int i = 1; i <= n; ++i) {
      NormalizedEvent e;
      e.Seq = i;
      e.Kind = "message_delta";
      e.Payload = boost::json::object{{"text", "part " + std::to_string(i)}};
      e.CreatedAt = base::Timestamp{1767225600 + i, 0, 0};
      out.push_back(e);
    }
    return out;
  }

  StandinPlatform platform_;
  std::vector<int64_t> waits_;
  base::Context ctx_ = base::Context::background();
};

// Two refusals with 503 and then an ordinary answer make three attempts that must all carry the
// same body, delivery id included.
TEST_F(CheckpointStandin, RetriedCheckpointKeepsItsBodyAndDeliveryId) {
  script(kCheckpointPath, R"([{"status":503,"times":2}])");
  auto c = client();
  c.setHarnessSessionID("ses_7");
  auto r = c.SendCheckpoint(ctx_, 1, events(2), 120, 1, {}, "generating");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Accepted);
  // One wait stands before the second attempt and a doubled one before the third; none follows the
  // last.
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000, 2000}));
  auto got = deliveries(kCheckpointPath);
  ASSERT_EQ(got.size(), 3u);
  for (auto& d : got) {
    EXPECT_EQ(bodyOf(d), bodyOf(got[0])) << "bodies must be byte-identical across retries";
    EXPECT_EQ(d.at("headers").as_object().at("authorization").as_string(),
              std::string("Bearer ") + kStandinToken);
    EXPECT_EQ(d.at("headers").as_object().at("content-type").as_string(), "application/json");
  }
  const std::string body = bodyOf(got[0]);
  // The delivery id differs from run to run, so it is taken out of the body and put into the
  // expected text. All the rest, including the order of the members, is compared literally.
  const std::string id = std::string(base::json::parseFirst(body)->as_object().at("deliveryId").as_string());
  EXPECT_EQ(body, R"({"deliveryId":")" + id +
                      R"(","batchSeq":1,"wrapperVersion":"1.4.2","events":[{"seq":1,"kind":"message_delta",)"
                      R"("payload":{"text":"part 1"},"createdAt":"2026-01-01T00:00:01Z"},{"seq":2,"kind":)"
                      R"("message_delta","payload":{"text":"part 2"},"createdAt":"2026-01-01T00:00:02Z"}],)"
                      R"("tokensConsumed":120,"iterationsConsumed":1,"phase":"generating","generation":3,)"
                      R"("harnessSessionId":"ses_7"})");

  // The next checkpoint is a new delivery.
  waits_.clear();
  // An empty event list is sent as null and not as an empty array. The fresh delivery id shows
  // that the id belongs to one SendCheckpoint call and not to the client.
  ASSERT_TRUE(c.SendCheckpoint(ctx_, 2, {}, 120, 1, {}, "").ok());
  got = deliveries(kCheckpointPath);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(bodyOf(got[3]).find(id), std::string::npos);
  EXPECT_NE(bodyOf(got[3]).find(R"("events":null)"), std::string::npos) << bodyOf(got[3]);
  EXPECT_TRUE(waits_.empty());
}

// Sorts the answers into final and retried ones. A 422, a 409, a 2xx other than 200 and an
// undecodable 200 all end the call after one attempt, while a 5xx or a dropped connection is tried
// again, up to three attempts in all. The last case is dropped, then gets 502, then succeeds:
// three attempts with waits of 1000 and 2000.
TEST_F(CheckpointStandin, CheckpointAnswers) {
  struct Case {
    std::string responses;
    std::string error;  // empty: success
    size_t attempts;
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {R"([{"status":422,"json":{"error":"batchSeq went backwards"}}])",
       "checkpoint rejected (422): batchSeq went backwards",
       1,
       {}},
      {R"([{"status":422,"body":"not json"}])", "checkpoint rejected (422): ", 1, {}},
      {R"([{"status":204}])", "checkpoint endpoint returned 204", 1, {}},
      {R"([{"status":201,"json":{"accepted":true}}])", "checkpoint endpoint returned 201", 1, {}},
      {R"([{"status":409,"json":{"error":"x"}}])", "checkpoint endpoint returned 409", 1, {}},
      {R"([{"status":200,"body":""}])", "decode checkpoint response: EOF", 1, {}},
      {R"([{"status":500,"times":3}])",
       "checkpoint failed after 3 attempts: checkpoint endpoint returned 500",
       3,
       {1000, 2000}},
      {R"([{"drop":true},{"status":502}])", "", 3, {1000, 2000}},
  };
  // One client serves all cases, which also shows that the waits start again at 1000 for each
  // send.
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.responses);
    platform_.reset();
    waits_.clear();
    script(kCheckpointPath, tc.responses);
    auto r = c.SendCheckpoint(ctx_, 1, events(1), 0, 0, {}, "generating");
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), tc.error);
      expectNoToken(r.error().text());
    }
    EXPECT_EQ(deliveries(kCheckpointPath).size(), tc.attempts);
    EXPECT_EQ(waits_, tc.waits);
  }
}

// A 200 that says accepted:false is still a success for the client. It is left to the caller to
// read Accepted and the directives.
TEST_F(CheckpointStandin, NotAcceptedCheckpointStillCountsAndCarriesDirectives) {
  script(kCheckpointPath,
         R"([{"status":200,"json":{"accepted":false,"directives":{"stop":true,"reason":"user"}}}])");
  auto r = client().SendCheckpoint(ctx_, 1, events(1), 0, 0, {}, "idle");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->Accepted);
  EXPECT_TRUE(r->Directives.at("stop").as_bool());
  EXPECT_EQ(r->Directives.at("reason").as_string(), "user");
}

TEST_F(CheckpointStandin, SlowAnswerTimesOutAndIsRetried) {
  // The answer is held back for 1000 ms, longer than the 200 ms the client allows. The attempt
  // that timed out had already reached the platform, so two requests are logged.
  script(kCheckpointPath, R"([{"delayMs":1000,"status":200}])");
  auto r = client("", 200ms).SendCheckpoint(ctx_, 1, events(1), 0, 0, {}, "generating");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000}));
  EXPECT_EQ(deliveries(kCheckpointPath).size(), 2u);
}

// A completion gets five attempts, with waits doubling from 1000 to 8000, where a checkpoint gets
// three. It is also stricter: accepted:false is an error here. The error text quotes the answer's
// body with surrounding white space removed, as in the 400 case.
TEST_F(CheckpointStandin, CompletionAnswers) {
  struct Case {
    std::string responses;
    std::string error;
    size_t attempts;
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {"[]", "", 1, {}},
      {R"([{"status":200,"json":{"accepted":false}}])",
       "completion endpoint did not accept completion",
       1,
       {}},
      {R"([{"status":200,"body":"{"}])", "decode completion response: unexpected EOF", 1, {}},
      {R"([{"status":400,"body":"  run already complete \n"}])",
       "completion endpoint returned 400: run already complete",
       1,
       {}},
      {R"([{"status":422,"json":{"error":"bad"}}])",
       R"(completion endpoint returned 422: {"error":"bad"})",
       1,
       {}},
      {R"([{"status":500,"body":"db down","times":5}])",
       "completion failed after 5 attempts: completion endpoint returned 500: db down",
       5,
       {1000, 2000, 4000, 8000}},
      {R"([{"status":503,"times":4}])", "", 5, {1000, 2000, 4000, 8000}},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.responses);
    platform_.reset();
    waits_.clear();
    script(kCompletePath, tc.responses);
    CompletionRequest req;
    req.TerminalState = "succeeded";
    req.Events = events(3);
    // Computed from the very events that are sent, so hash and list agree.
    req.TranscriptHash = runproxy::checkpoint::TranscriptHash(req.Events);
    req.Generation = 3;
    auto st = c.SendCompletion(ctx_, req);
    if (tc.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), tc.error);
      expectNoToken(st.error().text());
    }
    auto got = deliveries(kCompletePath);
    ASSERT_EQ(got.size(), tc.attempts);
    // The request leaves its delivery id unset, so equal bodies mean that one id was chosen for
    // all attempts.
    for (auto& d : got) EXPECT_EQ(bodyOf(d), bodyOf(got[0]));
    EXPECT_EQ(waits_, tc.waits);
  }
}

TEST_F(CheckpointStandin, EmptyRunCompletionAndTrailingSlashes) {
  // Both slashes have to go, or the joined URL would not match the path that the platform serves.
  auto c = client(platform_.url() + "//");
  EXPECT_EQ(c.completionURL(), platform_.url() + kCompletePath);
  CompletionRequest req;
  req.DeliveryID = "";
  req.TerminalState = "cancelled";
  // The client overwrites this with the version from its configuration, so the body must say
  // 1.4.2.
  req.WrapperVersion = "ignored";
  req.TranscriptHash = runproxy::checkpoint::TranscriptHash({});
  req.Generation = 3;
  ASSERT_TRUE(c.SendCompletion(ctx_, req).ok());
  auto got = deliveries(kCompletePath);
  ASSERT_EQ(got.size(), 1u);
  const std::string body = bodyOf(got[0]);
  // A run without events still sends a full digest, next to a null event list.
  EXPECT_NE(body.find(R"("wrapperVersion":"1.4.2","transcriptHash":)"
                      R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","events":null)"),
            std::string::npos)
      << body;
}

TEST_F(CheckpointStandin, StandinRefusesMalformedBodies) {
  // The stand-in's own checks, so a test above cannot pass on a body the platform refuses.
  base::http::Client http;
  // Goes around the checkpoint client, so that bodies which the client would not build can be sent
  // as they are.
  auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
    base::http::Request r;
    r.method = "POST";
    r.url = platform_.url() + path;
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Authorization", "Bearer " + token);
    r.body = body;
    return *http.send(base::Context::withTimeout(base::Context::background(), 10s), r);
  };
  // The baseline has to be accepted first; only then does each refusal below follow from its
  // single edit.
  const std::string good =
      R"({"deliveryId":"0b6c1f5e-6f0a-4c43-9d4e-2f1f3f0e9a11","batchSeq":1,"wrapperVersion":"dev","events":null,)"
      R"("tokensConsumed":0,"iterationsConsumed":0,"generation":1})";
  EXPECT_EQ(post(kCheckpointPath, good, kStandinToken).status, 200);
  EXPECT_EQ(post(kCheckpointPath, good, "wrong").status, 401);
  struct Case {
    // The first occurrence of from in the good body is replaced by to. The text must occur there,
    // because replace() throws when find() returns npos. The first case turns the version digit of
    // the id from 4 to 1. The last one differs from the accepted harnessSessionId only in the case
    // of its final letter.
    std::string from, to, error;
  };
  const Case cases[] = {
      {"0b6c1f5e-6f0a-4c43", "0b6c1f5e-6f0a-1c43", "deliveryId must be a version-4 UUID"},
      {R"("batchSeq":1)", R"("batchSeq":0)", "batchSeq is out of range"},
      {R"("events":null)", R"("events":[{"seq":1,"kind":"k","payload":null}])",
       "events: createdAt is required"},
      {R"(,"generation":1)", "", "generation is required"},
      {R"("generation":1)", R"("generation":1,"phase":"thinking")", "phase has an unknown value"},
      {R"("generation":1)", R"("generation":1,"harnessSessionID":"x")", "unknown member harnessSessionID"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    std::string body = good;
    body.replace(body.find(tc.from), tc.from.size(), tc.to);
    auto r = post(kCheckpointPath, body, kStandinToken);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"error":")" + tc.error + R"("})");
  }
}

TEST_F(CheckpointStandin, CancelledContextEndsAWaitAtOnce) {
  script(kCheckpointPath, R"([{"status":503,"times":3}])");
  auto ctx = base::Context::withCancel(base::Context::background());
  runproxy::checkpoint::ClientOptions options;
  // Cancels during the first wait and reports that the wait was cut short. Although three refusals
  // are scripted, only one request may arrive, and the error is the context's own and not the one
  // about used-up attempts.
  options.sleep = [&ctx](const base::Context& c, std::chrono::milliseconds) {
    ctx.cancel();
    return !c.done();
  };
  // Built directly, since client() would install the hook that merely records.
  CheckpointClient c(config(platform_.url()), options);
  auto r = c.SendCheckpoint(ctx, 1, {}, 0, 0, {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(deliveries(kCheckpointPath).size(), 1u);
}

TEST_F(CheckpointStandin, TransportFailuresNeverShowTheToken) {
  // Nothing listens there; the token must not appear in the transport errors either.
  auto c = client("http://127.0.0.1:" + std::to_string(freePort()) + "/");
  auto r = c.SendCheckpoint(ctx_, 1, {}, 0, 0, {}, "");
  ASSERT_FALSE(r.ok());
  // Only the start of the text is compared, as rfind with position 0 matches a prefix; the rest
  // depends on the chosen port and the system's wording.
  EXPECT_EQ(r.error().text().rfind("checkpoint failed after 3 attempts: Post ", 0), 0u) << r.error().text();
  expectNoToken(r.error().text());
  // A default request will do, because no one receives it.
  auto st = c.SendCompletion(ctx_, CompletionRequest{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("completion failed after 5 attempts: Post ", 0), 0u) << st.error().text();
  expectNoToken(st.error().text());
  // This port is above 65535, so the request cannot even be built. The error names that step and
  // mentions no attempts.
  auto bad = client("http://127.0.0.1:99999").SendCheckpoint(ctx_, 1, {}, 0, 0, {}, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("build request: ", 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace travik::testing
