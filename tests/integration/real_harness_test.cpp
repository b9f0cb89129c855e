// Whole runs of the built `travik run-proxy` against the real opencode and kilo (installed
// by tests/harnesses/install) and the fake model, through the stand-in platform, each in
// a loopback-only network namespace: the run proxy starts the harness through
// `harness serve` as in a sandbox, and the completion the platform receives is checked.
#include "real_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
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

// How long a real harness may take for a step (its first start migrates its database).
constexpr auto kWait = 60s;

std::string str(const object& o, std::string_view key) {
  const boost::json::value* v = base::json::member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// One run of the run proxy against a real harness: its own home, project, fake model and
// stand-in platform. Made inside the namespace (after TRAVIK_IN_LOOPBACK_NAMESPACE).
class RealRun {
 public:
  explicit RealRun(RealHarness harness) : harness_(std::move(harness)) {
    auto dir = base::TempDir::create("travik-real-harness-");
    EXPECT_TRUE(dir.ok());
    if (dir.ok()) dir_ = std::move(*dir);
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(home());
    fs::create_directories(project());
    fs::create_symlink(harness_.bin, binPath());
  }
  ~RealRun() {
    if (proxy_) {
      (void)proxy_->signal(SIGKILL);
      (void)proxy_->wait(base::Context::withTimeout(base::Context::background(), 10s));
    }
  }

  FakeModelServer& model() { return model_; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string project() const { return dir_.path() + "/project"; }
  std::string binPath() const { return dir_.path() + "/bin/" + harness_.name; }
  std::string errPath() const { return dir_.path() + "/proxy.err"; }
  std::string stderrText() const {
    auto text = base::readFile(errPath());
    std::string out = text.ok() ? *text : "";
    auto log = base::readFile(home() + "/.travik/logs/harness.log");
    if (log.ok())
      out += "\n--- harness.log (end) ---\n" + log->substr(log->size() > 6000 ? log->size() - 6000 : 0);
    return out;
  }

  Env env(const std::string& prompt, bool interactive) const {
    Env e;
    e.set("HOME", home())
        .set("PATH", dir_.path() + "/bin:" + std::string(std::getenv("PATH")))
        .set("TRAVIK_API_URL", platform_.url())
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TRAVIK_RUN_ID", "run:7")
        .set("TRAVIK_HARNESS_ID", harness_.name)
        .set("TRAVIK_PROMPT", prompt)
        .set("TRAVIK_PROJECT_PATH", project())
        .set("TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:0")
        .set("TRAVIK_FRONTEND_URL", "http://app.travik.test")
        .set("TRAVIK_WRAPPER_GENERATION", "2")
        .set("TRAVIK_BIN", TRAVIK_BINARY)
        .set(harness_.name == "kilo" ? "KILO_BIN" : "OPENCODE_BIN", binPath());
    addHarnessConfig(e, harness_.name, model_.url());
    if (interactive) e.set("TRAVIK_INTERACTIVE", "true");
    return e;
  }

  void start(const Env& env) {
    proxyURL_.clear();
    proxy_ = startRunProxy(env, project(), errPath());
    ASSERT_NE(proxy_, nullptr);
  }
  // The run's exit status (-1 for a signal or a hang).
  int wait(std::chrono::seconds limit = 90s) { return waitExit(proxy_, limit); }
  bool stderrHas(const std::string& needle, std::chrono::milliseconds limit = kWait) {
    return waitFor([&] { return stderrText().find(needle) != std::string::npos; }, limit);
  }
  std::string proxyURL() {
    if (proxyURL_.empty()) proxyURL_ = runProxyURL(errPath());
    return proxyURL_;
  }
  int command(const std::string& body) {
    return request("POST", proxyURL() + "/command", body,
                   {{"Origin", "http://app.travik.test"}, {"Content-Type", "application/json"}})
        .status;
  }
  // The events of every accepted checkpoint so far, in order.
  std::vector<object> checkpointEvents() { return platform_.checkpointEvents("run:7"); }
  object completion() {
    object last = platform_.lastCompletion("run:7");
    EXPECT_FALSE(last.empty()) << "no completion\n" << stderrText();
    // TRAVIK_TEST_DUMP_DIR keeps the completion and the run's log for a look afterwards.
    if (const char* dump = std::getenv("TRAVIK_TEST_DUMP_DIR"); dump != nullptr && *dump != '\0') {
      const std::string name =
          std::string(dump) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::create_directories(fs::path(name).parent_path());
      (void)base::writeFileAtomic(name + ".completion.json", *base::json::encode(last, 2));
      (void)base::writeFileAtomic(name + ".stderr.txt", stderrText() + modelSummary());
    }
    return last;
  }
  // The fake model's agent requests whose last user message holds `text`.
  size_t modelAsked(const std::string& text) {
    size_t n = 0;
    for (auto& r : model_.agentRequests()) n += str(r, "lastUser").find(text) != std::string::npos;
    return n;
  }
  // One line per agent request the fake model received, for failure messages.
  std::string modelSummary() {
    std::string out = "--- fake model requests ---\n";
    for (auto& r : model_.agentRequests()) {
      out += "#" + std::to_string(r.at("seq").to_number<int64_t>()) + " at " +
             std::to_string(r.at("atMs").to_number<int64_t>()) + " ms, rule " +
             std::to_string(r.at("rule").to_number<int64_t>()) + ", last " + str(r, "lastRole") +
             (r.at("completed").as_bool() ? ", answered" : ", cut off") +
             ", last user: " + str(r, "lastUser").substr(0, 120) + "\n";
    }
    return out;
  }
  // Tokens the fake model reported for the requests it answered to the end.
  int64_t modelTokens() {
    int64_t total = 0;
    for (auto& r : model_.agentRequests()) {
      if (r.at("completed").as_bool()) total += 120;  // each rule's usage: 100 + 20
    }
    return total;
  }

 private:
  RealHarness harness_;
  base::TempDir dir_;
  FakeModelServer model_;
  StandinPlatform platform_;
  std::unique_ptr<base::Child> proxy_;
  std::string proxyURL_;
};

std::vector<object> eventsOf(const object& completion, const std::string& kind) {
  std::vector<object> out;
  if (!completion.contains("events") || !completion.at("events").is_array()) return out;
  for (auto& e : completion.at("events").as_array()) {
    if (str(e.as_object(), "kind") == kind) out.push_back(e.as_object().at("payload").as_object());
  }
  return out;
}

// The text of a message_delta's part and its role ("" when it has none).
std::pair<std::string, std::string> deltaText(const object& payload) {
  std::string text;
  if (const boost::json::value* part = base::json::member(payload, "part");
      part != nullptr && part->is_object()) {
    if (str(part->as_object(), "type") == "text") text = str(part->as_object(), "text");
  }
  return {str(payload, "role"), text};
}

// The statuses recorded for each command, in order.
std::map<std::string, std::vector<std::string>> commandStates(const object& completion) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& p : eventsOf(completion, "command_state")) out[str(p, "commandId")].push_back(str(p, "status"));
  return out;
}

