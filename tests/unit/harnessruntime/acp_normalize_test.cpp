// Normalize of the ACP adapter: the agent's lines in, normalised events out, with the
// turn and token bookkeeping across them. Kinds and the payload members the run reads
// are checked; payloads are compact JSON in the program's canonical form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "harnessruntime/acp/adapter.h"

namespace travik::harnessruntime::acp {
namespace {

std::string update(const std::string& body, const std::string& session = "s1") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + session +
         R"(","update":)" + body + "}}";
}

std::string promptEnd(int turn, const std::string& result, bool aborted = false) {
  return R"({"turn":)" + std::to_string(turn) + R"(,"aborted":)" + (aborted ? "true" : "false") +
         R"(,"result":)" + result + "}";
}

class AcpNormalizeTest : public ::testing::Test {
 protected:
  AcpNormalizeTest() : adapter_(*findAgent("acp")) {}

  // Each event as "kind" plus the named payload members "k=v" (JSON values).
  std::vector<std::string> run(std::string_view type, const std::string& data,
                               const std::vector<std::string>& members = {}) {
    auto events = adapter_.Normalize(RawEvent{std::string(type), data});
    EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().text());
    std::vector<std::string> out;
    if (!events.ok()) return out;
    for (const NormalizedEvent& e : *events) {
      std::string line = e.Kind;
      for (const std::string& m : members) {
        const boost::json::value* v = e.Payload ? e.Payload->if_contains(m) : nullptr;
        if (v != nullptr) line += " " + m + "=" + base::json::encode(*v).value();
      }
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> updates(const std::string& body, const std::vector<std::string>& members = {}) {
    return run(kUpdateEvent, update(body), members);
  }

  Adapter adapter_;
};

TEST_F(AcpNormalizeTest, ChunksBecomeDeltasOfOnePartUntilSomethingElseComes) {
  const std::vector<std::string> m = {"delta", "role", "messageID"};
  EXPECT_EQ(updates(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})", m),
            std::vector<std::string>{R"(message_delta delta="hm" role="assistant" messageID="acp-msg-1")"});
  auto part = [&](const std::string& body) {
    auto events = adapter_.Normalize(RawEvent{std::string(kUpdateEvent), update(body)});
    const auto& p = events->at(0).Payload->at("part").as_object();
    return std::string(p.at("type").as_string()) + " " + std::string(p.at("id").as_string());
  };
  const std::string text =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi "}})";
  EXPECT_EQ(part(text), "text acp-msg-1-part-2");
  EXPECT_EQ(part(text), "text acp-msg-1-part-2");
  updates(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x"})");
  EXPECT_EQ(part(text), "text acp-msg-1-part-3") << "text after a tool is a new part";
  // The turn's final text is the last text part's, whole.
  auto end = run(kPromptEndEvent, promptEnd(1, R"({"stopReason":"end_turn"})"), {"text", "stopReason"});
  EXPECT_EQ(end, std::vector<std::string>{R"(session_complete text="Hi " stopReason="end_turn")"});
}

TEST_F(AcpNormalizeTest, ToolCallsAndTheirEnds) {
  const std::vector<std::string> m = {"callID", "name", "tool", "input", "output", "isError"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"pending call",
       R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"List","kind":"execute","status":"pending","rawInput":{"c":"ls"}})",
       {R"(tool_call callID="a" name="List" tool="execute" input={"c":"ls"})"}},
      {"in progress", R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress"})", {}},
      {"completed",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed","rawOutput":"x"})",
       {R"(tool_result callID="a" name="List" tool="execute" input={"c":"ls"} output="x")"}},
      {"completed twice",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed"})",
       {}},
      {"done at once",
       R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"Read","kind":"read","status":"completed"})",
       {R"(tool_call callID="b" name="Read" tool="read")",
        R"(tool_result callID="b" name="Read" tool="read")"}},
      {"failed",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"failed","content":[]})",
       {R"(tool_result callID="c" name="" tool="" output=[] isError=true)"}},
      // The input given by an update after the call (Qwen Code's way) is the result's.
      {"call before its input",
       R"({"sessionUpdate":"tool_call","toolCallId":"d","title":"Shell","kind":"execute","status":"pending","rawInput":{}})",
       {R"(tool_call callID="d" name="Shell" tool="execute" input={})"}},
      {"input in an update",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"d","status":"in_progress","rawInput":{"c":"make"}})",
       {}},
      {"completed after it",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"d","status":"completed","rawOutput":"y"})",
       {R"(tool_result callID="d" name="Shell" tool="execute" input={"c":"make"} output="y")"}},
  };
  for (const Case& k : cases) EXPECT_EQ(updates(k.body, m), k.want) << k.name;
}

