// Whole runs of the built `travik run-proxy` driving the real Qwen Code (`qwen --acp`,
// installed by tests/harnesses/install, on the Node.js 22 that scripts/install-deps
// provides) through the ACP adapter, on the fake model, each in a loopback-only network
// namespace; the completion the stand-in platform receives is checked.
//
// Qwen Code takes the OpenAI-compatible model from OPENAI_API_KEY, OPENAI_BASE_URL and
// OPENAI_MODEL (all three select its "openai" auth type, no login), and the rest from
// $HOME/.qwen/settings.json, which each run writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "real_harness.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

// How long Qwen Code may take for a step (it starts in about 4 s).
constexpr auto kWait = 60s;
// Each rule of the fake model reports 100 + 20 tokens for a request it answers.
constexpr int64_t kTokensPerRequest = 120;

std::string str(const object& o, std::string_view key) {
  const boost::json::value* v = base::json::member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

std::vector<object> eventsOf(const object& completion, const std::string& kind) {
  std::vector<object> out;
  if (!completion.contains("events") || !completion.at("events").is_array()) return out;
  for (auto& e : completion.at("events").as_array()) {
    if (str(e.as_object(), "kind") == kind) out.push_back(e.as_object().at("payload").as_object());
  }
  return out;
}

std::string describeErrors(const object& completion) {
  std::string out;
  for (auto& p : eventsOf(completion, "session_error")) out += "session_error: " + str(p, "message") + "\n";
  for (auto& p : eventsOf(completion, "harness_crashed"))
    out += "harness_crashed: " + str(p, "message") + "\n";
  return out;
}

// The last status recorded for each command.
std::map<std::string, std::string> commandStates(const object& completion) {
  std::map<std::string, std::string> out;
  for (auto& p : eventsOf(completion, "command_state")) out[str(p, "commandId")] = str(p, "status");
  return out;
}

// One run of the run proxy on Qwen Code: its own home, project, fake model and stand-in
// platform. Made inside the namespace.
class QwenRun {
 public:
  explicit QwenRun(RealHarness harness) : harness_(std::move(harness)) {
    auto dir = base::TempDir::create("travik-real-qwen-");
    EXPECT_TRUE(dir.ok());
    if (dir.ok()) dir_ = std::move(*dir);
    fs::create_directories(home() + "/.qwen");
    fs::create_directories(project());
  }
  ~QwenRun() {
    if (proxy_) (void)proxy_->signal(SIGKILL);
    if (proxy_) (void)waitExit(proxy_, 10s);
  }

  FakeModelServer& model() { return model_; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string project() const { return dir_.path() + "/project"; }
  std::string errPath() const { return dir_.path() + "/proxy.err"; }
  std::string stderrText() const {
    auto text = base::readFile(errPath());
    std::string out = text.ok() ? *text : "";
    auto log = base::readFile(home() + "/.travik/logs/harness.log");
    if (log.ok())
      out += "\n--- harness.log (end) ---\n" + log->substr(log->size() > 6000 ? log->size() - 6000 : 0);
    return out;
  }

  // The run's environment; `approvalMode` is Qwen Code's: "yolo" runs every tool,
  // "default" asks before a shell command.
  Env env(const std::string& prompt, bool interactive, const std::string& approvalMode) {
    // Off: the background memory extraction and the follow-up suggestion, which ask the
    // model (with tools, so that the script's rules would answer them too) after a turn;
    // updates and usage statistics, which would go out to the network.
    const object settings{
        {"tools", object{{"approvalMode", approvalMode}}},
        {"memory", object{{"enableManagedAutoMemory", false}, {"enableManagedAutoDream", false}}},
        {"ui", object{{"enableFollowupSuggestions", false}}},
        {"general", object{{"enableAutoUpdate", false}}},
        {"privacy", object{{"usageStatisticsEnabled", false}}}};
    EXPECT_TRUE(base::writeFileAtomic(home() + "/.qwen/settings.json", *base::json::encode(settings)).ok());
    Env e;
    e.set("HOME", home())
        .set("PATH", harness_.nodeDir + ":" + std::string(std::getenv("PATH")))
        .set("TRAVIK_API_URL", platform_.url())
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TRAVIK_RUN_ID", "run:7")
        .set("TRAVIK_HARNESS_ID", "qwen")
        .set("TRAVIK_QWEN_BIN", harness_.bin)
        .set("TRAVIK_PROMPT", prompt)
        .set("TRAVIK_PROJECT_PATH", project())
        .set("TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:0")
        .set("TRAVIK_FRONTEND_URL", "http://app.travik.test")
        .set("TRAVIK_WRAPPER_GENERATION", "2")
        .set("TRAVIK_BIN", TRAVIK_BINARY)
        .set("OPENAI_API_KEY", "fake-key")
        .set("OPENAI_BASE_URL", model_.url() + "/v1")
        .set("OPENAI_MODEL", "fake-model");
    if (interactive) e.set("TRAVIK_INTERACTIVE", "true");
    return e;
  }

  void start(const Env& env) {
    proxyURL_.clear();
    proxy_ = startRunProxy(env, project(), errPath());
  }
  int wait() { return waitExit(proxy_, 90s); }
  int command(const std::string& body) {
    if (proxyURL_.empty()) proxyURL_ = runProxyURL(errPath());
    return request("POST", proxyURL_ + "/command", body,
                   {{"Origin", "http://app.travik.test"}, {"Content-Type", "application/json"}})
        .status;
  }
  // The events of every accepted checkpoint so far, in order.
  std::vector<object> checkpointEvents() { return platform_.checkpointEvents("run:7"); }
  bool checkpointed(const std::string& kind) {
    for (auto& e : checkpointEvents())
      if (str(e, "kind") == kind) return true;
    return false;
  }
  // The last completion the platform received.
  object completion() {
    object last = platform_.lastCompletion("run:7");
    EXPECT_FALSE(last.empty()) << "no completion\n" << stderrText();
    return last;
  }
  // The fake model's agent requests whose last user message holds `text`.
  size_t modelAsked(const std::string& text) {
    size_t n = 0;
    for (auto& r : model_.agentRequests()) n += str(r, "lastUser").find(text) != std::string::npos;
    return n;
  }
  // The tokens of the requests the model answered to the end.
  int64_t modelTokens() {
    int64_t total = 0;
    for (auto& r : model_.agentRequests()) total += r.at("completed").as_bool() ? kTokensPerRequest : 0;
    return total;
  }
  std::string modelSummary() {
    std::string out = "--- fake model requests ---\n";
    for (auto& r : model_.agentRequests()) {
      const std::string last = str(r, "lastUser");
      out += "#" + std::to_string(r.at("seq").to_number<int64_t>()) + " rule " +
             std::to_string(r.at("rule").to_number<int64_t>()) + ", last " + str(r, "lastRole") +
             (r.at("completed").as_bool() ? ", answered" : ", cut off") +
             ", last user ends: " + last.substr(last.size() > 80 ? last.size() - 80 : 0) + "\n";
    }
    return out;
  }

 private:
  RealHarness harness_;
  base::TempDir dir_;
  FakeModelServer model_;
  StandinPlatform platform_;
  std::unique_ptr<base::Child> proxy_;
  std::string proxyURL_;
};

#define REQUIRE_QWEN(var)                \
  RealHarness var = realHarness("qwen"); \
  if (!var.missing.empty()) GTEST_SKIP() << var.missing

constexpr const char* kProofScript = R"({"rules":[
  {"match":"Say the word","text":"The word is banana.","chunkBytes":5},
  {"match":"Write the proof","text":"Writing it.","toolCalls":[{"name":"run_shell_command",
    "arguments":{"command":"echo travik-tool-ran > proof.txt","description":"Write proof.txt"}}]},
  {"match":"Write the proof","on":"tool","text":"The proof is written."}]})";

