// Whole runs of the built `travik run-proxy` driving the stand-in ACP agent
// (tools/standin_acp_agent) against the stand-in platform: each mapping of the
// protocol onto the run's events, agent selection, the permission round trip through
// /command, a cancel during a tool call, and the protocol faults, each of which must end
// the run on its normal error path with a clear log line instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

std::vector<std::string> kinds(const object& body) {
  std::vector<std::string> out;
  if (!body.contains("events") || !body.at("events").is_array()) return out;
  for (auto& e : body.at("events").as_array()) out.emplace_back(e.as_object().at("kind").as_string());
  return out;
}

// The payloads of the events of one kind, in order.
std::vector<object> payloads(const object& body, const std::string& kind) {
  std::vector<object> out;
  if (!body.contains("events") || !body.at("events").is_array()) return out;
  for (auto& e : body.at("events").as_array()) {
    const object& event = e.as_object();
    if (event.at("kind").as_string() == kind && event.at("payload").is_object())
      out.push_back(event.at("payload").as_object());
  }
  return out;
}

std::string str(const object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

class AcpRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-acp-run-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    fs::create_directories(home());
    fs::create_directories(project());
  }
  void TearDown() override {
    if (proxy_) {
      (void)proxy_->signal(SIGKILL);
      (void)proxy_->wait(base::Context::withTimeout(base::Context::background(), 10s));
    }
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string project() const { return dir_.path() + "/project"; }
  std::string stderrPath() const { return dir_.path() + "/proxy.err"; }
  std::string agentLogPath() const { return dir_.path() + "/agent.log"; }
  std::string read(const std::string& path) const {
    auto text = base::readFile(path);
    return text.ok() ? *text : "";
  }
  std::string stderrText() const { return read(stderrPath()); }
  std::string harnessLog() const { return read(home() + "/.travik/logs/harness.log"); }
  // The messages the agent received, in order.
  std::vector<object> received() const {
    std::vector<object> out;
    std::istringstream lines(read(agentLogPath()));
    for (std::string line; std::getline(lines, line);) {
      auto v = base::json::parseFirst(line);
      if (v.ok() && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }
  std::vector<object> receivedMethod(const std::string& method) const {
    std::vector<object> out;
    for (auto& m : received())
      if (str(m, "method") == method) out.push_back(m);
    return out;
  }

  void scenario(const std::string& json) {
    ASSERT_TRUE(base::writeFileAtomic(dir_.path() + "/scenario.json", json).ok());
    scenarioSet_ = true;
  }

  Env runEnv(bool interactive = false) const {
    Env e;
    e.set("HOME", home())
        .set("TRAVIK_API_URL", platform_.url())
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TRAVIK_RUN_ID", "run:acp")
        .set("TRAVIK_HARNESS_ID", "acp")
        .set("TRAVIK_ACP_AGENT", "[\"" + std::string(TRAVIK_STANDIN_ACP_AGENT) + "\"]")
        .set("TRAVIK_PROMPT", "Fix the build")
        .set("TRAVIK_PROJECT_PATH", project())
        .set("TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:0")
        .set("TRAVIK_FRONTEND_URL", "http://app.travik.test")
        .set("TRAVIK_RUNPROXY_TIME_SCALE", "0.01")
        .set("TRAVIK_STANDIN_ACP_LOG", agentLogPath());
    if (scenarioSet_) e.set("TRAVIK_STANDIN_ACP_SCENARIO", dir_.path() + "/scenario.json");
    if (interactive) e.set("TRAVIK_INTERACTIVE", "true");
    return e;
  }

  void startProxy(const Env& env) { proxy_ = startRunProxy(env, project(), stderrPath()); }
  // The exit status, or -1 for a signal or a run still going after a minute (a hang).
  int waitProxy() { return waitExit(proxy_); }
  int runToEnd(const Env& env) {
    startProxy(env);
    return waitProxy();
  }
  int command(const std::string& body) {
    return request("POST", runProxyURL(stderrPath()) + "/command", body,
                   {{"Origin", "http://app.travik.test"}, {"Content-Type", "application/json"}})
        .status;
  }

  std::vector<object> deliveries(const std::string& kind) {
    std::vector<object> out;
    for (auto& entry : platform_.log()) {
      const auto& e = entry.as_object();
      if (std::string(e.at("path").as_string()) != "/sandbox-self/runs/run:acp/" + kind) continue;
      auto parsed = base::json::parseFirst(std::string(e.at("body").as_string()));
      if (parsed.ok() && parsed->is_object()) out.push_back(parsed->as_object());
    }
    return out;
  }
  object completion() {
    auto all = deliveries("complete");
    EXPECT_FALSE(all.empty()) << stderrText();
    return all.empty() ? object{} : all.back();
  }
  // The events the platform has received in checkpoints so far, of one kind.
  std::vector<object> checkpointed(const std::string& kind) {
    std::vector<object> out;
    for (auto& d : deliveries("checkpoint"))
      for (auto& p : payloads(d, kind)) out.push_back(p);
    return out;
  }

  base::TempDir dir_;
  StandinPlatform platform_;
  std::unique_ptr<base::Child> proxy_;
  bool scenarioSet_ = false;
};

// The default turn: a thought, a plan, a tool call and its result, the reply in two
// chunks, and the prompt's usage.
TEST_F(AcpRunTest, NonInteractiveRunMapsEveryUpdate) {
  Env env = runEnv();
  env.set("TRAVIK_TOKENS_CAP", "100000");
  EXPECT_EQ(runToEnd(env), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(c, "finalAssistantMessage"), "Stand-in reply: Fix the build");
  EXPECT_EQ(kinds(c), (std::vector<std::string>{"session_identity", "message_delta", "plan", "tool_call",
                                                "tool_result", "message_delta", "message_delta",
                                                "message_delta", "session_complete"}));
  auto deltas = payloads(c, "message_delta");
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(str(deltas[0].at("part").as_object(), "type"), "reasoning");
  EXPECT_EQ(str(deltas[0], "delta"), "Reading the request.");
  EXPECT_EQ(str(deltas[1].at("part").as_object(), "type"), "text");
  EXPECT_EQ(str(deltas[1], "role"), "assistant");
  EXPECT_EQ(str(deltas[1].at("part").as_object(), "id"), str(deltas[2].at("part").as_object(), "id"))
      << "the two chunks are one part";
  EXPECT_EQ(deltas[3].at("tokensConsumed").to_number<int64_t>(), 120);
  auto call = payloads(c, "tool_call").at(0);
  EXPECT_EQ(str(call, "callID"), "call_1");
  EXPECT_EQ(str(call, "name"), "List files");
  EXPECT_EQ(str(call, "tool"), "execute");
  EXPECT_EQ(str(call.at("input").as_object(), "command"), "ls");
  auto result = payloads(c, "tool_result").at(0);
  EXPECT_EQ(str(result, "callID"), "call_1");
  EXPECT_EQ(str(result, "output"), "README.md\n");
  EXPECT_EQ(payloads(c, "plan").at(0).at("entries").as_array().size(), 1u);
  auto end = payloads(c, "session_complete").at(0);
  EXPECT_EQ(str(end, "stopReason"), "end_turn");
  EXPECT_EQ(c.at("tokensConsumed").to_number<int64_t>(), 120) << "usage counted once";
  EXPECT_EQ(c.at("iterationsConsumed").to_number<int64_t>(), 1);
  EXPECT_FALSE(c.contains("artifacts")) << "ACP sessions have no export";
  // Before the agent reported usage the budget could not be promised: said in the first
  // log lines and in the identity event.
  auto identity = payloads(c, "session_identity").at(0);
  EXPECT_EQ(str(identity, "harnessId"), "acp");
  EXPECT_FALSE(identity.at("tokenBudgetEnforceable").as_bool());
  EXPECT_NE(stderrText().find("run-proxy: token budget of 100000 is not enforceable: ACP agent acp has not "
                              "reported token usage"),
            std::string::npos);
  // What the agent was told: protocol 1, no file system, no terminal, the project.
  auto init = receivedMethod("initialize").at(0).at("params").as_object();
  EXPECT_EQ(init.at("protocolVersion").to_number<int64_t>(), 1);
  EXPECT_FALSE(init.at("clientCapabilities").at("terminal").as_bool());
  EXPECT_FALSE(init.at("clientCapabilities").at("fs").at("readTextFile").as_bool());
  EXPECT_FALSE(init.at("clientCapabilities").at("fs").at("writeTextFile").as_bool());
  EXPECT_EQ(str(receivedMethod("session/new").at(0).at("params").as_object(), "cwd"), project());
  auto prompt = receivedMethod("session/prompt").at(0).at("params").as_object();
  EXPECT_EQ(str(prompt.at("prompt").as_array().at(0).as_object(), "text"), "Fix the build");
  EXPECT_NE(harnessLog().find("standin-acp-agent: received"), std::string::npos)
      << "stderr goes to harness.log";
  EXPECT_EQ(fs::status(home() + "/.travik/logs/harness.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Mode changes, another session's chunk (dropped), per-call usage before the prompt's
// total (each token once), and a request of the agent's own that travik does not offer.
TEST_F(AcpRunTest, ModesUsageAndUnofferedRequests) {
  scenario(R"({"turns":[{"steps":[
      {"mode":"architect"},
      {"text":"not ours","session":"sess_other"},
      {"usage":{"inputTokens":40,"outputTokens":10}},
      {"request":{"method":"fs/read_text_file","params":{"path":"/etc/hostname"}}},
      {"usage":{"inputTokens":30,"outputTokens":5}}],
    "usage":{"inputTokens":70,"outputTokens":15,"thoughtTokens":5}}]})");
  EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(payloads(c, "mode_change").at(0), "currentModeId"), "architect");
  std::vector<int64_t> credited;
  std::string texts;
  for (auto& d : payloads(c, "message_delta")) {
    if (d.contains("tokensConsumed")) credited.push_back(d.at("tokensConsumed").to_number<int64_t>());
    texts += str(d, "delta");
  }
  EXPECT_EQ(credited, (std::vector<int64_t>{50, 35, 5}));
  EXPECT_EQ(c.at("tokensConsumed").to_number<int64_t>(), 90);
  EXPECT_EQ(texts.find("not ours"), std::string::npos);
  // The agent's fs request got "method not found", and the agent said so.
  EXPECT_NE(texts.find(R"("code":-32601)"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Method not found"), std::string::npos) << texts;
}

// An agent that reports each model request's usage only in a message chunk's _meta and
// gives a tool's input in an update after the tool_call (as Qwen Code does): every
// request's tokens are counted, once, and the tool's result carries the input.
TEST_F(AcpRunTest, UsageInChunkMetaAndInputInAnUpdate) {
  scenario(R"({"turns":[{"steps":[
      {"tool":{"id":"call_1","title":"Shell","kind":"execute","input":{}}},
      {"chunkUsage":{"inputTokens":100,"outputTokens":20,"totalTokens":120}},
      {"toolUpdate":{"id":"call_1","status":"in_progress","input":{"command":"make test"}}},
      {"toolUpdate":{"id":"call_1","status":"completed","output":"ok"}},
      {"text":"Tests pass."},
      {"chunkUsage":{"inputTokens":130,"outputTokens":10,"totalTokens":140}}]}]})");
  EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(c, "finalAssistantMessage"), "Tests pass.");
  EXPECT_EQ(c.at("tokensConsumed").to_number<int64_t>(), 260);
  auto result = payloads(c, "tool_result").at(0);
  EXPECT_EQ(str(result.at("input").as_object(), "command"), "make test");
  EXPECT_EQ(str(result, "output"), "ok");
  EXPECT_EQ(stderrText().find("has not reported token usage"), std::string::npos) << stderrText();
}