std::string describeErrors(const object& completion) {
  std::string out;
  for (auto& p : eventsOf(completion, "session_error")) out += "session_error: " + str(p, "message") + "\n";
  for (auto& p : eventsOf(completion, "harness_crashed"))
    out += "harness_crashed: " + str(p, "message") + "\n";
  return out;
}

RealHarness requireHarness(const std::string& name) { return realHarness(name); }

#define REQUIRE_HARNESS(var, name)        \
  RealHarness var = requireHarness(name); \
  if (!var.missing.empty()) GTEST_SKIP() << var.missing

class RealHarnessTest : public ::testing::TestWithParam<std::string> {};

// A non-interactive run ends "succeeded" with the model's text as the final message and
// the model's tokens counted once; with a tool call the harness runs the tool in the
// project and the model's answer after it is the final message.
TEST_P(RealHarnessTest, NonInteractiveRuns) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"Say the word","text":"The word is banana.","chunkBytes":5},
    {"match":"Write the proof","text":"Writing it.","toolCalls":[{"name":"bash",
      "arguments":{"command":"echo travik-tool-ran > proof.txt","description":"Write proof.txt"}}]},
    {"match":"Write the proof","on":"tool","text":"The proof is written."}]})");

  struct Case {
    std::string prompt, finalText;
    bool tool;
  };
  const Case cases[] = {{"Say the word", "The word is banana.", false},
                        {"Write the proof", "The proof is written.", true}};
  // One run per case; the second reuses the harness server the first left running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const int64_t tokensBefore = run.modelTokens();
    run.start(run.env(c.prompt, false));
    ASSERT_EQ(run.wait(), 0) << run.stderrText();
    object done = run.completion();
    EXPECT_EQ(str(done, "terminalState"), "succeeded") << describeErrors(done) << run.stderrText();
    EXPECT_EQ(str(done, "finalAssistantMessage"), c.finalText);
    EXPECT_GE(run.modelAsked(c.prompt), c.tool ? 2u : 1u);
    EXPECT_EQ(done.at("tokensConsumed").to_number<int64_t>(), run.modelTokens() - tokensBefore)
        << "tokens are the model's, each counted once";
    EXPECT_FALSE(eventsOf(done, "session_complete").empty());
    if (c.tool) {
      auto proof = base::readFile(run.project() + "/proof.txt");
      ASSERT_TRUE(proof.ok()) << "the bash tool did not run\n" << run.stderrText();
      EXPECT_EQ(*proof, "travik-tool-ran\n");
      bool called = false, resulted = false;
      for (auto& p : eventsOf(done, "tool_call")) called |= str(p, "name") == "bash";
      for (auto& p : eventsOf(done, "tool_result")) resulted |= str(p, "name") == "bash";
      EXPECT_TRUE(called && resulted) << "the tool's call and result are recorded";
    }
  }
}