// A non-interactive run ends "succeeded" with the model's text as the final message and
// every model request's tokens counted once; with a tool call Qwen Code runs the shell
// command in the project and the model's answer after it is the final message.
TEST(RealAcpQwenTest, PlainAndToolRuns) {
  REQUIRE_QWEN(harness);
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  QwenRun run(harness);
  run.model().script(kProofScript);
  struct Case {
    std::string prompt, finalText;
    bool tool;
  };
  const Case cases[] = {{"Say the word", "The word is banana.", false},
                        {"Write the proof", "The proof is written.", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const int64_t tokensBefore = run.modelTokens();
    run.start(run.env(c.prompt, false, "yolo"));
    ASSERT_EQ(run.wait(), 0) << run.stderrText();
    object done = run.completion();
    const std::string why = describeErrors(done) + run.modelSummary() + run.stderrText();
    EXPECT_EQ(str(done, "terminalState"), "succeeded") << why;
    EXPECT_EQ(str(done, "finalAssistantMessage"), c.finalText) << why;
    EXPECT_EQ(str(eventsOf(done, "session_identity").at(0), "harnessId"), "qwen");
    // Qwen Code reports each model request's usage: the run counts exactly the model's.
    EXPECT_EQ(done.at("tokensConsumed").to_number<int64_t>(), run.modelTokens() - tokensBefore) << why;
    EXPECT_EQ(run.modelTokens() - tokensBefore, (c.tool ? 2 : 1) * kTokensPerRequest) << run.modelSummary();
    if (c.tool) {
      auto proof = base::readFile(run.project() + "/proof.txt");
      ASSERT_TRUE(proof.ok()) << "the shell tool did not run\n" << why;
      EXPECT_EQ(*proof, "travik-tool-ran\n");
      auto results = eventsOf(done, "tool_result");
      ASSERT_EQ(results.size(), 1u) << why;
      EXPECT_EQ(str(results[0], "status"), "completed");
      // Qwen Code gives the command in an update after the tool_call.
      EXPECT_EQ(results[0].contains("input") ? str(results[0].at("input").as_object(), "command") : "",
                "echo travik-tool-ran > proof.txt");
      EXPECT_EQ(str(results[0], "callID"), str(eventsOf(done, "tool_call").at(0), "callID"));
      EXPECT_EQ(done.at("iterationsConsumed").to_number<int64_t>(), 1);
    }
  }
}

// In Qwen Code's "default" approval mode the shell command waits for a permission: it
// reaches the platform as the run's question, the answer comes through /command, and the
// command runs.
TEST(RealAcpQwenTest, PermissionAnsweredThroughCommand) {
  REQUIRE_QWEN(harness);
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  QwenRun run(harness);
  run.model().script(kProofScript);
  run.start(run.env("Write the proof", true, "default"));
  object question;
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& e : run.checkpointEvents())
          if (str(e, "kind") == "agent_question") question = e.at("payload").as_object();
        return !question.empty();
      },
      kWait))
      << run.stderrText();
  EXPECT_FALSE(base::readFile(run.project() + "/proof.txt").ok()) << "the command ran before the answer";
  // Allow it once: the option whose kind is allow_once.
  std::string allow;
  for (auto& o : question.at("questions").at(0).at("options").as_array())
    if (str(o.as_object(), "description") == "allow_once") allow = str(o.as_object(), "label");
  ASSERT_FALSE(allow.empty()) << *base::json::encode(question);
  EXPECT_EQ(run.command(R"({"commandId":"q1","type":"question_reply","questionId":")" +
                        str(question, "questionId") + R"(","answers":[[")" + allow + R"("]]})"),
            200);
  ASSERT_TRUE(waitFor([&] { return run.checkpointed("turn_complete"); }, kWait)) << run.stderrText();
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << describeErrors(done);
  EXPECT_EQ(str(done, "finalAssistantMessage"), "The proof is written.");
  auto proof = base::readFile(run.project() + "/proof.txt");
  EXPECT_EQ(proof.ok() ? *proof : "", "travik-tool-ran\n") << "the tool ran after the permission";
  EXPECT_EQ(commandStates(done)["q1"], "delivered");
}