// Named agents: their executable from TRAVIK_<NAME>_BIN and their own arguments; one
// that is not installed fails the start with what to do.
TEST_F(AcpRunTest, NamedAgentsStartTheirExecutable) {
  struct Case {
    const char* id;
    const char* variable;
    const char* arguments;
  } cases[] = {{"qwen", "TRAVIK_QWEN_BIN", " --acp"},
               {"gemini", "TRAVIK_GEMINI_BIN", " --acp"},
               {"opencode-acp", "TRAVIK_OPENCODE_ACP_BIN", " acp"},
               {"kilo-acp", "TRAVIK_KILO_ACP_BIN", " acp"},
               {"claude", "TRAVIK_CLAUDE_BIN", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    fs::remove(home() + "/.travik/logs/harness.log");
    platform_.reset();
    Env env = runEnv();
    env.set("TRAVIK_HARNESS_ID", k.id).set(k.variable, TRAVIK_STANDIN_ACP_AGENT);
    EXPECT_EQ(runToEnd(env), 0) << stderrText();
    EXPECT_EQ(str(completion(), "terminalState"), "succeeded");
    EXPECT_NE(harnessLog().find(std::string("started with arguments:") + k.arguments + "\n"),
              std::string::npos)
        << harnessLog();
  }
  platform_.reset();
  Env env = runEnv();
  env.set("TRAVIK_HARNESS_ID", "codex").set("PATH", "/nonexistent");
  EXPECT_EQ(runToEnd(env), 1);
  EXPECT_NE(
      stderrText().find("run-proxy: stage=start failed: acp agent codex: executable \"codex-acp\" not found "
                        "(set TRAVIK_CODEX_BIN or run `travik harness install codex`)"),
      std::string::npos)
      << stderrText();
  EXPECT_EQ(str(completion(), "terminalState"), "harness_crashed");
}

TEST_F(AcpRunTest, AgentArgvMustBeAJsonArrayOfStrings) {
  for (const char* bad : {"", "not json", R"({"a":1})", "[]", R"(["ok", 3])"}) {
    SCOPED_TRACE(bad);
    platform_.reset();
    Env env = runEnv();
    env.set("TRAVIK_ACP_AGENT", bad);
    EXPECT_EQ(runToEnd(env), 1);
    EXPECT_NE(stderrText().find("TRAVIK_ACP_AGENT must be a JSON array of strings"), std::string::npos)
        << stderrText();
    EXPECT_EQ(str(completion(), "terminalState"), "harness_crashed");
  }
}

// A permission request is the run's question; the reply through /command is the
// JSON-RPC answer, and the agent goes on with the option chosen.
TEST_F(AcpRunTest, PermissionRoundTripThroughCommand) {
  scenario(R"({"turns":[{"steps":[
      {"tool":{"id":"call_7","title":"rm -rf build","kind":"delete"}},
      {"permission":{"toolCallId":"call_7","title":"Delete the build folder?"}},
      {"toolUpdate":{"id":"call_7","status":"completed","output":"deleted"}}]}]})");
  startProxy(runEnv(true));
  ASSERT_TRUE(waitFor([&] { return !checkpointed("agent_question").empty(); })) << stderrText();
  object question = checkpointed("agent_question").at(0);
  EXPECT_EQ(str(question, "requestType"), "question");
  EXPECT_EQ(str(question.at("tool").as_object(), "callID"), "call_7");
  auto& asked = question.at("questions").as_array().at(0).as_object();
  EXPECT_EQ(str(asked, "question"), "Delete the build folder?");
  ASSERT_EQ(asked.at("options").as_array().size(), 2u);
  EXPECT_EQ(str(asked.at("options").as_array().at(1).as_object(), "label"), "Reject");
  const std::string questionID = str(question, "questionId");
  EXPECT_EQ(command(R"({"commandId":"r1","type":"question_reply","questionId":")" + questionID +
                    R"(","answers":[["Reject"]]})"),
            200);
  ASSERT_TRUE(waitFor([&] { return !checkpointed("turn_complete").empty(); })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"e1","mode":"end"})"), 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(c, "finalAssistantMessage"), "permission: reject");
  EXPECT_EQ(payloads(c, "human_reply").size(), 1u);
  // The agent got the chosen option as the answer to its request.
  bool answered = false;
  for (auto& m : received()) {
    if (m.contains("result") && m.at("result").is_object() &&
        m.at("result").as_object().contains("outcome")) {
      auto& outcome = m.at("result").at("outcome").as_object();
      answered = str(outcome, "outcome") == "selected" && str(outcome, "optionId") == "reject";
    }
  }
  EXPECT_TRUE(answered);
}