TEST_F(AcpNormalizeTest, PlansModesAndWhatIsNotTheRuns) {
  EXPECT_EQ(updates(R"({"sessionUpdate":"plan","entries":[{"content":"a"}]})", {"entries"}),
            std::vector<std::string>{R"(plan entries=[{"content":"a"}])"});
  EXPECT_EQ(updates(R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", {"currentModeId"}),
            std::vector<std::string>{R"(mode_change currentModeId="ask")"});
  EXPECT_TRUE(
      updates(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}})").empty());
  EXPECT_TRUE(updates(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})").empty());
  EXPECT_TRUE(run(kUpdateEvent, R"({"jsonrpc":"2.0","method":"session/update"})").empty());
  EXPECT_FALSE(adapter_.Normalize(RawEvent{std::string(kUpdateEvent), "{"}).ok());
}

TEST_F(AcpNormalizeTest, PermissionRequestIsAQuestionWithTheOptionsAsChoices) {
  auto events = adapter_.Normalize(RawEvent{std::string(kPermissionEvent), R"({"jsonrpc":"2.0","id":7,
      "method":"session/request_permission","params":{"sessionId":"s1",
      "toolCall":{"toolCallId":"t9","title":"Delete build?"},
      "options":[{"optionId":"ok","name":"Allow once","kind":"allow_once"},{"optionId":"no","name":"Reject"},{}]}})"});
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  const auto& p = *events->at(0).Payload;
  EXPECT_EQ(events->at(0).Kind, "agent_question");
  EXPECT_EQ(p.at("requestType").as_string(), "question");
  EXPECT_EQ(p.at("questionId").as_string(), "acp-permission-7");
  EXPECT_EQ(p.at("tool").at("callID").as_string(), "t9");
  EXPECT_EQ(
      base::json::encode(p.at("questions")).value(),
      R"([{"header":"Permission","multiple":false,"options":[{"description":"allow_once","label":"Allow once"},)"
      R"({"label":"Reject"}],"question":"Delete build?"}])");
}

TEST_F(AcpNormalizeTest, StopReasons) {
  const std::vector<std::string> m = {"error", "reason"};
  struct Case {
    std::string result;
    bool aborted;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"stopReason":"end_turn"})", false, {"session_complete"}},
      {R"({"stopReason":"cancelled"})", true, {}},
      {R"({"stopReason":"cancelled"})",
       false,
       {R"(session_error error="harness.cancelled" reason="cancelled")"}},
      {R"({"stopReason":"refusal"})",
       false,
       {R"(session_error error="harness.stop_reason" reason="refusal")"}},
      {R"({"stopReason":"max_tokens"})",
       false,
       {R"(session_error error="harness.stop_reason" reason="max_tokens")"}},
      {R"({"stopReason":"max_turn_requests"})",
       false,
       {R"(session_error error="harness.stop_reason" reason="max_turn_requests")"}},
      {R"({})", false, {R"(session_error error="harness.prompt_failed")"}},
  };
  int turn = 0;
  for (const Case& k : cases) {
    ++turn;
    updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
    EXPECT_EQ(run(kPromptEndEvent, promptEnd(turn, k.result, k.aborted), m), k.want) << k.result;
  }
  // An error answer to the prompt is the turn's failure.
  EXPECT_EQ(
      run(kPromptEndEvent, R"({"turn":99,"aborted":false,"error":{"message":"boom","code":-32603}})", m),
      std::vector<std::string>{R"(session_error error="harness.prompt_failed")"});
}