// `opencode acp` and `kilo acp` on the same fake model: initialize and session/new answer
// as the ACP adapter expects, a prompt streams the model's text and ends "end_turn" with
// the model's usage, and a tool call asks for permission, which the client grants.
TEST_P(RealHarnessTest, AcpAgentAnswersPromptsAndAsksPermission) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  auto dir = base::TempDir::create("travik-acp-");
  ASSERT_TRUE(dir.ok());
  const std::string home = dir->path() + "/home", project = dir->path() + "/project";
  fs::create_directories(home);
  fs::create_directories(project);
  FakeModelServer model;
  model.script(R"({"rules":[
    {"match":"Say the word","text":"The word is banana.","chunkBytes":5},
    {"match":"Write the proof","text":"Writing it.","toolCalls":[{"name":"bash",
      "arguments":{"command":"echo travik-tool-ran > proof.txt","description":"Write proof.txt"}}]},
    {"match":"Write the proof","on":"tool","text":"The proof is written."}]})");
  Env env;
  env.set("HOME", home);
  addHarnessConfig(env, harness.name, model.url(), "ask");
  AcpPeer agent({harness.bin, "acp"}, env, project, dir->path() + "/agent.err");
  auto stderrText = [&] {
    auto t = base::readFile(dir->path() + "/agent.err");
    return t.ok() ? *t : std::string();
  };

  object init = agent.call(
      "initialize", {{"protocolVersion", 1},
                     {"clientCapabilities",
                      {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}});
  ASSERT_TRUE(init.contains("result")) << *base::json::encode(init) << stderrText();
  const object& info = init.at("result").as_object();
  EXPECT_EQ(info.at("protocolVersion"), 1);
  EXPECT_EQ(info.at("agentCapabilities").at("loadSession"), true);
  EXPECT_EQ(info.at("agentInfo").at("version").as_string(), harness.version);

  object created = agent.call("session/new", {{"cwd", project}, {"mcpServers", boost::json::array{}}});
  ASSERT_TRUE(created.contains("result")) << *base::json::encode(created) << stderrText();
  const std::string session(created.at("result").at("sessionId").as_string());
  EXPECT_FALSE(session.empty());
  std::string mode, modelChoice;
  for (auto& o : created.at("result").at("configOptions").as_array()) {
    if (o.at("id") == "mode") mode = std::string(o.at("currentValue").as_string());
    if (o.at("id") == "model") modelChoice = std::string(o.at("currentValue").as_string());
  }
  EXPECT_EQ(mode, harness.name == "kilo" ? "code" : "build");
  EXPECT_EQ(modelChoice, "fake/fake-model");

  auto prompt = [&](const std::string& text) {
    return agent.call(
        "session/prompt",
        {{"sessionId", session}, {"prompt", boost::json::array{object{{"type", "text"}, {"text", text}}}}});
  };
  auto since = agent.notifications().size();
  object answered = prompt("Say the word");
  ASSERT_TRUE(answered.contains("result")) << *base::json::encode(answered) << stderrText();
  EXPECT_EQ(answered.at("result").at("stopReason"), "end_turn");
  EXPECT_EQ(answered.at("result").at("usage").at("totalTokens"), 120);
  std::string streamed;
  for (size_t i = since; i < agent.notifications().size(); ++i) {
    const object& n = agent.notifications()[i];
    if (n.at("method") != "session/update") continue;
    const object& update = n.at("params").at("update").as_object();
    if (update.at("sessionUpdate") == "agent_message_chunk")
      streamed += update.at("content").at("text").as_string();
  }
  EXPECT_EQ(streamed, "The word is banana.");

  since = agent.notifications().size();
  object tool = prompt("Write the proof");
  ASSERT_TRUE(tool.contains("result")) << *base::json::encode(tool) << stderrText();
  EXPECT_EQ(tool.at("result").at("stopReason"), "end_turn");
  bool asked = false, completed = false;
  for (size_t i = since; i < agent.notifications().size(); ++i) {
    const object& n = agent.notifications()[i];
    asked |= n.at("method") == "session/request_permission";
    if (n.at("method") == "session/update") {
      const object& update = n.at("params").at("update").as_object();
      completed |= update.at("sessionUpdate") == "tool_call_update" && update.contains("status") &&
                   update.at("status") == "completed";
    }
  }
  EXPECT_TRUE(asked) << "the bash tool ran without asking";
  EXPECT_TRUE(completed) << "no completed tool_call_update";
  auto proof = base::readFile(project + "/proof.txt");
  ASSERT_TRUE(proof.ok()) << "the tool did not run";
  EXPECT_EQ(*proof, "travik-tool-ran\n");
}