// Without a user to ask, a permission request ends the run as an unanswerable question.
TEST_F(AcpRunTest, PermissionInNonInteractiveRunFails) {
  scenario(
      R"({"turns":[{"steps":[{"text":"I need to run a command."},{"permission":{"title":"Run make?"}}]}]})");
  EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "failed");
  auto errors = payloads(c, "session_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(str(errors[0], "error"), "harness.question_unsupported");
  EXPECT_EQ(str(c, "finalAssistantMessage"), "I need to run a command.");
}

// An interrupt while a tool runs: session/cancel, the turn's answer "cancelled" is the
// interrupt path (no error), and the interrupt's text is the next prompt.
TEST_F(AcpRunTest, InterruptDuringAToolCall) {
  scenario(R"({"turns":[
      {"match":"say hi","steps":[{"text":"hi"}]},
      {"steps":[{"tool":{"id":"call_1","title":"make","kind":"execute"}},{"delayMs":60000},
                {"toolUpdate":{"id":"call_1","status":"completed"}}]}]})");
  startProxy(runEnv(true));
  ASSERT_TRUE(waitFor([&] { return !checkpointed("tool_call").empty(); })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"i1","text":"stop and say hi","mode":"interrupt"})"), 200);
  ASSERT_TRUE(waitFor([&] { return !checkpointed("turn_complete").empty(); })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"e1","mode":"end"})"), 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(c, "finalAssistantMessage"), "hi");
  EXPECT_TRUE(payloads(c, "tool_result").empty()) << "the cancelled tool never completed";
  EXPECT_TRUE(payloads(c, "session_error").empty());
  auto users = payloads(c, "user_message");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[1].at("interrupt").as_bool());
  ASSERT_EQ(receivedMethod("session/cancel").size(), 1u);
  EXPECT_EQ(receivedMethod("session/prompt").size(), 2u);
}