TEST_F(AcpNormalizeTest, TurnsFollowThePromptsAnswers) {
  updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"one"}})");
  EXPECT_EQ(adapter_.TurnView().current, 1u);
  EXPECT_EQ(run(kPromptEndEvent, promptEnd(1, R"({"stopReason":"end_turn"})")).size(), 1u);
  EXPECT_TRUE(adapter_.TurnView().ended);
  // A second answer for the turn that is over, or for an earlier one, ends nothing.
  EXPECT_TRUE(run(kPromptEndEvent, promptEnd(1, R"({"stopReason":"end_turn"})")).empty());
  auto next = updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"two"}})",
                      {"messageID"});
  EXPECT_EQ(next, std::vector<std::string>{R"(message_delta messageID="acp-msg-2")"});
  EXPECT_FALSE(adapter_.TurnView().ended);
  EXPECT_TRUE(run(kPromptEndEvent, promptEnd(1, R"({"stopReason":"cancelled"})", true)).empty());
  // A turn whose end never came runs into the next answer's.
  auto end = run(kPromptEndEvent, promptEnd(3, R"({"stopReason":"end_turn"})"), {"text", "messageID"});
  EXPECT_EQ(end, std::vector<std::string>{R"(session_complete text="two" messageID="acp-msg-2")"});
  EXPECT_EQ(adapter_.TurnView().current, 3u);
}

TEST_F(AcpNormalizeTest, EachTokenCountsOnce) {
  EXPECT_EQ(adapter_.TokenUsageGap().empty(), false) << "no usage yet";
  const std::vector<std::string> m = {"tokensConsumed"};
  EXPECT_EQ(updates(R"({"sessionUpdate":"token_usage","inputTokens":10,"outputTokens":5})", m),
            std::vector<std::string>{"message_delta tokensConsumed=15"});
  EXPECT_TRUE(adapter_.TokenUsageGap().empty()) << "usage came";
  EXPECT_EQ(updates(R"({"sessionUpdate":"token_usage","inputTokens":-3,"thoughtTokens":2.9})", m),
            std::vector<std::string>{"message_delta tokensConsumed=2"});
  EXPECT_TRUE(updates(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})", m).empty())
      << "context size is no consumption";
  // The prompt's total is the turn's: only what the per-call reports did not cover.
  EXPECT_EQ(run(kPromptEndEvent,
                promptEnd(1, R"({"stopReason":"end_turn","usage":{"inputTokens":20,"outputTokens":7}})"),
                {"tokensConsumed", "tokens"}),
            (std::vector<std::string>{"message_delta tokensConsumed=10",
                                      R"(session_complete tokens={"input":20,"output":7,"reasoning":0})"}));
  updates(R"({"sessionUpdate":"token_usage","totalTokens":40})", m);
  EXPECT_EQ(run(kPromptEndEvent, promptEnd(2, R"({"stopReason":"end_turn","usage":{"totalTokens":30}})"), m),
            std::vector<std::string>{"session_complete"})
      << "a smaller total after 40 reported adds nothing";
}

// Usage in a chunk's _meta (Qwen Code's per-request report) counts like a token_usage
// update; the prompt's answer without usage adds nothing to it.
TEST_F(AcpNormalizeTest, UsageInAChunksMetaCounts) {
  EXPECT_FALSE(adapter_.TokenUsageGap().empty()) << "no usage yet";
  const std::vector<std::string> m = {"delta", "tokensConsumed"};
  EXPECT_EQ(updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},
                        "_meta":{"usage":{"inputTokens":100,"outputTokens":20,"totalTokens":120},"durationMs":9}})",
                    m),
            (std::vector<std::string>{R"(message_delta delta="")", "message_delta tokensConsumed=120"}));
  EXPECT_TRUE(adapter_.TokenUsageGap().empty());
  EXPECT_EQ(updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"},
                        "_meta":{"usage":{"inputTokens":30,"outputTokens":5}}})",
                    m),
            (std::vector<std::string>{R"(message_delta delta="ok")", "message_delta tokensConsumed=35"}));
  EXPECT_EQ(updates(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"!"},
                        "_meta":{"durationMs":3}})",
                    m),
            std::vector<std::string>{R"(message_delta delta="!")"});
  EXPECT_EQ(run(kPromptEndEvent, promptEnd(1, R"({"stopReason":"end_turn"})"), {"text"}),
            std::vector<std::string>{R"(session_complete text="ok!")"});
}

}  // namespace
}  // namespace travik::harnessruntime::acp
