// The run server's pure helpers and its accounting, driven with a harness adapter that
// only records aborts (the network is not involved).
#include "runproxy/server/server.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runproxy/checkpoint/client.h"

namespace travik::runproxy::server {
namespace {

using boost::json::object;

// Answers are joined with a middle dot, and the choices inside one answer with a comma. An answer
// with no choices becomes a dash, so later answers keep their position: {} then {"a"} gives "— ·
// a".
TEST(RunServerHelpers, HumanReplySummary) {
  const struct {
    std::vector<std::vector<std::string>> answers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"Yes"}, {"red", "blue"}}, "Yes \u00b7 red, blue"},
      {{{}, {"a"}}, "\u2014 \u00b7 a"},
      {{{"only"}}, "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanReplySummary(c.answers), c.want);
}

// The cases fix the order in which payload keys are tried: "text" wins over "content", and
// "summary" over "final". A value that is empty or not a string does not end the search, so
// {"text": 5, "output": "o"} yields "o".
TEST(RunServerHelpers, ExtractFinalMessage) {
  const struct {
    object payload;
    std::string want;
  } cases[] = {
      {{{"text", "t"}, {"content", "c"}}, "t"},
      {{{"text", ""}, {"content", "c"}}, "c"},
      {{{"text", 5}, {"output", "o"}}, "o"},
      {{{"summary", "s"}, {"final", "f"}}, "s"},
      {{{"other", "x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFinalMessage(&c.payload), c.want) << c.payload;
  EXPECT_EQ(extractFinalMessage(nullptr), "");
}

// The last message_delta from the assistant with visible text wins, and its text is trimmed. Role
// and text may also sit inside "part". Here the user delta, the blank assistant delta and the
// tool_result are all passed over, which leaves the second event.
TEST(RunServerHelpers, LatestAssistantMessage) {
  auto delta = [](object p) { return NormalizedEvent{1, "message_delta", std::move(p)}; };
  std::vector<NormalizedEvent> events = {
      delta({{"role", "assistant"}, {"text", "  first  "}}),
      delta({{"part", object{{"role", "assistant"}, {"text", " from part\n"}}}}),
      delta({{"role", "user"}, {"text", "mine"}}),
      delta({{"role", "assistant"}, {"text", "   "}}),
      NormalizedEvent{2, "tool_result", object{{"role", "assistant"}, {"text", "not a delta"}}},
  };
  EXPECT_EQ(latestAssistantMessage(events), "from part");
  // With only the first event left, its top-level text is the answer, without the two spaces on
  // each side.
  events.resize(1);
  EXPECT_EQ(latestAssistantMessage(events), "first");
  EXPECT_EQ(latestAssistantMessage({}), "");
}

TEST(RunServerHelpers, BuildTerminalRecord) {
  const object payload{{"reason", ""},      {"tokens", object{{"input", 1}}},
                       {"messageID", "m1"}, {"sessionID", ""},
                       {"snapshot", 7},     {"extra", "dropped"}};
  const object record = buildTerminalRecord(&payload, "session_complete");
  EXPECT_EQ(record, (object{{"rawType", "session_complete"},
                            {"reason", ""},
                            {"tokens", object{{"input", 1}}},
                            {"messageID", "m1"}}));
  EXPECT_EQ(buildTerminalRecord(nullptr, "harness_crashed"), (object{{"rawType", "harness_crashed"}}));
}

TEST(RunServerEventLog, KeepsEveryEventReadableInOrder) {
  EventLog log(64);  // small chunks, so events span several and one outgrows a chunk
  std::vector<NormalizedEvent> in;
  // From i = 22 the text alone is 66 bytes, more than a 64-byte chunk. The value n alternates
  // between fractional and whole doubles (12.5, then 25), so both forms go through encoding and
  // decoding.
  for (int i = 1; i <= 50; ++i) {
    NormalizedEvent e{i, "message_delta",
                      object{{"text", std::string(static_cast<size_t>(i * 3), 'x')}, {"n", 12.5 * i}},
                      base::Timestamp{1767225600 + i, 0, 0}};
    log.append(e);
    in.push_back(e);
  }
  ASSERT_EQ(log.size(), 50u);
  // text() takes a position counted from zero, not a Seq: position 1 holds the event whose Seq is
  // 2.
  EXPECT_EQ(log.text(1), harnessruntime::encodeJSON(in[1]));
  const auto out = log.decodeAll();
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(harnessruntime::encodeJSON(out[i]), harnessruntime::encodeJSON(in[i]));
  // The hash must not depend on whether events came from memory or were decoded from the log.
  EXPECT_EQ(checkpoint::TranscriptHash(out), checkpoint::TranscriptHash(in));
}

// An adapter that does nothing but count aborts.
class QuietAdapter : public harnessruntime::Adapter {
 public:
  // A plain counter without a lock, so Abort has to be called from one thread at a time.
  int aborts = 0;
  base::Status Abort(const base::Context&, const SessionRef&) override {
    aborts++;
    return base::okStatus();
  }
  base::Result<SessionRef> AttachSession(const base::Context&, const std::string&) override {
    return SessionRef{};
  }
  harnessruntime::Capabilities Capabilities() const override { return {}; }
  base::Result<SessionRef> CreateSession(const base::Context&, const std::string&) override {
    return SessionRef{};
  }
  // The sink is dropped, so no event arrives through the adapter; the tests hand events to the
  // server themselves.
  base::Status Subscribe(const base::Context&, const SessionRef&,
                         std::shared_ptr<harnessruntime::EventSink>) override {
    return base::okStatus();
  }
  // The one operation here that reports an error; the others returning a Status or Result succeed.
  base::Result<harnessruntime::SessionArtifact> ExportSession(const base::Context&,
                                                              const SessionRef&) override {
    return base::Error("no export");
  }
  std::string ID() const override { return "quiet"; }
  base::Result<SessionRef> ImportSession(const base::Context&,
                                         const harnessruntime::SessionArtifact&) override {
    return SessionRef{};
  }
  base::Result<std::vector<NormalizedEvent>> Normalize(const harnessruntime::RawEvent&) override {
    return std::vector<NormalizedEvent>{};
  }
  base::Status SendPrompt(const base::Context&, const SessionRef&, const harnessruntime::Prompt&) override {
    return base::okStatus();
  }
  base::Status SendReply(const base::Context&, const SessionRef&, const harnessruntime::Reply&) override {
    return base::okStatus();
  }
  std::string ServerURL() const override { return ""; }
  base::Status Start(const base::Context&, const std::string&) override { return base::okStatus(); }
  base::Status Stop(const base::Context&) override { return base::okStatus(); }
  std::string Version(const base::Context&) override { return "1"; }
};

// GoogleTest builds a new fixture for each test, so the abort count starts at zero every time.
class RunServerAccounting : public ::testing::Test {
 protected:
  command::RunConfig config(int64_t iterationsCap = 0) {
    command::RunConfig c;
    c.APIURL = "http://127.0.0.1:9";
    c.RunID = "r";
    c.IterationsCap = iterationsCap;
    return c;
  }
  // Seq stays 0 because the server numbers events as it records them.
  NormalizedEvent delta(object p) { return NormalizedEvent{0, "message_delta", std::move(p)}; }
  QuietAdapter adapter_;
  base::Context ctx_ = base::Context::background();
  SessionRef ref_;
};

// Deltas add to a running total: 12.9 counts as 12, the negative number and the string add
// nothing, and 108 brings the total to 120.
TEST_F(RunServerAccounting, TokensFromDeltasAndTurnReconciliation) {
  Server s(config(), adapter_);
  const struct {
    object payload;
    int64_t total;
  } deltas[] = {
      {{{"tokensConsumed", 12.9}, {"messageID", "m1"}}, 12},
      {{{"tokensConsumed", -5}, {"messageID", "m1"}}, 12},
      {{{"tokensConsumed", "30"}, {"messageID", "m1"}}, 12},
      {{{"tokensConsumed", 108}, {"messageID", "m1"}}, 120},
  };
  for (const auto& d : deltas) {
    auto r = s.processEvent(ctx_, ref_, delta(d.payload));
    EXPECT_FALSE(r.over);
    EXPECT_EQ(s.tokensConsumed(), d.total) << d.payload;
  }
  // The turn's own count is 100 + 40 + 0 = 140. Message m1 already has 120 from its deltas, so
  // closing it adds only the missing 20.
  const object complete{{"messageID", "m1"},
                        {"tokens", object{{"input", 100}, {"output", 40}, {"reasoning", 0}}}};
  s.reconcileTurnTokens(&complete);
  EXPECT_EQ(s.tokensConsumed(), 140);
  s.reconcileTurnTokens(&complete);
  EXPECT_EQ(s.tokensConsumed(), 140) << "a second close of the same message adds nothing";
  // Without a messageID there are no earlier deltas to set against the count, so all 50 are added:
  // 140 + 50 = 190.
  const object anonymous{{"tokens", object{{"input", 50}}}};
  s.reconcileTurnTokens(&anonymous);
  EXPECT_EQ(s.tokensConsumed(), 190);
}

// With a cap of 3, the third tool result is still recorded before the server adds its own
// session_error, which makes four events.
TEST_F(RunServerAccounting, IterationCapEndsAfterRecordingTheToolResult) {
  Server s(config(3), adapter_);
  for (int i = 1; i <= 3; ++i) {
    auto r = s.processEvent(ctx_, ref_, NormalizedEvent{0, "tool_result", object{}});
    EXPECT_EQ(r.over, i == 3);
    if (r.over) {
      EXPECT_EQ(r.terminalState, "budget_exceeded");
    }
  }
  // Reaching the cap must abort the harness session exactly once.
  EXPECT_EQ(adapter_.aborts, 1);
  const auto events = s.allEventsSnapshot();
  ASSERT_EQ(events.size(), 4u);
  // The server's own closing event takes the next number in the same sequence, so Seq runs from 1
  // to 4 without a gap.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(events[2].Kind, "tool_result");
  EXPECT_EQ(events[3].Kind, "session_error");
  EXPECT_EQ(events[3].Payload->at("reason").as_string(), "iteration_cap_exceeded");
  EXPECT_FALSE(events[3].Payload->contains("message"));
}

// The inputs are awkward for code that assembles or splits the JSON text: an escaped quote, a kind
// and a string that contain what look like field separators, a missing payload, and a NaN. JSON
// has no NaN, so the expected result is taken from a second log rather than from the input.
TEST_F(RunServerAccounting, RecordsEachEventAsItsCompactJSON) {
  Server s(config(), adapter_);
  const base::Timestamp at{1767225600, 0, 0};
  const std::vector<NormalizedEvent> in = {
      {0, "message_delta", object{{"text", "a\"b"}, {"n", 1.5}}, at},
      {0, R"(odd,"payload":kind)", object{{"t", R"(x,"createdAt":"y)"}}, at},
      {0, "no_payload", std::nullopt, at},
      {0, "bad_number", object{{"n", std::nan("")}}, at},
  };
  // The same events through EventLog::append, which writes each one itself.
  EventLog plain;
  for (size_t i = 0; i < in.size(); ++i) {
    s.appendEvent(in[i]);
    // The plain log gets the number the server would assign, i + 1, because otherwise the two
    // encodings would differ in Seq alone.
    NormalizedEvent numbered = in[i];
    numbered.Seq = static_cast<int64_t>(i + 1);
    plain.append(numbered);
  }
  const auto out = s.allEventsSnapshot();
  const auto want = plain.decodeAll();
  ASSERT_EQ(out.size(), in.size());
  ASSERT_EQ(want.size(), in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(harnessruntime::encodeJSON(out[i]), harnessruntime::encodeJSON(want[i])) << i;
  }
  // These compare with the input itself, since the loop above would also pass if both logs altered
  // the event in the same way.
  EXPECT_EQ(out[1].Kind, in[1].Kind);
  EXPECT_EQ(out[1].Payload->at("t").as_string(), R"(x,"createdAt":"y)");
}

// Only the boolean true stops the run; the string "true" does not, even with a reason beside it. A
// stop without a reason returns an optional holding "", which callers must tell apart from
// nullopt.
TEST_F(RunServerAccounting, StopDirectiveOnlyForTrue) {
  Server s(config(), adapter_);
  checkpoint::CheckpointResponse stop;
  stop.Directives = object{{"stop", true}};
  checkpoint::CheckpointResponse notStop;
  notStop.Directives = object{{"stop", "true"}, {"reason", "x"}};
  // The two calls that must not stop come first, so the single event counted below also proves
  // that they recorded nothing.
  EXPECT_EQ(s.handleDirectives(&notStop), std::nullopt);
  EXPECT_EQ(s.handleDirectives(nullptr), std::nullopt);
  EXPECT_EQ(s.handleDirectives(&stop), std::optional<std::string>(""));
  const auto events = s.allEventsSnapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Payload->at("error").as_string(), "harness.budget_exceeded");
  EXPECT_EQ(events[0].Payload->at("reason").as_string(), "");
}

}  // namespace
}  // namespace travik::runproxy::server