// A stop reason other than end_turn fails the run with that reason.
TEST_F(AcpRunTest, StopReasonsThatEndTheTurnEarly) {
  for (const char* reason : {"refusal", "max_tokens", "max_turn_requests"}) {
    SCOPED_TRACE(reason);
    platform_.reset();
    scenario(std::string(R"({"turns":[{"steps":[{"text":"partial"}],"stopReason":")") + reason + R"("}]})");
    EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
    object c = completion();
    EXPECT_EQ(str(c, "terminalState"), "failed");
    EXPECT_EQ(str(payloads(c, "session_error").at(0), "reason"), reason);
    EXPECT_EQ(str(c.at("lastTerminalRecord").as_object(), "reason"), reason);
  }
}

// attach_existing loads the session (its replayed history is not the run's) when the
// agent offers loadSession, and is unsupported otherwise.
TEST_F(AcpRunTest, AttachLoadsTheSession) {
  Env env = runEnv();
  env.set("TRAVIK_LAUNCH_MODE", "attach_existing").set("TRAVIK_HARNESS_SESSION_ID", "sess_9");
  EXPECT_EQ(runToEnd(env), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "succeeded");
  EXPECT_EQ(str(payloads(c, "session_identity").at(0), "harnessSessionId"), "sess_9");
  for (auto& d : payloads(c, "message_delta")) EXPECT_NE(str(d, "delta"), "an earlier answer");
  EXPECT_EQ(str(receivedMethod("session/load").at(0).at("params").as_object(), "sessionId"), "sess_9");

  platform_.reset();
  scenario(R"({"loadSession":false})");
  EXPECT_EQ(
      runToEnd(
          runEnv().set("TRAVIK_LAUNCH_MODE", "attach_existing").set("TRAVIK_HARNESS_SESSION_ID", "sess_9")),
      1);
  EXPECT_NE(
      stderrText().find("stage=create_session failed: acp session attach: harness operation unsupported"),
      std::string::npos)
      << stderrText();
}

// Budgets count the agent's tool results and usage like any harness's: the cap stops
// the turn with session/cancel.
TEST_F(AcpRunTest, TokenCapCancelsTheTurn) {
  scenario(R"({"turns":[{"steps":[
      {"usage":{"inputTokens":400,"outputTokens":100}},
      {"tool":{"id":"c1","title":"t","kind":"read","status":"completed"}},
      {"delayMs":60000}]}]})");
  Env env = runEnv();
  env.set("TRAVIK_TOKENS_CAP", "300");
  EXPECT_EQ(runToEnd(env), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(str(c, "terminalState"), "budget_exceeded");
  EXPECT_EQ(str(payloads(c, "session_error").at(0), "reason"), "token_cap_exceeded");
  EXPECT_TRUE(waitFor([&] { return receivedMethod("session/cancel").size() == 1; }));
}