// The whole interactive path of a user: an interrupt during the first turn, a second one
// while a tool runs, a question the agent asks answered through /command, then "end":
// the run ends "succeeded" with the last answer, every command delivered and its states
// in order, and the model's tokens counted once.
TEST_P(RealHarnessTest, InterruptsToolQuestionAndEnd) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"first task","text":"Working on the first task, slowly, word by word.","chunkBytes":4,"delayMs":300},
    {"match":"slow tool","text":"Running it.","toolCalls":[{"name":"bash",
      "arguments":{"command":"sleep 4; echo slept > slept.txt","description":"Sleep a while"}}]},
    {"match":"slow tool","on":"tool","text":"Slept."},
    {"match":"ask me","text":"A question first.","toolCalls":[{"name":"question","arguments":{"questions":[
      {"header":"Colour","question":"Which colour?","options":[{"label":"red","description":"Red"},
                                                             {"label":"blue","description":"Blue"}]}]}}]},
    {"match":"ask me","on":"tool","text":"You chose red."}]})");
  Env env = run.env("first task", true);
  env.set(harness.name == "kilo" ? "KILO_ENABLE_QUESTION_TOOL" : "OPENCODE_ENABLE_QUESTION_TOOL", "1");
  run.start(env);
  ASSERT_TRUE(waitFor([&] { return run.modelAsked("first task") > 0; }, kWait)) << run.stderrText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.command(R"({"commandId":"i1","text":"run the slow tool","mode":"interrupt"})"), 200);
  // The tool is running once the model's tool call was answered and before its result.
  ASSERT_TRUE(waitFor([&] { return run.modelAsked("slow tool") > 0; }, kWait)) << run.stderrText();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.command(R"({"commandId":"i2","text":"ask me","mode":"interrupt"})"), 200);
  std::string questionID;
  const bool asked = waitFor(
      [&] {
        for (auto& e : run.checkpointEvents()) {
          if (str(e, "kind") == "agent_question") questionID = str(e.at("payload").as_object(), "questionId");
        }
        return !questionID.empty();
      },
      kWait);
  if (asked) {
    EXPECT_EQ(run.command(R"({"commandId":"q1","type":"question_reply","questionId":")" + questionID +
                          R"(","answers":[["red"]]})"),
              200);
    waitFor([&] { return run.modelAsked("ask me") >= 2; }, kWait);
    waitFor(
        [&] {
          for (auto& e : run.checkpointEvents()) {
            if (str(e, "kind") == "turn_complete") return true;
          }
          return false;
        },
        kWait);
  }
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  const std::string why = describeErrors(done) + run.modelSummary();
  ASSERT_TRUE(asked) << "the agent's question never reached the platform\n" << why;
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << why;
  EXPECT_EQ(str(done, "finalAssistantMessage"), "You chose red.") << why;
  EXPECT_TRUE(eventsOf(done, "session_error").empty()) << why;
  auto states = commandStates(done);
  for (const char* id : {"i1", "i2", "q1", "e1"}) {
    ASSERT_FALSE(states[id].empty()) << id;
    EXPECT_EQ(states[id].back(), "delivered") << id << " " << why;
  }
  // The harnesses report a message's usage with its step's finish, which comes only after
  // the step's tool: the request whose tool the second interrupt stopped is never reported
  // (its stored message has 0 tokens), so the run counts the other answered requests.
  EXPECT_EQ(done.at("tokensConsumed").to_number<int64_t>(), run.modelTokens() - 120) << why;
}