// An interrupt while the model streams the first answer cancels that turn; the
// interrupt's prompt is the one completed turn, and ending the run then succeeds.
TEST(RealAcpQwenTest, InterruptThenEnd) {
  REQUIRE_QWEN(harness);
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  QwenRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"first task","text":"Working on the first task, slowly, word by word.","chunkBytes":4,"delayMs":300},
    {"match":"Say the word","text":"The word is banana."}]})");
  run.start(run.env("first task", true, "yolo"));
  ASSERT_TRUE(waitFor([&] { return run.modelAsked("first task") > 0; }, kWait)) << run.stderrText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.command(R"({"commandId":"i1","text":"Say the word","mode":"interrupt"})"), 200);
  ASSERT_TRUE(waitFor([&] { return run.checkpointed("turn_complete"); }, kWait)) << run.stderrText();
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  const std::string why = describeErrors(done) + run.modelSummary();
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << why;
  EXPECT_EQ(str(done, "finalAssistantMessage"), "The word is banana.") << why;
  EXPECT_TRUE(eventsOf(done, "session_error").empty()) << why;
  EXPECT_EQ(commandStates(done)["i1"], "delivered");
  EXPECT_GE(run.modelAsked("Say the word"), 1u) << why;
  EXPECT_EQ(eventsOf(done, "turn_complete").size(), 1u) << why;
}

}  // namespace
}  // namespace travik::testing