// A misbehaving agent ends the run on the harness-crashed path with a clear log line,
// never a hang.
TEST_F(AcpRunTest, ProtocolFaultsEndTheRunClearly) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* logged;
  } cases[] = {
      {"line over 4 MiB", R"({"turns":[{"steps":[{"text":"a"},{"longLine":4300000}]}]})",
       "read agent output: line longer than the limit of 4194304 bytes"},
      {"invalid JSON", R"({"turns":[{"steps":[{"raw":"{\"jsonrpc\":\"2.0\",\"method\":"}]}]})",
       "agent wrote a line that is not JSON (unexpected end of JSON input)"},
      {"not JSON-RPC", R"({"turns":[{"steps":[{"raw":"{\"hello\":1}"}]}]})",
       "agent wrote a line that is not JSON-RPC 2.0: \"{\\\"hello\\\":1}\""},
      {"a banner on stdout", R"({"startup":[{"raw":"Welcome to the agent!"}]})",
       "agent wrote a line that is not JSON (invalid character 'W' looking for beginning of value)"},
      {"exit mid-turn", R"({"turns":[{"steps":[{"text":"working"},{"exit":3}]}]})",
       "acp agent acp: agent closed its output (agent exited: exit status 3)"},
      {"no answer to initialize", R"({"initialize":"never"})",
       "run-proxy: stage=start failed: acp agent acp did not answer initialize within 1s"},
      {"wrong protocol version", R"({"protocolVersion":2})",
       "run-proxy: stage=start failed: acp agent acp speaks protocol version 2; travik speaks 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    platform_.reset();
    scenario(k.scenario);
    Env env = runEnv();
    env.set("TRAVIK_ACP_INITIALIZE_TIMEOUT", "1");
    EXPECT_EQ(runToEnd(env), 1) << stderrText();
    EXPECT_NE(stderrText().find(k.logged), std::string::npos) << stderrText();
    object c = completion();
    EXPECT_EQ(str(c, "terminalState"), "harness_crashed");
    EXPECT_EQ(payloads(c, "harness_crashed").size(), 1u);
  }
}

}  // namespace
}  // namespace travik::testing