// An interactive run whose first turn is interrupted (right after its prompt went out, or
// while the model streams its answer), then given a second prompt and ended: the second
// turn is answered by the model and the run ends "succeeded" with its text.
struct InterruptCase {
  std::string harness;
  bool early;  // interrupt before the model is asked, else while it answers
  friend void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.harness << (c.early ? ", early" : ", while answering");
  }
};

class RealHarnessInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RealHarnessInterruptTest, InterruptFirstTurnThenPromptThenEnd) {
  REQUIRE_HARNESS(harness, GetParam().harness);
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"first task","text":"Working on the first task, slowly, word by word.","chunkBytes":4,"delayMs":300},
    {"match":"second task","on":"any","text":"Second task done."}]})");
  run.start(run.env("first task", true));
  ASSERT_TRUE(run.stderrHas("stage=send_prompt ok")) << run.stderrText();
  if (!GetParam().early) {
    ASSERT_TRUE(waitFor([&] { return run.modelAsked("first task") > 0; }, kWait)) << run.stderrText();
    std::this_thread::sleep_for(500ms);  // a few chunks of the answer are out
  }
  EXPECT_EQ(run.command(R"({"commandId":"i1","text":"second task","mode":"interrupt"})"), 200);
  // The second turn completes: its turn_complete reaches a checkpoint.
  const bool answered = waitFor(
      [&] {
        for (auto& e : run.checkpointEvents()) {
          if (str(e, "kind") == "turn_complete") return true;
        }
        return false;
      },
      kWait);
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  const std::string why = describeErrors(done) + run.modelSummary();
  EXPECT_TRUE(answered) << "the interrupt's turn never completed\n" << why;
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << why;
  EXPECT_EQ(str(done, "finalAssistantMessage"), "Second task done.") << why;
  EXPECT_GE(run.modelAsked("second task"), 1u) << "the model was never asked for the second prompt";
  EXPECT_TRUE(eventsOf(done, "session_error").empty()) << why;
  auto states = commandStates(done);
  EXPECT_EQ(states["i1"].back(), "delivered") << why;
  EXPECT_EQ(states["e1"].back(), "delivered");
  bool interruptEcho = false;
  for (auto& p : eventsOf(done, "user_message")) {
    if (str(p, "inputId") == "i1") interruptEcho = p.contains("interrupt") && p.at("interrupt").as_bool();
  }
  EXPECT_TRUE(interruptEcho);
  EXPECT_EQ(done.at("tokensConsumed").to_number<int64_t>(), run.modelTokens());
}

// Ten interrupts in a row on kilo, each while the model streams the previous turn's
// answer: every new turn's first events (the prompt's echo, the assistant message with
// its role) are recorded in that turn, and the last turn's answer is the final text.
TEST(RealHarnessKiloTest, TenInterruptsInARow) {
  REQUIRE_HARNESS(harness, "kilo");
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  constexpr int kTurns = 11;  // the first prompt and ten interrupts
  auto tag = [](int i) { return std::string("[t") + (i < 10 ? "0" : "") + std::to_string(i) + "]"; };
  auto answer = [&](int i) { return "Answer " + tag(i); };
  // The tail of an interrupted answer: 12-byte chunks 400 ms apart for about 12 s, far
  // longer than an interrupt takes to land even on a loaded machine, so that every turn
  // but the last is ended by its interrupt and none runs to its end (and its usage) first.
  std::string tail = " and a long, slow tail";
  while (tail.size() < 360) tail += " ...";
  tail += ".";
  boost::json::array rules;
  for (int i = 0; i < kTurns; ++i) {
    const bool last = i == kTurns - 1;
    // The first chunk carries the answer's tag; the rest come slowly until interrupted.
    rules.push_back(object{{"match", tag(i)},
                           {"text", last ? answer(i) + " final." : answer(i) + tail},
                           {"chunkBytes", last ? 64 : 12},
                           {"delayMs", last ? 0 : 400}});
  }
  run.model().script(*base::json::encode(object{{"rules", rules}}));
  run.start(run.env("Task " + tag(0), true));
  ASSERT_TRUE(run.stderrHas("stage=send_prompt ok")) << run.stderrText();
  for (int i = 1; i < kTurns; ++i) {
    SCOPED_TRACE(tag(i));
    ASSERT_TRUE(waitFor([&] { return run.modelAsked(tag(i - 1)) > 0; }, kWait)) << run.stderrText();
    std::this_thread::sleep_for(600ms);  // the answer's first chunk reached the harness
    EXPECT_EQ(run.command(R"({"commandId":"i)" + std::to_string(i) + R"(","text":"Task )" + tag(i) +
                          R"(","mode":"interrupt"})"),
              200);
  }
  // The last turn's own turn_complete (one after its prompt's echo) reaches a checkpoint:
  // an earlier turn's would let "end" cut the last one short.
  const std::string lastInput = "i" + std::to_string(kTurns - 1);
  ASSERT_TRUE(waitFor(
      [&] {
        bool lastPrompted = false;
        for (auto& e : run.checkpointEvents()) {
          const boost::json::value* p = base::json::member(e, "payload");
          if (str(e, "kind") == "user_message" && p != nullptr && p->is_object() &&
              str(p->get_object(), "inputId") == lastInput)
            lastPrompted = true;
          if (lastPrompted && str(e, "kind") == "turn_complete") return true;
        }
        return false;
      },
      kWait))
      << run.stderrText() << run.modelSummary();
  EXPECT_EQ(run.command(R"({"commandId":"end","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << describeErrors(done);
  EXPECT_EQ(str(done, "finalAssistantMessage"), answer(kTurns - 1) + " final.");
  // The events of each turn: from its user_message to the next one. Each holds the
  // prompt's echo (a text part of role user) and the assistant's message (role assistant);
  // the last one also its answer.
  std::vector<std::vector<object>> turns;
  for (auto& e : done.at("events").as_array()) {
    const object& ev = e.as_object();
    if (str(ev, "kind") == "user_message") turns.emplace_back();
    if (!turns.empty() && str(ev, "kind") == "message_delta")
      turns.back().push_back(ev.at("payload").as_object());
  }
  ASSERT_EQ(turns.size(), size_t(kTurns));
  for (int i = 0; i < kTurns; ++i) {
    bool echo = false, assistant = false, answered = false;
    for (auto& p : turns[i]) {
      auto [role, text] = deltaText(p);
      echo |= role == "user" && text == "Task " + tag(i);
      assistant |= role == "assistant";
      answered |= role == "assistant" && text == answer(i) + " final.";
    }
    EXPECT_TRUE(echo) << tag(i) << ": the prompt's echo (role user) was not recorded";
    EXPECT_TRUE(assistant) << tag(i) << ": no assistant message (role assistant) was recorded";
    if (i == kTurns - 1) {
      EXPECT_TRUE(answered) << tag(i) << ": the last turn's answer was not recorded";
    }
  }
  auto states = commandStates(done);
  for (int i = 1; i < kTurns; ++i) EXPECT_EQ(states["i" + std::to_string(i)].back(), "delivered") << i;
  EXPECT_EQ(done.at("tokensConsumed").to_number<int64_t>(), run.modelTokens());
}

// run-proxy driving `opencode acp` and `kilo acp` through the ACP adapter, on the fake
// model: a plain run and a tool run, a permission answered through /command, and an
// interrupt, each ending as a run through the HTTP adapter does.
class RealAcpRunTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The run's environment with the agent picked by its ACP name.
  static Env acpEnv(RealRun& run, const RealHarness& harness, const std::string& prompt, bool interactive,
                    const std::string& bashPermission = "allow") {
    Env env = run.env(prompt, interactive);
    env.set("TRAVIK_HARNESS_ID", harness.name + "-acp")
        .set(harness.name == "kilo" ? "TRAVIK_KILO_ACP_BIN" : "TRAVIK_OPENCODE_ACP_BIN", run.binPath());
    addHarnessConfig(env, harness.name, run.model().url(), bashPermission);
    return env;
  }
  static bool checkpointed(RealRun& run, const std::string& kind) {
    for (auto& e : run.checkpointEvents())
      if (str(e, "kind") == kind) return true;
    return false;
  }
};