namespace travik::testing {
namespace {

// The harness commands say what applies to an ACP agent: health is the initialize
// handshake, serve has no server, install is npm's.
TEST(AcpHarnessCommands, HealthServeAndInstall) {
  auto dir = base::TempDir::create("travik-acp-harness-");
  ASSERT_TRUE(dir.ok());
  const std::string home = dir->path() + "/home";
  const std::string bin = dir->path() + "/bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  Env env;
  env.set("HOME", home).set("PATH", bin + ":/usr/bin:/bin");

  auto health =
      runTravik({"harness", "health", "acp"},
                Env(env).set("TRAVIK_ACP_AGENT", "[\"" + std::string(TRAVIK_STANDIN_ACP_AGENT) + "\"]"));
  EXPECT_EQ(health.exitCode, 0) << health.err;
  EXPECT_NE(health.err.find("answered initialize; agent version 0.1.0"), std::string::npos) << health.err;
  auto silent = runTravik({"harness", "health", "gemini"}, Env(env).set("TRAVIK_GEMINI_BIN", "/bin/true"));
  EXPECT_EQ(silent.exitCode, 1);
  EXPECT_NE(silent.err.find("error: gemini agent is not healthy: initialize acp agent gemini:"),
            std::string::npos)
      << silent.err;

  auto serve = runTravik({"harness", "serve", "claude"}, env);
  EXPECT_EQ(serve.exitCode, 1);
  EXPECT_NE(serve.err.find("claude is an ACP agent: run-proxy starts it"), std::string::npos) << serve.err;

  // A stand-in npm that installs an executable where npm's --prefix puts it.
  const std::string npm = bin + "/npm";
  ASSERT_TRUE(
      base::writeFileAtomic(npm,
                            "#!/bin/sh\necho \"$@\" > \"$HOME/npm-args\"\nmkdir -p \"$4/bin\"\n"
                            "printf '#!/bin/sh\\n' > \"$4/bin/codex-acp\"\nchmod +x \"$4/bin/codex-acp\"\n",
                            0755)
          .ok());
  auto install = runTravik({"harness", "install", "codex"}, env);
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(base::readFile(home + "/npm-args").value(),
            "install --global --prefix " + home + "/.local @zed-industries/codex-acp@0.16.0\n");
  EXPECT_NE(install.err.find("travik harness install: codex installed successfully"), std::string::npos);
  auto again = runTravik({"harness", "install", "codex"}, env);
  EXPECT_NE(again.err.find("travik harness install: codex found at " + home + "/.local/bin/codex-acp"),
            std::string::npos)
      << again.err;

  fs::remove(npm);
  auto noNpm = runTravik({"harness", "install", "qwen"}, Env(env).set("PATH", bin));
  EXPECT_EQ(noNpm.exitCode, 1);
  EXPECT_NE(noNpm.err.find("error: npm is not available"), std::string::npos) << noNpm.err;
  auto generic = runTravik({"harness", "install", "acp"}, env);
  EXPECT_EQ(generic.exitCode, 1);
  EXPECT_NE(generic.err.find("nothing to install"), std::string::npos);
}

}  // namespace
}  // namespace travik::testing