TEST_P(RealAcpRunTest, PlainAndToolRuns) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"Say the word","text":"The word is banana.","chunkBytes":5},
    {"match":"Write the proof","text":"Writing it.","toolCalls":[{"name":"bash",
      "arguments":{"command":"echo travik-tool-ran > proof.txt","description":"Write proof.txt"}}]},
    {"match":"Write the proof","on":"tool","text":"The proof is written."}]})");
  struct Case {
    std::string prompt, finalText;
    bool tool;
  };
  const Case cases[] = {{"Say the word", "The word is banana.", false},
                        {"Write the proof", "The proof is written.", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const int64_t tokensBefore = run.modelTokens();
    run.start(acpEnv(run, harness, c.prompt, false));
    ASSERT_EQ(run.wait(), 0) << run.stderrText();
    object done = run.completion();
    EXPECT_EQ(str(done, "terminalState"), "succeeded") << describeErrors(done) << run.stderrText();
    EXPECT_EQ(str(done, "finalAssistantMessage"), c.finalText) << run.stderrText();
    EXPECT_EQ(str(eventsOf(done, "session_identity").at(0), "harnessId"), harness.name + "-acp");
    // The agents report the usage of the turn's last model request in the prompt's
    // answer (no per-request reports): counted once, never more than the model's.
    const int64_t tokens = done.at("tokensConsumed").to_number<int64_t>();
    EXPECT_GE(tokens, 120) << run.modelSummary();
    EXPECT_LE(tokens, run.modelTokens() - tokensBefore) << run.modelSummary();
    if (c.tool) {
      auto proof = base::readFile(run.project() + "/proof.txt");
      ASSERT_TRUE(proof.ok()) << "the bash tool did not run\n" << run.stderrText();
      EXPECT_EQ(*proof, "travik-tool-ran\n");
      EXPECT_FALSE(eventsOf(done, "tool_call").empty());
      EXPECT_FALSE(eventsOf(done, "tool_result").empty());
      EXPECT_EQ(done.at("iterationsConsumed").to_number<int64_t>(), 1);
    }
  }
}

TEST_P(RealAcpRunTest, PermissionAnsweredThroughCommand) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"Write the proof","text":"Writing it.","toolCalls":[{"name":"bash",
      "arguments":{"command":"echo travik-tool-ran > proof.txt","description":"Write proof.txt"}}]},
    {"match":"Write the proof","on":"tool","text":"The proof is written."}]})");
  run.start(acpEnv(run, harness, "Write the proof", true, "ask"));
  object question;
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& e : run.checkpointEvents())
          if (str(e, "kind") == "agent_question") question = e.at("payload").as_object();
        return !question.empty();
      },
      kWait))
      << run.stderrText();
  // Allow it: the option whose kind is allow_once.
  std::string allow;
  for (auto& o : question.at("questions").at(0).at("options").as_array())
    if (str(o.as_object(), "description") == "allow_once") allow = str(o.as_object(), "label");
  ASSERT_FALSE(allow.empty()) << *base::json::encode(question);
  EXPECT_EQ(run.command(R"({"commandId":"q1","type":"question_reply","questionId":")" +
                        str(question, "questionId") + R"(","answers":[[")" + allow + R"("]]})"),
            200);
  ASSERT_TRUE(waitFor([&] { return checkpointed(run, "turn_complete"); }, kWait)) << run.stderrText();
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << describeErrors(done);
  EXPECT_EQ(str(done, "finalAssistantMessage"), "The proof is written.");
  auto proof = base::readFile(run.project() + "/proof.txt");
  EXPECT_EQ(proof.ok() ? *proof : "", "travik-tool-ran\n") << "the tool ran after the permission";
  EXPECT_EQ(commandStates(done)["q1"].back(), "delivered");
}

TEST_P(RealAcpRunTest, InterruptThenEnd) {
  REQUIRE_HARNESS(harness, GetParam());
  TRAVIK_IN_LOOPBACK_NAMESPACE();
  RealRun run(harness);
  run.model().script(R"({"rules":[
    {"match":"first task","text":"Working on the first task, slowly, word by word.","chunkBytes":4,"delayMs":300},
    {"match":"Say the word","text":"The word is banana."}]})");
  run.start(acpEnv(run, harness, "first task", true));
  ASSERT_TRUE(waitFor([&] { return run.modelAsked("first task") > 0; }, kWait)) << run.stderrText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.command(R"({"commandId":"i1","text":"Say the word","mode":"interrupt"})"), 200);
  ASSERT_TRUE(waitFor([&] { return checkpointed(run, "turn_complete"); }, kWait)) << run.stderrText();
  // The first turn was cancelled: the one completed turn is the interrupt's.
  EXPECT_EQ(run.command(R"({"commandId":"e1","mode":"end"})"), 200);
  ASSERT_EQ(run.wait(), 0) << run.stderrText();
  object done = run.completion();
  const std::string why = describeErrors(done) + run.modelSummary();
  EXPECT_EQ(str(done, "terminalState"), "succeeded") << why;
  EXPECT_EQ(str(done, "finalAssistantMessage"), "The word is banana.") << why;
  EXPECT_TRUE(eventsOf(done, "session_error").empty()) << why;
  EXPECT_EQ(commandStates(done)["i1"].back(), "delivered");
  EXPECT_GE(run.modelAsked("Say the word"), 1u);
  EXPECT_EQ(eventsOf(done, "turn_complete").size(), 1u) << why;
}

INSTANTIATE_TEST_SUITE_P(Harnesses, RealAcpRunTest, ::testing::Values("opencode", "kilo"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Harnesses, RealHarnessTest, ::testing::Values("opencode", "kilo"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Harnesses, RealHarnessInterruptTest,
                         ::testing::Values(InterruptCase{"opencode", true}, InterruptCase{"opencode", false},
                                           InterruptCase{"kilo", true}, InterruptCase{"kilo", false}),
                         [](const auto& info) {
                           return info.param.harness + (info.param.early ? "_early" : "_whileAnswering");
                         });

}  // namespace
}  // namespace travik::testing
