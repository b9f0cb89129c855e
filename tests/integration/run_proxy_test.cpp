// Whole runs of the built `travik run-proxy` against the stand-in harness and the
// stand-in platform: launch modes, interactive turns, limits, stop directives, signals,
// the listen port, and a fault matrix whose every cell ends with the run's delivery
// invariant checked (every recorded event reached the platform or the spool file, the
// completion at most once, the exit status as the run's ending asks).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/checkpoint/client.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

// Keeps the received text next to the parsed body, because the spool file must match it byte for
// byte, and re-encoding the parsed form would not prove that. The delivery id tells retries of one
// delivery from a second delivery.
struct Delivery {
  object body;
  std::string deliveryId;
  std::string raw;
};

class RunProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-run-proxy-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    fs::create_directories(home() + "/.local/bin");
    fs::create_directories(project());
    for (const char* name : {"opencode", "kilo"}) {
      fs::create_symlink(TRAVIK_STANDIN_HARNESS, home() + "/.local/bin/" + name);
    }
  }
  void TearDown() override {
    // waitProxy() clears proxy_, so it is still set only when a test ended early. That run is
    // killed and reaped before the harness it talks to.
    if (proxy_) {
      (void)proxy_->signal(SIGKILL);
      (void)proxy_->wait(base::Context::withTimeout(base::Context::background(), 10s));
    }
    stopHarness();
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string project() const { return dir_.path() + "/project"; }
  std::string stderrPath() const { return dir_.path() + "/proxy.err"; }
  std::string stderrText() const {
    // A file that cannot be read counts as empty text, so polling callers simply try again.
    auto text = base::readFile(stderrPath());
    return text.ok() ? *text : "";
  }

  std::vector<std::string> harnessEnv(const std::string& version = "") const {
    // The environment is built from nothing and not inherited, so variables of the test's own
    // process cannot change how the harness behaves.
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home(),
                                    "TRAVIK_STANDIN_HARNESS_STATE=" + dir_.path() + "/state",
                                    "TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS=100"};
    if (!version.empty()) env.push_back("TRAVIK_STANDIN_HARNESS_VERSION=" + version);
    return env;
  }

  // The stand-in harness serving on a free port, as a running server the run reuses.
  void startHarness(const std::string& version = "", const std::string& name = "opencode") {
    base::SpawnOptions options;
    options.argv = {home() + "/.local/bin/" + name, "serve", "--port", "0"};
    options.env = harnessEnv(version);
    options.cwd = project();
    options.stdoutSpec = base::StdioSpec::pipe();
    options.stderrSpec = base::StdioSpec::devNull();
    auto child = base::Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    harness_ = std::make_unique<base::Child>(std::move(*child));
    std::smatch m;
    const std::string line = readFirstLine(*harness_);
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://\S+)"))) << line;
    harnessURL_ = m[0];
  }
  void stopHarness() {
    if (!harness_) return;
    (void)harness_->signal(SIGKILL);
    (void)harness_->wait(base::Context::withTimeout(base::Context::background(), 10s));
    harness_.reset();
  }
  void scenario(const std::string& json) {
    EXPECT_EQ(request("POST", harnessURL_ + "/_standin/scenario", json).status, 204);
  }
  // A table case's fresh start on the running harness: no deliveries, no scenario.
  void resetCase(const std::string& scenarioJSON) {
    platform_.reset();
    request("POST", harnessURL_ + "/_standin/reset");
    if (!scenarioJSON.empty()) scenario(scenarioJSON);
  }

  // The run's environment; tests add or override variables.
  Env runEnv(bool interactive = false) const {
    // Several values here are repeated elsewhere and must match: the run id "run:7" appears in the
    // request paths and the spool file's name, and the frontend URL is the origin that command()
    // sends. The listen address has port 0, so proxyURL() reads the real port from standard error.
    // The time scale of 0.01 shortens the run's own timings, turning a minute into 0.6 s.
    Env e;
    e.set("HOME", home())
        .set("TRAVIK_API_URL", platform_.url())
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TRAVIK_RUN_ID", "run:7")
        .set("TRAVIK_HARNESS_ID", "opencode")
        .set("TRAVIK_PROMPT", "Fix the build")
        .set("TRAVIK_SERVER_URL", harnessURL_)
        .set("TRAVIK_PROJECT_PATH", project())
        .set("TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:0")
        .set("TRAVIK_FRONTEND_URL", "http://app.travik.test")
        .set("TRAVIK_WRAPPER_GENERATION", "2")
        .set("TRAVIK_RUNPROXY_TIME_SCALE", "0.01")
        .set("TRAVIK_STANDIN_HARNESS_STATE", dir_.path() + "/state");
    if (interactive) e.set("TRAVIK_INTERACTIVE", "true");
    return e;
  }

  void startProxy(const Env& env) {
    base::UniqueFd err(::open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::SpawnOptions options;
    options.argv = {TRAVIK_BINARY, "run-proxy"};
    options.env = env.entries();
    options.cwd = project();
    options.stdinSpec = base::StdioSpec::devNull();
    options.stdoutSpec = base::StdioSpec::devNull();
    options.stderrSpec = base::StdioSpec::fromFd(err.get());
    auto child = base::Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    proxy_ = std::make_unique<base::Child>(std::move(*child));
  }
  // The exit status of the run started by startProxy (-1 for a signal or a hang).
  int waitProxy(std::chrono::seconds limit = 60s) {
    auto status = proxy_->wait(base::Context::withTimeout(base::Context::background(), limit));
    proxy_.reset();
    if (!status.ok() || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
  int runToEnd(const Env& env) {
    startProxy(env);
    return waitProxy();
  }
  // The run proxy's own URL, once it listens.
  std::string proxyURL() {
    std::smatch m;
    std::string text;
    EXPECT_TRUE(waitFor([&] {
      text = stderrText();
      return std::regex_search(text, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    })) << text;
    return m.empty() ? "" : "http://127.0.0.1:" + std::string(m[1]);
  }
  bool stderrHas(const std::string& needle) {
    return waitFor([&] { return stderrText().find(needle) != std::string::npos; });
  }
  base::http::Response command(const std::string& body) {
    return request("POST", proxyURL() + "/command", body,
                   {{"Origin", "http://app.travik.test"}, {"Content-Type", "application/json"}});
  }

  // Returns every attempt in the order received, refused ones included, so callers that need
  // accepted deliveries have to skip the failures they scripted.
  std::vector<Delivery> deliveries(const std::string& kind) {
    std::vector<Delivery> out;
    for (auto& entry : platform_.log()) {
      const auto& e = entry.as_object();
      if (std::string(e.at("path").as_string()) != "/sandbox-self/runs/run:7/" + kind) continue;
      auto parsed = base::json::parseFirst(std::string(e.at("body").as_string()));
      if (!parsed.ok() || !parsed->is_object()) continue;
      out.push_back({parsed->as_object(), std::string(parsed->as_object().at("deliveryId").as_string()),
                     std::string(e.at("body").as_string())});
    }
    return out;
  }
  size_t checkpointCount() { return deliveries("checkpoint").size(); }
  // The one completion body the platform received (the last attempt).
  object completion() {
    // Attempts of one completion share a body, so the last stands for all of them. If none
    // arrived, the test is marked as failed and an empty object is returned.
    auto all = deliveries("complete");
    EXPECT_FALSE(all.empty()) << stderrText();
    return all.empty() ? object{} : all.back().body;
  }
  static std::vector<std::string> kinds(const object& body) {
    std::vector<std::string> out;
    // A delivery without events carries null there and not an empty array, and gives an empty
    // list.
    if (!body.at("events").is_array()) return out;
    for (auto& e : body.at("events").as_array()) out.emplace_back(e.as_object().at("kind").as_string());
    return out;
  }
  // The loop does not stop at the first match, so the latest event of that kind wins. The pointer
  // leads into the given body, which has to outlive it; null means no such event, or no event
  // list.
  static const object* lastOf(const object& body, const std::string& kind) {
    const object* found = nullptr;
    if (!body.at("events").is_array()) return nullptr;
    for (auto& e : body.at("events").as_array()) {
      if (e.as_object().at("kind").as_string() == kind) found = &e.as_object().at("payload").as_object();
    }
    return found;
  }

  // The delivery invariant. The first `failedCheckpoints` checkpoint requests and the
  // first `failedCompletions` completion requests were refused (scripted); the others
  // were accepted.
  void checkInvariant(size_t failedCheckpoints, size_t failedCompletions) {
    std::map<int64_t, std::string> delivered;  // seq -> its JSON, from every source
    int64_t maxSeq = 0;
    auto take = [&](const boost::json::value& events, const std::string& where) {
      if (!events.is_array()) return;
      int64_t previous = 0;
      for (auto& e : events.as_array()) {
        const int64_t seq = e.as_object().at("seq").to_number<int64_t>();
        EXPECT_GT(seq, previous) << where << ": seq out of order";
        previous = seq;
        maxSeq = std::max(maxSeq, seq);
        const std::string text = *base::json::encode(e);
        auto [it, inserted] = delivered.emplace(seq, text);
        if (!inserted) {
          EXPECT_EQ(it->second, text) << "seq " << seq << " differs between deliveries";
        }
      }
    };
    auto checkpoints = deliveries("checkpoint");
    for (size_t i = failedCheckpoints; i < checkpoints.size(); ++i)
      take(checkpoints[i].body.at("events"), "checkpoint");
    // A failed checkpoint's events go out again with the next one, under a new number.
    if (failedCheckpoints > 0 && checkpoints.size() > failedCheckpoints) {
      const auto& firstAccepted = checkpoints[failedCheckpoints].body;
      ASSERT_TRUE(firstAccepted.at("events").is_array()) << "the refused events were not sent again";
      EXPECT_EQ(firstAccepted.at("events").as_array().at(0).as_object().at("seq").to_number<int64_t>(), 1);
      EXPECT_GT(firstAccepted.at("batchSeq").to_number<int64_t>(),
                checkpoints[failedCheckpoints - 1].body.at("batchSeq").to_number<int64_t>());
    }
    auto completions = deliveries("complete");
    std::set<std::string> completionIds;
    for (auto& c : completions) completionIds.insert(c.deliveryId);
    EXPECT_LE(completionIds.size(), 1u) << "the completion is one delivery";
    if (completions.size() > failedCompletions) take(completions.back().body.at("events"), "completion");
    const std::string folder = home() + "/.travik/runs/run:7";
    const std::string spool = folder + "/completion.json";
    if (completions.size() <= failedCompletions) {
      auto text = base::readFile(spool);
      ASSERT_TRUE(text.ok()) << "no accepted completion and no spool file\n" << stderrText();
      EXPECT_EQ(fs::status(spool).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(fs::status(home() + "/.travik/runs").permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
      auto body = base::json::parseFirst(*text);
      ASSERT_TRUE(body.ok());
      if (!completions.empty()) {
        EXPECT_EQ(*text, completions.back().raw) << "the spool holds the exact body";
      }
      take(body->as_object().at("events"), "spool");
      EXPECT_NE(stderrText().find("run-proxy: completion spooled to " + spool), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(folder)) << "the accepted run's folder stays\n" << stderrText();
    }
    // Every seq from 1 to the highest, none missing.
    for (int64_t s = 1; s <= maxSeq; ++s)
      EXPECT_TRUE(delivered.count(s)) << "seq " << s << " never delivered";
    EXPECT_GT(maxSeq, 0);
    EXPECT_EQ(stderrText().find(kStandinToken), std::string::npos) << "the token reached stderr";
  }

  // Members are destroyed in reverse order, so the directory outlives the platform and both child
  // handles that use paths inside it.
  base::TempDir dir_;
  StandinPlatform platform_;
  std::unique_ptr<base::Child> harness_;
  std::string harnessURL_;
  std::unique_ptr<base::Child> proxy_;
};

TEST_F(RunProxyTest, NonInteractiveRunSucceeds) {
  startHarness();
  EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
  auto cps = deliveries("checkpoint");
  // How many checkpoints a run sends depends on its timing, so only a lower bound is given. The
  // first one is fixed: it holds the session identity and nothing else.
  ASSERT_GE(cps.size(), 2u);
  EXPECT_EQ(kinds(cps[0].body), std::vector<std::string>{"session_identity"});
  EXPECT_EQ(cps[0].body.at("phase").as_string(), "generating");
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: Fix the build");
  EXPECT_EQ(c.at("lastTerminalRecord").as_object().at("rawType").as_string(), "session_complete");
  EXPECT_EQ(c.at("generation").to_number<int64_t>(), 2);
  // The completion repeats the run's events from the first to the last, including those that
  // checkpoints had already delivered.
  auto k = kinds(c);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "session_identity");
  EXPECT_EQ(k.back(), "session_complete");
  EXPECT_GT(c.at("tokensConsumed").to_number<int64_t>(), 0);
  EXPECT_EQ(c.at("iterationsConsumed").to_number<int64_t>(), 1);
  EXPECT_TRUE(c.contains("artifacts")) << "the session was exported";
  // A failed look-up of the commit leaves the field out and a line on standard error, and the run
  // still succeeds.
  EXPECT_FALSE(c.contains("headCommit")) << "the project is not a git repository";
  EXPECT_NE(stderrText().find("run-proxy: attestation rev-parse HEAD failed"), std::string::npos);
  checkInvariant(0, 0);
}

TEST_F(RunProxyTest, LaunchModes) {
  startHarness();
  // A first run leaves an exported artifact to import and a session to attach to.
  ASSERT_EQ(runToEnd(runEnv()), 0) << stderrText();
  object first = completion();
  const std::string sessionID(first.at("harnessSessionId").as_string());
  const object& artifact = first.at("artifacts").as_array().at(0).as_object();
  std::string decoded;
  {
    base::SpawnOptions o;
    // The artifact travels as base64 inside the completion. An outside program decodes it, so the
    // check does not depend on the code base's own decoder.
    o.argv = {"base64", "-d"};
    auto r = base::run(base::Context::background(), o, std::string(artifact.at("contentBase64").as_string()));
    ASSERT_TRUE(r.ok() && r->success());
    decoded = r->out;
  }
  const std::string artifactPath = dir_.path() + "/artifact.json";
  ASSERT_TRUE(base::writeFileAtomic(artifactPath, decoded).ok());

  // The three cases differ only in the variables laid over runEnv(). The crash text is the
  // beginning of the expected message, since what follows it is the harness's own answer.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string terminal;
    std::string crash;  // expected harness_crashed message, empty for none
  };
  const Case cases[] = {
      {"attach",
       {{"TRAVIK_LAUNCH_MODE", "attach_existing"}, {"TRAVIK_HARNESS_SESSION_ID", sessionID}},
       "succeeded",
       ""},
      {"import",
       {{"TRAVIK_LAUNCH_MODE", "import_artifact"},
        {"TRAVIK_HARNESS_SESSION_ID", sessionID},
        {"TRAVIK_SESSION_ARTIFACT_PATH", artifactPath},
        {"TRAVIK_SESSION_ARTIFACT_KIND", std::string(artifact.at("kind").as_string())}},
       "succeeded",
       ""},
      {"attach missing",
       {{"TRAVIK_LAUNCH_MODE", "attach_existing"}, {"TRAVIK_HARNESS_SESSION_ID", "ses_doesnotexist"}},
       "harness_crashed",
       "session creation failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the platform is reset. The harness must keep the session of the first run, because the
    // attach case looks for it by its id.
    platform_.reset();
    Env env = runEnv();
    for (auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(runToEnd(env), c.terminal == "succeeded" ? 0 : 1) << stderrText();
    object done = completion();
    EXPECT_EQ(done.at("terminalState").as_string(), c.terminal) << stderrText();
    if (!c.crash.empty()) {
      const object* crashed = lastOf(done, "harness_crashed");
      ASSERT_NE(crashed, nullptr);
      // Position 0 makes this a comparison of the beginning only.
      EXPECT_EQ(std::string(crashed->at("message").as_string()).rfind(c.crash, 0), 0u);
      EXPECT_TRUE(done.contains("errorDetails"));
    } else if (c.name == "import") {
      EXPECT_FALSE(fs::exists(artifactPath)) << "the artifact file is consumed";
      // The imported session keeps the id it was exported under and does not get a new one.
      EXPECT_EQ(done.at("harnessSessionId").as_string(), sessionID);
    }
  }
}

// The run is refused before it has a session, so harness_crashed is its only event and no session
// identity comes before it. The old version is given both to the server started here and to the
// run's own environment.
TEST_F(RunProxyTest, ImportUnsupportedByOldHarness) {
  startHarness("0.0.1");
  const std::string artifactPath = dir_.path() + "/artifact.json";
  ASSERT_TRUE(base::writeFileAtomic(artifactPath, "{}").ok());
  Env env = runEnv();
  env.set("TRAVIK_LAUNCH_MODE", "import_artifact")
      .set("TRAVIK_SESSION_ARTIFACT_PATH", artifactPath)
      .set("TRAVIK_STANDIN_HARNESS_VERSION", "0.0.1");
  EXPECT_EQ(runToEnd(env), 1);
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "harness_crashed");
  EXPECT_EQ(kinds(c), std::vector<std::string>{"harness_crashed"});
  // The event's message names the failed step in front, while errorDetails below holds the bare
  // cause.
  EXPECT_EQ(lastOf(c, "harness_crashed")->at("message").as_string(),
            "session creation failed: import_artifact is unsupported by opencode");
  EXPECT_EQ(c.at("errorDetails").as_object().at("message").as_string(),
            "import_artifact is unsupported by opencode");
  EXPECT_NE(stderrText().find("run-proxy error: import_artifact is unsupported by opencode"),
            std::string::npos);
}

TEST_F(RunProxyTest, InteractiveTurnsQueueInterruptQuestionAndEnd) {
  startHarness();
  // The first turn works slowly, so commands arrive while it runs; a turn asked for a
  // question waits for its reply.
  scenario(R"({"turns":[
    {"match":"slow","steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
                              {"delayMs":60000}]},
    {"match":"ask","steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
                             {"question":{"questions":[{"question":"Colour?","options":[{"label":"red"}]},
                                                        {"question":"Size?","options":[{"label":"L"}]}]}},
                             {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
                             {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  startProxy(env);
  const std::string url = proxyURL();
  auto health = request("GET", url + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(request("GET", url + "/nope").status, 404);
  ASSERT_TRUE(stderrHas("stage=send_prompt ok"));

  // A queued prompt waits behind the running turn; an interrupt goes at once, and its
  // turn (the default one) completes; then the queued prompt asks a question.
  EXPECT_EQ(command(R"({"commandId":"c1","text":"ask me","mode":"queued"})").status, 200);
  EXPECT_EQ(command(R"({"commandId":"c2","text":"quick one","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(waitFor([&] {
    for (auto& d : deliveries("checkpoint"))
      if (lastOf(d.body, "agent_question")) return true;
    return false;
  })) << stderrText();
  std::string questionID;
  for (auto& d : deliveries("checkpoint"))
    if (auto q = lastOf(d.body, "agent_question")) questionID = std::string(q->at("questionId").as_string());
  ASSERT_FALSE(questionID.empty());
  EXPECT_EQ(
      command(R"({"commandId":"c3","type":"question_reply","questionId":"que_other","answers":[["x"]]})")
          .status,
      200);
  EXPECT_EQ(command(R"({"commandId":"c4","type":"question_reply","questionId":")" + questionID +
                    R"(","answers":[["red"],["L","XL"]]})")
                .status,
            200);
  // The reply lets the question's turn complete: the second turn_complete.
  ASSERT_TRUE(waitFor([&] {
    int turns = 0;
    for (auto& d : deliveries("checkpoint"))
      for (auto& k : kinds(d.body)) turns += k == "turn_complete";
    return turns == 2;
  })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"c5","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();

  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  // The question's turn has no text of its own: the last assistant message stands in.
  EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: quick one");
  std::map<std::string, std::vector<std::string>> statuses;
  std::vector<std::string> userInputs;
  bool interruptFlag = false;
  std::string replySummary;
  for (auto& e : c.at("events").as_array()) {
    const auto& p = e.as_object().at("payload").as_object();
    const std::string kind(e.as_object().at("kind").as_string());
    if (kind == "command_state") {
      statuses[std::string(p.at("commandId").as_string())].emplace_back(p.at("status").as_string());
      if (p.at("commandId").as_string() == "c3" && p.at("status").as_string() == "failed") {
        EXPECT_EQ(p.at("error").as_string(), "questionId does not match the pending question");
      }
    }
    if (kind == "user_message") {
      userInputs.emplace_back(p.at("inputId").as_string());
      if (p.at("inputId").as_string() == "c2")
        interruptFlag = p.contains("interrupt") && p.at("interrupt").as_bool();
      if (p.at("inputId").as_string() == "c1") {
        EXPECT_FALSE(p.contains("interrupt"));
      }
    }
    if (kind == "human_reply") replySummary = std::string(p.at("text").as_string());
  }
  // Every command's states in the order the queue changed them.
  EXPECT_EQ(userInputs, (std::vector<std::string>{"initial", "c2", "c1"}));
  EXPECT_TRUE(interruptFlag);
  EXPECT_EQ(replySummary, "red \u00b7 L, XL");
  using States = std::vector<std::string>;
  EXPECT_EQ(statuses["c1"], (States{"queued", "delivered"}));
  EXPECT_EQ(statuses["c2"], (States{"accepted", "delivered"}));
  EXPECT_EQ(statuses["c3"], (States{"queued", "failed"}));
  EXPECT_EQ(statuses["c4"], (States{"queued", "delivered"}));
  EXPECT_EQ(statuses["c5"], (States{"accepted", "delivered"}));
  const auto allKinds = kinds(c);
  EXPECT_EQ(std::count(allKinds.begin(), allKinds.end(), std::string("turn_complete")), 2);
  EXPECT_EQ(deliveries("checkpoint").back().body.at("phase").as_string(), "ending");
  // The slow turn was aborted at the harness.
  auto log = request("GET", harnessURL_ + "/_standin/log");
  EXPECT_NE(log.body.find("/abort"), std::string::npos);
  checkInvariant(0, 0);
}

// Each command's command_state events come in the order its status changed, whatever
// the timing of the posts: a table of sequences, each run several times.
TEST_F(RunProxyTest, CommandStatesInTheOrderTheyHappened) {
  using States = std::vector<std::string>;
  struct Post {
    std::string body;
    bool remove = false;  // a removal of the command in body instead
  };
  struct Case {
    std::string name;
    std::vector<Post> posts;
    std::map<std::string, States> want;
    int turns;  // turns completed before the end
  };
  const Case cases[] = {
      {"queued then delivered",
       {{R"({"commandId":"q","text":"next"})"}},
       {{"q", {"queued", "delivered"}}},
       2},
      {"interrupt while busy",
       {{R"({"commandId":"i","text":"now","mode":"interrupt"})"}},
       {{"i", {"accepted", "delivered"}}},
       1},
      {"remove while queued",
       {{R"({"commandId":"r","text":"later"})"}, {R"({"commandId":"r"})", true}},
       {{"r", {"queued", "cancelled"}}},
       1},
      {"repeated ids",
       {{R"({"commandId":"d","text":"one"})"},
        {R"({"commandId":"d","text":"two"})"},
        {R"({"commandId":"d","text":"three","mode":"interrupt"})"}},
       {{"d", {"queued", "delivered"}}},
       2},
  };
  startHarness();
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      // The first turn is slow when asked; the others are the default turn.
      resetCase(R"({"turns":[{"match":"slow","steps":[
        {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
        {"delayMs":1500},
        {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
        {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
      Env env = runEnv(true);
      env.set("TRAVIK_PROMPT", "slow start");
      startProxy(env);
      const std::string url = proxyURL();
      ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
      for (const Post& p : c.posts) {
        auto r = p.remove ? request("POST", url + "/command/remove", p.body,
                                    {{"Content-Type", "application/json"}})
                          : command(p.body);
        EXPECT_EQ(r.status, 200) << r.body;
      }
      // Once every command is final, end the run.
      ASSERT_TRUE(waitFor([&] {
        auto got = request("GET", url + "/command");
        return got.body == "{\"queue\":[]}\n";
      }));
      ASSERT_TRUE(waitFor([&] {
        int turns = 0;
        for (auto& d : deliveries("checkpoint"))
          for (auto& k : kinds(d.body)) turns += k == "turn_complete";
        return turns >= c.turns;
      })) << stderrText();
      EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
      EXPECT_EQ(waitProxy(), 0) << stderrText();
      std::map<std::string, States> got;
      const object done = completion();
      for (auto& e : done.at("events").as_array()) {
        if (e.as_object().at("kind").as_string() != "command_state") continue;
        const auto& p = e.as_object().at("payload").as_object();
        got[std::string(p.at("commandId").as_string())].emplace_back(p.at("status").as_string());
      }
      for (const auto& [id, states] : c.want) EXPECT_EQ(got[id], states) << id;
      EXPECT_EQ(got["end"], (States{"accepted", "delivered"}));
      checkInvariant(0, 0);
    }
  }
}

// A checkpoint goes out as soon as 100 events are pending, long before the ticker's.
TEST_F(RunProxyTest, CheckpointAsSoonAs100EventsArePending) {
  startHarness();
  resetCase(R"({"turns":[{"steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
    {"deltas":250,"text":"w "},
    {"delayMs":3000},
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
  Env env = runEnv();
  env.set("TRAVIK_RUNPROXY_TIME_SCALE", "1");  // the ticker's 30 s stay out of the way
  EXPECT_EQ(runToEnd(env), 0) << stderrText();
  int64_t completedAt = 0;
  std::vector<std::pair<int64_t, size_t>> checkpoints;  // arrival, events
  for (auto& entry : platform_.log()) {
    const auto& e = entry.as_object();
    const std::string path(e.at("path").as_string());
    const int64_t at = e.at("atMs").to_number<int64_t>();
    if (path.ends_with("/complete")) completedAt = at;
    if (!path.ends_with("/checkpoint")) continue;
    auto body = base::json::parseFirst(std::string(e.at("body").as_string()));
    ASSERT_TRUE(body.ok());
    const auto& events = body->as_object().at("events");
    checkpoints.emplace_back(at, events.is_array() ? events.as_array().size() : 0);
  }
  ASSERT_GT(completedAt, 0);
  size_t early = 0;
  for (auto [at, n] : checkpoints) {
    EXPECT_LE(n, 100u) << "a checkpoint holds at most 100 events";
    if (n == 100 && completedAt - at > 1500) ++early;
  }
  EXPECT_GE(early, 2u) << "full checkpoints while the turn still ran";
  checkInvariant(0, 0);
}

// An interrupted turn's idle that comes late (after the interrupt's prompt went out)
// belongs to that turn: the interrupt's own turn is closed by its own end, with its text
// and tokens.
TEST_F(RunProxyTest, AnAbortedTurnsLateIdleDoesNotCloseTheInterruptsTurn) {
  startHarness();
  resetCase(R"({"turns":[{"match":"slow","abortIdleDelayMs":1200,"steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"delayMs":60000}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  startProxy(env);
  ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
  ASSERT_TRUE(stderrHas("sseType=\"\" bytes="));  // the turn's events are coming
  EXPECT_EQ(command(R"({"commandId":"i","text":"quick one","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(waitFor([&] {
    for (auto& d : deliveries("checkpoint"))
      if (lastOf(d.body, "turn_complete")) return true;
    return false;
  })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  const object* turn = lastOf(c, "turn_complete");
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->at("text").as_string(), "Stand-in reply: quick one");
  const auto all = kinds(c);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("turn_complete")), 1);
  EXPECT_EQ(c.at("tokensConsumed").to_number<int64_t>(), 136);
  EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: quick one");
  checkInvariant(0, 0);
}

// Every usage the harness reports is counted once, also what an interrupted turn reports
// after the abort (its tail, read before the next prompt goes out): the interrupted
// message's first step (30 tokens), then after the abort its cumulative 50, twice, and a
// second step's 20 (50 in all), and the interrupt's own turn's 136.
TEST_F(RunProxyTest, UsageReportedInAnAbortedTurnsTailIsCountedOnce) {
  startHarness();
  resetCase(R"({"turns":[{"match":"slow","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
    {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_1","sessionID":"$SESSION",
      "messageID":"$MESSAGE","type":"step-finish","reason":"tool-calls","tokens":{"input":20,"output":10}}}},
    {"delayMs":60000}],
   "abortSteps":[
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant",
      "tokens":{"input":40,"output":10}}}},
    {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_2","sessionID":"$SESSION",
      "messageID":"$MESSAGE","type":"step-finish","reason":"tool-calls","tokens":{"input":15,"output":5}}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant",
      "tokens":{"input":40,"output":10}}}}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  startProxy(env);
  ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
  ASSERT_TRUE(stderrHas("sseType=\"\" bytes="));  // the turn's events are coming
  EXPECT_EQ(command(R"({"commandId":"i","text":"quick one","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(waitFor([&] {
    for (auto& d : deliveries("checkpoint"))
      if (lastOf(d.body, "turn_complete")) return true;
    return false;
  })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(c.at("tokensConsumed").to_number<int64_t>(), 50 + 136);
  EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: quick one");
  checkInvariant(0, 0);
}

// An interrupt whose abort reaches the harness before the turn got going (the turn
// reports no busy, so the run holds the interrupt for its bound and then aborts) breaks
// the harness's instance, and the interrupt's prompt fails with the broken-instance
// signature of its harness: the run disposes of the instance once, sends the prompt
// again, and the interrupt's turn is answered.
TEST_F(RunProxyTest, AnEarlyInterruptThatBreaksTheInstanceIsAnsweredAfterOneDispose) {
  for (const std::string harness : {"opencode", "kilo"}) {
    SCOPED_TRACE(harness);
    stopHarness();
    startHarness("", harness);
    resetCase(R"({"turns":[{"match":"slow","breaksInstance":true,"steps":[
      {"delayMs":60000},
      {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}}]}]})");
    Env env = runEnv(true);
    env.set("TRAVIK_HARNESS_ID", harness);
    env.set("TRAVIK_PROMPT", "slow start");
    startProxy(env);
    ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
    ASSERT_TRUE(stderrHas("sseType=\"\" bytes="));  // the prompt's user message: the turn is on
    EXPECT_EQ(command(R"({"commandId":"i","text":"quick one","mode":"interrupt"})").status, 200);
    ASSERT_TRUE(waitFor([&] {
      for (auto& d : deliveries("checkpoint"))
        if (lastOf(d.body, "turn_complete")) return true;
      return false;
    })) << stderrText();
    EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
    EXPECT_EQ(waitProxy(), 0) << stderrText();
    object c = completion();
    EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
    EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: quick one");
    const object* turn = lastOf(c, "turn_complete");
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(turn->at("text").as_string(), "Stand-in reply: quick one");
    const auto all = kinds(c);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("turn_complete")), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("session_error")), 0);
    // At the harness: the abort, the interrupt's prompt, one dispose, the prompt again.
    auto log = base::json::parseFirst(request("GET", harnessURL_ + "/_standin/log").body);
    ASSERT_TRUE(log.ok() && log->is_array());
    std::vector<std::string> calls;
    for (auto& entry : log->as_array()) {
      const auto& e = entry.as_object();
      const std::string path(e.at("path").as_string());
      if (path.ends_with("/abort")) calls.push_back("abort");
      if (path == "/instance/dispose") calls.push_back(std::string(e.at("method").as_string()) + " dispose");
      if (path.ends_with("/prompt_async") &&
          std::string(e.at("body").as_string()).find("quick one") != std::string::npos) {
        calls.push_back("prompt");
      }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"abort", "prompt", "POST dispose", "prompt"}));
    checkInvariant(0, 0);
  }
}

// A permission request that an interrupted turn sends after its abort's error is that
// turn's tail: recorded in the run's events, not the run's to answer (a permission of
// the run's own turn would fail the run), and the interrupt's prompt is answered.
TEST_F(RunProxyTest, APermissionRequestAfterAnInterruptIsRecordedAndHoldsNothingUp) {
  startHarness();
  resetCase(R"({"turns":[{"match":"slow","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"delayMs":60000}],
   "lateSteps":[{"delayMs":300},{"permission":{"permission":"bash","patterns":["rm -rf build"]}}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  startProxy(env);
  ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
  ASSERT_TRUE(stderrHas("sseType=\"\" bytes="));  // the turn's events are coming
  EXPECT_EQ(command(R"({"commandId":"i","text":"quick one","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(waitFor([&] {
    for (auto& d : deliveries("checkpoint"))
      if (lastOf(d.body, "turn_complete")) return true;
    return false;
  })) << stderrText();
  EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  EXPECT_EQ(c.at("finalAssistantMessage").as_string(), "Stand-in reply: quick one");
  const object* asked = lastOf(c, "agent_question");
  ASSERT_NE(asked, nullptr) << "the late request was not recorded";
  EXPECT_EQ(asked->at("requestType").as_string(), "permission");
  EXPECT_EQ(asked->at("permission").as_string(), "bash");
  const auto all = kinds(c);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("session_error")), 0);
  // The request came before the interrupt's turn, which the run then followed to its end.
  const auto question = std::find(all.begin(), all.end(), std::string("agent_question"));
  const auto turn = std::find(all.begin(), all.end(), std::string("turn_complete"));
  EXPECT_LT(question, turn);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("turn_complete")), 1);
  checkInvariant(0, 0);
}

// "end" during a running turn stops the harness's generation before the run ends.
TEST_F(RunProxyTest, EndDuringATurnAbortsItAtTheHarness) {
  startHarness();
  resetCase(R"({"turns":[{"match":"slow","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"delayMs":60000}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  startProxy(env);
  ASSERT_TRUE(stderrHas("sseType=\"\" bytes="));  // the turn is running
  EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  EXPECT_EQ(completion().at("terminalState").as_string(), "succeeded");
  auto log = request("GET", harnessURL_ + "/_standin/log");
  EXPECT_NE(log.body.find("/abort"), std::string::npos) << log.body;
  checkInvariant(0, 0);
}

// A platform that takes 40 s per checkpoint holds up no control of the run: an
// interrupt and an end take effect at once, and no event is lost or out of order.
TEST_F(RunProxyTest, ASlowPlatformHoldsUpNoControl) {
  startHarness();
  resetCase(R"({"turns":[{"match":"slow","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"delayMs":60000}]}]})");
  // The first checkpoint (before the prompt) is answered; the others take 40 s.
  platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/run:7/checkpoint","responses":[
    {"status":200,"json":{"accepted":true}},{"delayMs":40000,"times":20}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "slow start");
  // Requests to the platform time out after 3 s and are tried 3 times: each stalled
  // checkpoint takes about 9 s.
  env.set("TRAVIK_RUNPROXY_TIME_SCALE", "0.1");
  startProxy(env);
  ASSERT_TRUE(stderrHas("stage=send_prompt ok"));
  // A queued command's change asks for a checkpoint, which stalls.
  EXPECT_EQ(command(R"({"commandId":"q","text":"slow later"})").status, 200);
  ASSERT_TRUE(waitFor([&] { return checkpointCount() >= 2; }));
  const auto interruptAt = std::chrono::steady_clock::now();
  EXPECT_EQ(command(R"({"commandId":"i","text":"quick one","mode":"interrupt"})").status, 200);
  ASSERT_TRUE(waitFor(
      [&] {
        auto log = request("GET", harnessURL_ + "/_standin/log");
        return log.body.find("quick one") != std::string::npos;
      },
      5s));
  EXPECT_LT(std::chrono::steady_clock::now() - interruptAt, 1s) << "the interrupt's prompt went out late";
  const auto endAt = std::chrono::steady_clock::now();
  EXPECT_EQ(command(R"({"commandId":"end","mode":"end"})").status, 200);
  ASSERT_TRUE(waitFor(
      [&] {
        auto q = request("GET", proxyURL() + "/command");
        return q.body == "{\"queue\":[]}\n";
      },
      5s));
  EXPECT_LT(std::chrono::steady_clock::now() - endAt, 1s) << "the end took effect late";
  // The run still waits for the checkpoint under way, then completes with every event.
  EXPECT_EQ(waitProxy(120s), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  int64_t previous = 0;
  for (auto& e : c.at("events").as_array()) {
    const int64_t seq = e.as_object().at("seq").to_number<int64_t>();
    EXPECT_EQ(seq, previous + 1);
    previous = seq;
  }
}

TEST_F(RunProxyTest, PromptWhileQuestionPendingFails) {
  startHarness();
  // The turn stops at the question and has no further steps, so the question stays open until the
  // run is ended.
  scenario(
      R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"question":{"questions":[{"question":"Go?","options":[{"label":"yes"}]}]}}]}]})");
  startProxy(runEnv(true));
  ASSERT_TRUE(waitFor([&] {
    for (auto& d : deliveries("checkpoint"))
      if (lastOf(d.body, "agent_question")) return true;
    return false;
  })) << stderrText();
  // Taken with 200 like other commands. That it cannot be carried out while a question is open is
  // seen only in its later command_state event.
  EXPECT_EQ(command(R"({"commandId":"p1","text":"another"})").status, 200);
  // The end command goes first when both wait: let the prompt be handled before.
  EXPECT_TRUE(
      waitFor([&] { return request("GET", proxyURL() + "/command").body.find("p1") == std::string::npos; }));
  EXPECT_EQ(command(R"({"commandId":"e1","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  bool failed = false;
  for (auto& e : c.at("events").as_array()) {
    // Looks for the failure of p1 among all events, because e1 leaves command_state events of its
    // own in the same list.
    const auto& p = e.as_object().at("payload").as_object();
    if (e.as_object().at("kind") == "command_state" && p.at("commandId") == "p1" &&
        p.at("status") == "failed") {
      failed = p.at("error") == "a question is pending; answer the question or end the session";
    }
  }
  EXPECT_TRUE(failed);
  checkInvariant(0, 0);
}

// Nobody can answer a question in such a run, so it ends itself. The exit status is 0 although
// terminalState says failed, so the status alone does not tell whether the work succeeded.
TEST_F(RunProxyTest, QuestionInNonInteractiveRunFails) {
  startHarness();
  scenario(
      R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"type":"message.part.updated","properties":{"part":{"id":"prt_1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"Thinking about it"}}},
      {"question":{"questions":[{"question":"Go?","options":[{"label":"yes"}]}]}}]}]})");
  EXPECT_EQ(runToEnd(runEnv()), 0) << stderrText();
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "failed");
  const object* err = lastOf(c, "session_error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->at("error").as_string(), "harness.question_unsupported");
  checkInvariant(0, 0);
}

TEST_F(RunProxyTest, Limits) {
  // All three limits end with the same terminalState. They are told apart by the error and its
  // reason, and by the exit status: the two caps give 0, the wall time gives 1.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string scenario;  // empty: the default turn
    std::string error;     // of the last session_error
    std::string reason;
    int exit;
  };
  // In the token case the step-finish part reports 120 input and 16 output tokens against a cap of
  // 5, yet the run goes on until the completed tool part arrives. The 60 s pause after it keeps
  // the turn from finishing by itself, so only the cap can have ended the run.
  const Case cases[] = {
      {"iterations",
       {{"TRAVIK_ITERATIONS_CAP", "1"}},
       "",
       "harness.budget_exceeded",
       "iteration_cap_exceeded",
       0},
      // Tokens counted by deltas end the run only at the next tool result.
      {"tokens",
       {{"TRAVIK_TOKENS_CAP", "5"}},
       R"({"turns":[{"steps":[
         {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
         {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
         {"type":"message.part.updated","properties":{"part":{"id":"prt_s","sessionID":"$SESSION","messageID":"$MESSAGE",
           "type":"step-finish","tokens":{"input":120,"output":16,"reasoning":0}}}},
         {"type":"message.part.updated","properties":{"part":{"id":"prt_t","sessionID":"$SESSION","messageID":"$MESSAGE",
           "type":"tool","tool":"bash","callID":"call_1","state":{"status":"completed","input":{},"output":"x"}}}},
         {"delayMs":60000}]}]})",
       "harness.budget_exceeded",
       "token_cap_exceeded",
       0},
      // One minute of wall time scaled to 0.6 s, with a harness that sends nothing.
      {"walltime",
       {{"TRAVIK_WALLTIME_MINUTES", "1"}},
       R"({"turns":[{"steps":[{"delayMs":60000}]}]})",
       "harness.walltime_exceeded",
       "",
       1},
  };
  startHarness();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty scenario is not sent, which leaves the harness with its default turn for the
    // iteration case.
    resetCase(c.scenario);
    Env env = runEnv();
    for (auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(runToEnd(env), c.exit) << stderrText();
    object done = completion();
    EXPECT_EQ(done.at("terminalState").as_string(), "budget_exceeded");
    const object* err = lastOf(done, "session_error");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->at("error").as_string(), c.error);
    // The wall time case gives no reason, so an empty expectation means that the field is not
    // looked at.
    if (!c.reason.empty()) {
      EXPECT_EQ(err->at("reason").as_string(), c.reason);
    }
    if (c.name == "walltime") {
      EXPECT_EQ(done.at("errorDetails").as_object().at("message").as_string(), "walltime exceeded");
    }
    checkInvariant(0, 0);
  }
}

TEST_F(RunProxyTest, StopDirectives) {
  struct Case {
    std::string name;
    std::string responses;  // of the checkpoint endpoint
    std::string error;
  };
  // The first case stops in the answer to the first checkpoint, before a prompt is sent. The
  // second lets that one pass and stops in the next; it gives no reason, so the message ends after
  // the colon. In the third, stop is the string "true" and not a boolean, so it is ignored and the
  // run succeeds.
  const Case cases[] = {
      {"before the prompt",
       R"([{"status":200,"json":{"accepted":true,"directives":{"stop":true,"reason":"quota"}}}])",
       "stop directive received before prompt: quota"},
      {"during the turn",
       R"([{"status":200,"json":{"accepted":true}},{"status":200,"json":{"accepted":true,"directives":{"stop":true}}}])",
       "stop directive received: "},
      {"a string is no stop", R"([{"status":200,"json":{"accepted":true,"directives":{"stop":"true"}}}])",
       ""},
  };
  startHarness();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A turn long enough to meet the ticker's checkpoints.
    resetCase(
        R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
        {"delayMs":2000},{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
        {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
    // Has to come after resetCase(), which resets the platform.
    platform_.script(
        R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/run:7/checkpoint","responses":)" +
        c.responses + "}]}");
    const int exit = runToEnd(runEnv());
    object done = completion();
    if (c.error.empty()) {
      EXPECT_EQ(exit, 0);
      EXPECT_EQ(done.at("terminalState").as_string(), "succeeded");
      continue;
    }
    // A stop directive exits with 1, while a token or iteration cap, which has the same
    // terminalState, exits with 0.
    EXPECT_EQ(exit, 1) << stderrText();
    EXPECT_EQ(done.at("terminalState").as_string(), "budget_exceeded");
    EXPECT_EQ(done.at("errorDetails").as_object().at("message").as_string(), c.error);
    const object* err = lastOf(done, "session_error");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->at("error").as_string(), "harness.budget_exceeded");
    EXPECT_NE(stderrText().find("run-proxy: stop directive received (reason="), std::string::npos);
    checkInvariant(0, 0);
  }
}

TEST_F(RunProxyTest, ListenPortInUse) {
  startHarness();
  // Hold a port so the run cannot listen on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address has port 0, so the system picks a free port at bind(). getsockname() then
  // fills in the real one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Env env = runEnv();
  // The port is stored in network byte order and must be converted before it is printed into the
  // address.
  env.set("TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // Without its own port the run still does its work and delivers a succeeded completion. The
  // failure to listen shows only in the exit status and on standard error.
  EXPECT_EQ(runToEnd(env), 1);
  ::close(fd);
  EXPECT_EQ(completion().at("terminalState").as_string(), "succeeded");
  EXPECT_NE(stderrText().find("run-proxy error: listen tcp 127.0.0.1:"), std::string::npos) << stderrText();
  checkInvariant(0, 0);
}

// Needs neither harness nor platform, because the command ends before it would use them. Harness
// names are case-sensitive: "OpenCode" is refused while "opencode" passes. A missing or unknown
// name exits with 3, and an incomplete configuration behind a valid name exits with 1.
TEST_F(RunProxyTest, EntryRefusesUnknownHarness) {
  Env env;
  env.set("TRAVIK_HARNESS_ID", "OpenCode");
  auto r = runTravik({"run-proxy"}, env);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "error: unsupported harness \"OpenCode\" for run-proxy\n");
  r = runTravik({"run-proxy"}, Env());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "error: TRAVIK_HARNESS_ID is not set\n");
  env.set("TRAVIK_HARNESS_ID", "opencode");
  r = runTravik({"run-proxy"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("run-proxy error: run-proxy config: ", 0), 0u) << r.err;
}

// SIGTERM in each state of a run: the run ends "cancelled" with the cancellation in the
// completion's errorDetails, after aborting what runs.
TEST_F(RunProxyTest, SigtermInEachTurnState) {
  struct Case {
    std::string name;
    bool interactive;
    std::string scenario;
    std::string waitLine;  // stderr line after which the signal is sent
    std::string harnessScript;
  };
  const std::string busy =
      R"({"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}})";
  // The first case delays the harness's answer to the creation of a session by 1500 ms, so the
  // signal arrives while that request is open. The running case pauses for 60 s inside its turn,
  // and the last one stays at an unanswered question, so neither can end before the signal.
  const Case cases[] = {
      {"before the session", false, "", "stage=start ok",
       R"({"rules":[{"method":"POST","path":"/session","responses":[{"delayMs":1500}]}]})"},
      {"running", false, R"({"turns":[{"steps":[)" + busy + R"(,{"delayMs":60000}]}]})",
       "stage=send_prompt ok", ""},
      {"idle", true, "", "run-proxy: raw event received", ""},
      {"awaiting answer", true,
       R"({"turns":[{"steps":[)" + busy + R"(,{"question":{"questions":[{"question":"Go?"}]}}]}]})",
       "\"questionId\"", ""},
  };
  startHarness();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetCase(c.scenario);
    if (!c.harnessScript.empty()) request("POST", harnessURL_ + "/_standin/script", c.harnessScript);
    startProxy(runEnv(c.interactive));
    // The two interactive states are recognised by what the platform has received, a checkpoint in
    // phase idle or one with a question, and the other states by a line on standard error.
    if (c.name == "idle") {
      ASSERT_TRUE(waitFor([&] {
        auto cps = deliveries("checkpoint");
        // Looks at the newest checkpoint, because earlier ones were sent in other phases.
        return !cps.empty() && cps.back().body.at("phase").as_string() == "idle";
      }));
    } else if (c.name == "awaiting answer") {
      ASSERT_TRUE(waitFor([&] {
        for (auto& d : deliveries("checkpoint"))
          if (lastOf(d.body, "agent_question")) return true;
        return false;
      }));
    } else {
      ASSERT_TRUE(stderrHas(c.waitLine)) << stderrText();
    }
    ASSERT_TRUE(proxy_->signal(SIGTERM).ok());
    const int exit = waitProxy();
    object done = completion();
    // Cancelled or crashed, each of the four states gives exit status 1. They differ only in
    // terminalState and in how the message is worded.
    EXPECT_EQ(exit, 1) << stderrText();
    const std::string message(done.at("errorDetails").as_object().at("message").as_string());
    if (c.name == "before the session") {
      // The signal cancels the session's creation itself: the run could not establish
      // its session, and says why.
      EXPECT_EQ(done.at("terminalState").as_string(), "harness_crashed") << stderrText();
      EXPECT_NE(message.find("context canceled"), std::string::npos) << message;
    } else {
      EXPECT_EQ(done.at("terminalState").as_string(), "cancelled") << stderrText();
      EXPECT_EQ(message, "context canceled");
    }
    checkInvariant(0, 0);
  }
}

// A browser following /stream through a whole run sees every event once, in order, and
// then the done frame, which comes only once the platform has accepted the completion;
// a completion refused for good leaves the stream without one.
TEST_F(RunProxyTest, StreamEndsWithDoneOnlyAfterAcceptedCompletion) {
  struct Case {
    std::string name;
    std::string completeRule;  // scripted answers of the completion endpoint, "" none
    bool done;
  };
  // The slow answer leaves 300 ms between the completion's request and its acceptance. The 422 is
  // not retried, so that run ends without an accepted completion.
  const Case cases[] = {
      {"accepted after a slow answer", R"([{"delayMs":300}])", true},
      {"refused for good", R"([{"status":422,"json":{"error":"no"}}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.reset();
    // Each case uses the same run id, so files left by the case before would pass for this run's
    // own.
    fs::remove_all(home() + "/.travik");
    startHarness();
    platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/run:7/complete","responses":)" +
                     c.completeRule + "}]}");
    startProxy(runEnv(true));
    const std::string url = proxyURL();
    std::string seen;
    // Written by the browser thread and read here only after join(), as are seen and sawDone.
    size_t completionsAtDone = 0;
    bool sawDone = false;
    std::thread browser([&] {
      base::http::Request r;
      r.url = url + "/stream";
      r.headers.add("Origin", "http://app.travik.test");
      auto body = base::http::Client().open(base::Context::withTimeout(base::Context::background(), 60s), r);
      if (!body.ok()) return;
      for (;;) {
        auto chunk = (*body)->read();
        // An empty chunk marks the end of the stream.
        if (!chunk.ok() || chunk->empty()) break;
        seen.append(*chunk);
        // The search covers all text so far, so a frame split over two chunks is still found. The
        // count of completions is taken only once, at the moment the frame first appears.
        if (!sawDone && seen.find("event: done\n") != std::string::npos) {
          sawDone = true;
          completionsAtDone = deliveries("complete").size();
        }
      }
    });
    ASSERT_TRUE(waitFor([&] {
      for (auto& d : deliveries("checkpoint"))
        for (auto& k : kinds(d.body))
          if (k == "turn_complete") return true;
      return false;
    })) << stderrText();
    // An interactive run does not end with its turn, so the command is sent once turn_complete has
    // reached the platform.
    EXPECT_EQ(command(R"({"commandId":"c1","mode":"end"})").status, 200);
    const int exit = waitProxy();
    browser.join();
    // A completion refused for good does not change the exit status; the stream's missing done
    // frame is what tells the two cases apart.
    EXPECT_EQ(exit, 0) << stderrText();
    EXPECT_EQ(sawDone, c.done) << seen;
    if (c.done) {
      EXPECT_EQ(completionsAtDone, 1u) << "done before the completion was accepted";
      // Comparing the end of the text also shows that nothing follows the done frame.
      EXPECT_EQ(seen.substr(seen.size() - std::string("event: done\ndata: {}\n\n").size()),
                "event: done\ndata: {}\n\n");
    }
    // Every recorded event reached the stream once and in order.
    auto all = deliveries("complete");
    ASSERT_FALSE(all.empty());
    const auto& events = all.back().body.at("events").as_array();
    std::vector<int64_t> ids;
    std::smatch m;
    // Takes the number from each id line. The search goes on behind the newline of the last match,
    // where ^ matches again.
    for (auto it = seen.cbegin(); std::regex_search(it, seen.cend(), m, std::regex(R"((^|\n)id: (\d+)\n)"));
         it = m[0].second)
      ids.push_back(std::stoll(m[2]));
    // The same count as in the completion, together with ids that run from 1 upward without a gap,
    // rules out both lost and repeated events.
    ASSERT_EQ(ids.size(), events.size()) << seen;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i + 1));
    stopHarness();
  }
}

// A real browser (tests/browser/run_browser.js) follows an interactive run from the
// frontend's origin with EventSource, sends its commands with fetch, drops its stream
// mid-run and comes back from the last seq it saw; it must see every event once, in
// order, and then the done frame.
TEST_F(RunProxyTest, BrowserFollowsAnInteractiveRunAcrossAReconnect) {
  const BrowserTools tools = browserTools({"playwright-core/package.json"});
  if (!tools.missing.empty()) GTEST_SKIP() << "needs (scripts/install-deps installs them):" << tools.missing;
  startHarness();
  // The port is chosen before the proxy starts, because the page's origin has to be in the proxy's
  // environment from the beginning.
  const int pagePort = freePort();
  Env env = runEnv(true);
  env.set("TRAVIK_FRONTEND_URL", "http://127.0.0.1:" + std::to_string(pagePort));
  startProxy(env);
  const std::string url = proxyURL();
  Env browserEnv;
  // Both point into the test's directory, so files the browser puts there do not end up in the
  // user's home.
  browserEnv.set("HOME", dir_.path()).set("TMPDIR", dir_.path());
  // Blocks until the page's script is done. The script also ends the run with its own command, so
  // the proxy only has to be waited for afterwards.
  CommandResult page =
      runProgram(tools.node, {tools.dir + "/run_browser.js", url, tools.chromium, std::to_string(pagePort)},
                 browserEnv, tools.dir);
  EXPECT_EQ(page.exitCode, 0) << page.out << page.err << stderrText();
  EXPECT_EQ(waitProxy(), 0) << stderrText();

  // The page's ids are checked in order there; here they must cover every recorded event.
  auto seen = base::json::parseFirst(page.out);
  ASSERT_TRUE(seen.ok() && seen->is_object()) << page.out;
  object c = completion();
  EXPECT_EQ(c.at("terminalState").as_string(), "succeeded");
  // Equal counts are enough here, given that the page has already checked the order of the ids.
  EXPECT_EQ(seen->as_object().at("ids").as_array().size(), c.at("events").as_array().size()) << page.out;
  EXPECT_EQ(seen->as_object().at("done").to_number<int64_t>(), 1);
  EXPECT_EQ(seen->as_object().at("turns").to_number<int64_t>(), 2);
  checkInvariant(0, 0);
}

// A page of another origin (tests/browser/attack_browser.js) sends a prompt as a no-cors
// text/plain POST, a JSON POST and a /command/remove, with the frontend configured (as
// another origin) and without one: each is refused and nothing reaches the agent.
TEST_F(RunProxyTest, APageOfAnotherOriginCannotDriveTheRun) {
  const BrowserTools tools = browserTools({"playwright-core/package.json"});
  if (!tools.missing.empty()) GTEST_SKIP() << "needs (scripts/install-deps installs them):" << tools.missing;
  for (const bool frontend : {true, false}) {
    SCOPED_TRACE(frontend ? "frontend configured" : "no frontend");
    startHarness();
    Env env = runEnv(true);
    env.set("TRAVIK_FRONTEND_URL", frontend ? "http://127.0.0.1:" + std::to_string(freePort()) : "");
    startProxy(env);
    const std::string url = proxyURL();
    Env browserEnv;
    browserEnv.set("HOME", dir_.path()).set("TMPDIR", dir_.path());
    CommandResult page = runProgram(
        tools.node,
        {tools.dir + "/attack_browser.js", tools.chromium, std::to_string(freePort()), "--proxy", url},
        browserEnv, tools.dir);
    ASSERT_EQ(page.exitCode, 0) << page.out << page.err << stderrText();
    auto seen = boost::json::parse(page.out).as_object();
    // The simple requests go out all the same (their answers are opaque); the JSON one is
    // stopped at its preflight.
    EXPECT_EQ(seen.at("json").as_string(), "failed TypeError") << page.out;
    // The run ends by its own client's command (no Origin: not a browser).
    auto end = request("POST", url + "/command", R"({"commandId":"e1","mode":"end"})",
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(end.status, 200) << end.body;
    EXPECT_EQ(waitProxy(), 0) << stderrText();
    object c = completion();
    const std::string events = boost::json::serialize(c.at("events"));
    EXPECT_EQ(events.find("PWNED"), std::string::npos) << events;
    EXPECT_EQ(events.find("attack-"), std::string::npos) << events;
    EXPECT_EQ(events.find("keep-me"), std::string::npos) << events;
    for (const auto& e : c.at("events").as_array()) {
      const auto& o = e.as_object();
      if (o.at("kind").as_string() != "user_message") continue;
      EXPECT_EQ(o.at("payload").as_object().at("inputId").as_string(), "initial") << events;
    }
    stopHarness();
    platform_.reset();
  }
}

// What the run proxy reads before routing: the command routes take 64 KiB, the others
// nothing; a head announcing more is refused at once, and the server goes on answering.
TEST_F(RunProxyTest, BodiesOverARoutesLimitAreRefusedBeforeTheyAreRead) {
  startHarness();
  startProxy(runEnv(true));
  const std::string url = proxyURL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto statusOf = [&](const std::string& head) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      pollfd p{fd, POLLIN, 0};
      char chunk[512];
      while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
  };
  const std::pair<std::string, std::string> cases[] = {
      {"POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"POST /command HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /command/remove HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(statusOf(head), want) << head;
  auto end = request("POST", url + "/command", R"({"commandId":"e1","mode":"end"})",
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(end.status, 200) << end.body;
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  stopHarness();
}

// A command whose body is still arriving when the run ends is read and answered (the run
// has ended) before the completion goes out, not cut off.
TEST_F(RunProxyTest, ACommandInProgressAtTheEndFinishesBeforeTheCompletion) {
  startHarness();
  Env env = runEnv(true);
  env.set("TRAVIK_RUNPROXY_TIME_SCALE", "1");  // the whole 5 s shutdown grace
  startProxy(env);
  const std::string url = proxyURL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string body = R"({"commandId":"late","text":"one more thing"})";
  const std::string head =
      "POST /command HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string first = head + body.substr(0, 10);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // Bytes the server has not read yet are an idle connection's; give it time to read them.
  std::this_thread::sleep_for(300ms);

  auto end = request("POST", url + "/command", R"({"commandId":"e1","mode":"end"})",
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(end.status, 200) << end.body;
  // The run is over, but its completion waits for the command being read.
  EXPECT_FALSE(waitFor([&] { return !deliveries("complete").empty(); }, std::chrono::milliseconds(1500)));
  const std::string rest = body.substr(10);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  char chunk[1024];
  while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 409 Conflict") << answer;
  EXPECT_NE(answer.find("the run has ended"), std::string::npos) << answer;
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  const object done = completion();
  for (auto& e : done.at("events").as_array()) {
    const auto& o = e.as_object();
    if (o.at("kind").as_string() != "command_state") continue;
    EXPECT_NE(o.at("payload").as_object().at("commandId").as_string(), "late");
  }
  stopHarness();
}

// A signal while the completion is being retried does not stop its delivery.
TEST_F(RunProxyTest, SigtermDuringCompletionRetries) {
  startHarness();
  // The first attempt is refused and the answer to the second is held back for 300 ms. The signal
  // is sent as soon as the second request is logged, which puts it into that gap.
  platform_.script(
      R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/run:7/complete","responses":[{"status":503},{"delayMs":300}]}]})");
  startProxy(runEnv());
  ASSERT_TRUE(waitFor([&] { return deliveries("complete").size() >= 2; })) << stderrText();
  ASSERT_TRUE(proxy_->signal(SIGTERM).ok());
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  // Still two attempts: the signal neither cut the second one off nor caused a third.
  EXPECT_EQ(deliveries("complete").size(), 2u);
  EXPECT_EQ(completion().at("terminalState").as_string(), "succeeded");
  checkInvariant(0, 1);
}

// The fault matrix: each cell a whole run with platform or harness faults, ending with
// the delivery invariant.
TEST_F(RunProxyTest, FaultMatrix) {
  // The two counts say how many requests the scripted answers refuse, and checkInvariant() uses
  // them to tell refused from accepted deliveries. They have to agree with the "times" values of
  // the same cell.
  struct Cell {
    std::string name;
    std::string checkpointResponses;  // scripted answers of the checkpoint endpoint, "" none
    std::string completeResponses;    // scripted answers of the completion endpoint
    size_t failedCheckpoints;
    size_t failedCompletions;
    std::string harnessFault;  // "kill" or "cut" mid-turn, "" none
    std::string terminal;
    int exit;
  };
  // Three refusals use up all attempts of one checkpoint, so it fails as a whole and its events
  // must travel with a later delivery.
  const std::string five = R"({"status":503,"times":3})";
  // A completion has five attempts. Refusing two lets the third through, while refusing five
  // leaves the body in the spool file, still with terminalState succeeded and exit status 0. The
  // cell that fails both endpoints shows that events refused as checkpoints are not lost when the
  // completion fails too.
  const Cell cells[] = {
      {"checkpoints 5xx", "[" + five + "]", "", 3, 0, "", "succeeded", 0},
      {"checkpoints dropped", R"([{"drop":true,"times":3}])", "", 3, 0, "", "succeeded", 0},
      {"checkpoints time out", R"([{"delayMs":2000,"times":3}])", "", 3, 0, "", "succeeded", 0},
      {"completion 5xx then accepted", "", R"([{"status":500,"times":2}])", 0, 2, "", "succeeded", 0},
      {"completion refused for good", "", R"([{"status":503,"times":5}])", 0, 5, "", "succeeded", 0},
      {"completion dropped for good", "[" + five + "]", R"([{"drop":true,"times":5}])", 3, 5, "", "succeeded",
       0},
      {"harness killed mid-turn", "", "", 0, 0, "kill", "harness_crashed", 1},
      {"event stream cut", "", "", 0, 0, "cut", "harness_crashed", 1},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    platform_.reset();
    // All cells share one run id, so a spool file from an earlier cell would be taken for this
    // one's.
    fs::remove_all(home() + "/.travik");
    startHarness();
    // Without a harness fault the turn pauses for 400 ms and then finishes. With one it hangs for
    // 60 s after its first text, so it cannot finish before the harness is stopped.
    if (c.harnessFault.empty()) {
      scenario(
          R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
        {"type":"message.part.updated","properties":{"part":{"id":"prt_1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"half"}}},
        {"delayMs":400},
        {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
        {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
    } else {
      scenario(
          R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
        {"type":"message.part.updated","properties":{"part":{"id":"prt_1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"half"}}},
        {"delayMs":60000}]}]})");
    }
    // Joins up to two rules with a comma. If a cell has neither, nothing is scripted and the
    // platform gives its ordinary answers.
    std::string rules;
    if (!c.checkpointResponses.empty())
      rules += R"({"method":"POST","path":"/sandbox-self/runs/run:7/checkpoint","responses":)" +
               c.checkpointResponses + "}";
    if (!c.completeResponses.empty()) {
      if (!rules.empty()) rules += ",";
      rules += R"({"method":"POST","path":"/sandbox-self/runs/run:7/complete","responses":)" +
               c.completeResponses + "}";
    }
    if (!rules.empty()) platform_.script(R"({"rules":[)" + rules + "]}");
    Env env = runEnv();
    // Time-outs of the platform client are not scaled; the run waits them out.
    startProxy(env);
    if (c.harnessFault == "kill") {
      // The fault has to hit a run that is already receiving events; earlier it would test the
      // start of the run and not the middle of a turn.
      ASSERT_TRUE(stderrHas("run-proxy: raw event received")) << stderrText();
      stopHarness();
    } else if (c.harnessFault == "cut") {
      ASSERT_TRUE(stderrHas("run-proxy: raw event received")) << stderrText();
      // A malformed chunk ends the stream for the reader: the harness closes it by
      // exiting after a SIGTERM.
      ASSERT_TRUE(harness_->signal(SIGTERM).ok());
    }
    // The limit is twice the usual one, because the cell with time-outs waits through three of
    // them at full length.
    EXPECT_EQ(waitProxy(120s), c.exit) << stderrText();
    // After five refusals there is no accepted completion to judge, and checkInvariant() turns to
    // the spool file.
    if (c.failedCompletions < 5) {
      EXPECT_EQ(completion().at("terminalState").as_string(), c.terminal);
    }
    checkInvariant(c.failedCheckpoints, c.failedCompletions);
    // The next cell starts a harness of its own, so this one is stopped and reaped first, even if
    // the fault has already ended it.
    stopHarness();
  }
}

// ---- Durable runs: what the platform finally holds after crashes, full disks and an
// unreachable platform, with the run's journal and the delivery of left-behind runs.

// What the platform holds for one run: the checkpoints' seqs (each delivery id counted
// once) and the one completion.
struct Held {
  std::vector<int64_t> checkpointSeqs;
  std::optional<object> completion;
  size_t completionDeliveries = 0;
};

class DurableRunTest : public RunProxyTest {
 protected:
  std::string runsDir() const { return home() + "/.travik/runs"; }
  std::string folder(const std::string& runID) const { return runsDir() + "/" + runID; }
  std::string journalOf(const std::string& runID) const { return folder(runID) + "/events.jsonl"; }
  size_t journalLines(const std::string& runID) const {
    auto text = base::readFile(journalOf(runID));
    return text.ok() ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  Held held(const std::string& runID) {
    Held h;
    std::set<std::string> seen;
    for (auto& entry : platform_.log()) {
      const auto& e = entry.as_object();
      const std::string path(e.at("path").as_string());
      const std::string prefix = "/sandbox-self/runs/" + runID + "/";
      if (path.rfind(prefix, 0) != 0) continue;
      auto body = base::json::parseFirst(std::string(e.at("body").as_string()));
      if (!body.ok() || !body->is_object()) continue;
      const std::string id(body->as_object().at("deliveryId").as_string());
      if (!seen.insert(id).second) continue;  // a repeat the platform drops
      if (path == prefix + "complete") {
        ++h.completionDeliveries;
        h.completion = body->as_object();
        continue;
      }
      const auto& events = body->as_object().at("events");
      if (!events.is_array()) continue;
      for (auto& ev : events.as_array())
        h.checkpointSeqs.push_back(ev.as_object().at("seq").to_number<int64_t>());
    }
    return h;
  }

  // Every seq once, in order, in one completion whose hash is right; checkpoints never
  // carry a seq twice. Returns the completion.
  object checkHeld(const std::string& runID, const std::string& terminal, size_t atLeastEvents) {
    Held h = held(runID);
    EXPECT_EQ(h.completionDeliveries, 1u) << runID << "\n" << stderrText();
    if (!h.completion) return {};
    const object& c = *h.completion;
    EXPECT_EQ(c.at("terminalState").as_string(), terminal) << runID;
    std::vector<harnessruntime::NormalizedEvent> events;
    if (c.at("events").is_array()) {
      for (auto& e : c.at("events").as_array()) {
        auto decoded = harnessruntime::decodeNormalizedEvent(*base::json::encode(e));
        EXPECT_TRUE(decoded.ok());
        if (decoded.ok()) events.push_back(std::move(*decoded));
      }
    }
    EXPECT_GE(events.size(), atLeastEvents) << runID;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Seq, static_cast<int64_t>(i + 1)) << runID << ": seq missing or out of order";
      if (events[i].Seq != static_cast<int64_t>(i + 1)) break;
    }
    EXPECT_EQ(c.at("transcriptHash").as_string(), runproxy::checkpoint::TranscriptHash(events)) << runID;
    std::set<int64_t> once;
    for (int64_t s : h.checkpointSeqs) {
      EXPECT_TRUE(once.insert(s).second) << runID << ": seq " << s << " checkpointed twice";
      EXPECT_LE(s, static_cast<int64_t>(events.size()));
    }
    EXPECT_FALSE(fs::exists(folder(runID))) << runID << ": the delivered run's folder stays";
    return c;
  }

  // A second run (run:8, the default turn) that delivers what was left behind.
  int nextRun(const std::string& runID = "run:8") {
    resetCase("");
    Env env = runEnv();
    env.set("TRAVIK_RUN_ID", runID);
    return runToEnd(env);
  }

  void killProxy() {
    ASSERT_TRUE(proxy_->signal(SIGKILL).ok());
    EXPECT_EQ(waitProxy(), -1);
  }

  static std::string slowTurn(int deltas) {
    return R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"deltas":)" +
           std::to_string(deltas) + R"(},{"delayMs":60000}]}]})";
  }
  void scriptRun(const std::string& runID, const std::string& kind, const std::string& responses) {
    platform_.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/)" + runID + "/" + kind +
                     R"(","responses":)" + responses + "}]}");
  }
};

// kill -9 in the middle of a turn, in each state of the platform: the next start
// delivers the journal (or the kept completion), and the platform ends up with every
// event once.
TEST_F(DurableRunTest, KillNineMidTurn) {
  struct Cell {
    std::string name;
    std::string checkpointRule;  // of run:7, "" none
    std::string completeRule;
    std::string killWhen;  // "journal", "checkpoint" (the second arrived), "completion"
    bool resetBetween;     // the platform refused what it got: it holds none of it
    std::string terminal;
  };
  const Cell cells[] = {
      {"platform up", "", "", "journal", false, "failed"},
      {"platform down", R"([{"status":503,"times":1000}])", R"([{"status":503,"times":1000}])", "journal",
       true, "failed"},
      {"during a checkpoint", R"([{"status":200},{"delayMs":5000}])", "", "checkpoint", false, "failed"},
      {"during the completion", "", R"([{"delayMs":5000}])", "completion", false, "succeeded"},
  };
  startHarness();
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() + "/.travik");
    resetCase(c.killWhen == "completion" ? "" : slowTurn(350));
    if (!c.checkpointRule.empty()) scriptRun("run:7", "checkpoint", c.checkpointRule);
    if (!c.completeRule.empty()) scriptRun("run:7", "complete", c.completeRule);
    startProxy(runEnv());
    if (c.killWhen == "journal") {
      ASSERT_TRUE(waitFor([&] { return journalLines("run:7") >= 300; })) << stderrText();
    } else if (c.killWhen == "checkpoint") {
      ASSERT_TRUE(waitFor([&] { return deliveries("checkpoint").size() >= 2; })) << stderrText();
    } else {
      ASSERT_TRUE(waitFor([&] { return !deliveries("complete").empty(); })) << stderrText();
      EXPECT_TRUE(fs::exists(folder("run:7") + "/completion.json")) << "kept before its first attempt";
    }
    killProxy();
    ASSERT_TRUE(fs::exists(journalOf("run:7")));
    if (c.resetBetween) platform_.reset();
    // The next start delivers in the background and runs its own run meanwhile.
    EXPECT_EQ(nextRun(), 0) << stderrText();
    EXPECT_NE(stderrText().find("run-proxy: delivered left-behind run \"run:7\""), std::string::npos)
        << stderrText();
    const size_t recorded = c.killWhen == "journal" ? 300 : c.killWhen == "checkpoint" ? 100 : 5;
    object done = checkHeld("run:7", c.terminal, recorded);
    if (c.terminal == "failed") {
      ASSERT_TRUE(done.contains("errorDetails"));
      EXPECT_EQ(done.at("errorDetails").as_object().at("message").as_string(),
                "run-proxy ended without a completion");
      EXPECT_EQ(done.at("generation").to_number<int64_t>(), 2);
      EXPECT_FALSE(std::string(done.at("harnessSessionId").as_string()).empty());
    }
    checkHeld("run:8", "succeeded", 5);
  }
}

// SIGTERM while the completion cannot get through, then SIGKILL 2 s later: the kept
// completion goes out at the next start, with its own delivery id.
TEST_F(DurableRunTest, SigtermThenSigkill) {
  startHarness();
  resetCase(slowTurn(20));
  scriptRun("run:7", "complete", R"([{"delayMs":20000,"times":10}])");
  startProxy(runEnv());
  ASSERT_TRUE(waitFor([&] { return journalLines("run:7") >= 20; })) << stderrText();
  ASSERT_TRUE(proxy_->signal(SIGTERM).ok());
  ASSERT_TRUE(waitFor([&] { return !deliveries("complete").empty(); })) << stderrText();
  std::this_thread::sleep_for(2s);
  killProxy();
  const std::string kept = *base::readFile(folder("run:7") + "/completion.json");
  platform_.reset();
  EXPECT_EQ(nextRun(), 0) << stderrText();
  object done = checkHeld("run:7", "cancelled", 20);
  EXPECT_EQ(*base::json::encode(done), *base::json::encode(*base::json::parseFirst(kept)))
      << "the kept body is sent as it is";
}

// The platform is down for a whole run: the run keeps its completion and exits 0; the
// next start delivers it. Two runs left behind at once are both delivered.
TEST_F(DurableRunTest, PlatformDownForWholeRunsThenUp) {
  startHarness();
  for (const std::string run : {"run:7", "run:9"}) {
    resetCase("");
    for (const std::string down : {"run:7", "run:9"}) {
      scriptRun(down, "checkpoint", R"([{"status":503,"times":1000}])");
      scriptRun(down, "complete", R"([{"status":503,"times":1000}])");
    }
    Env env = runEnv();
    env.set("TRAVIK_RUN_ID", run);
    EXPECT_EQ(runToEnd(env), 0) << stderrText();
    EXPECT_TRUE(fs::exists(folder(run) + "/completion.json")) << stderrText();
    EXPECT_NE(stderrText().find("run-proxy: completion spooled to " + folder(run) + "/completion.json"),
              std::string::npos);
  }
  platform_.reset();
  EXPECT_EQ(nextRun(), 0) << stderrText();
  EXPECT_NE(stderrText().find("run-proxy: runs folder " + runsDir() + " holds "), std::string::npos);
  EXPECT_NE(stderrText().find(" in 2 left-behind runs"), std::string::npos) << stderrText();
  checkHeld("run:7", "succeeded", 5);
  checkHeld("run:9", "succeeded", 5);
  checkHeld("run:8", "succeeded", 5);
  EXPECT_TRUE(fs::is_empty(runsDir()));
}

// A folder whose owner still runs is left alone by a second run-proxy and by the
// subcommand; once the owner is gone, `travik run-proxy deliver` delivers it.
TEST_F(DurableRunTest, LiveOwnersAreLeftAloneAndDeliverDoesTheRest) {
  startHarness();
  resetCase(slowTurn(30));
  scriptRun("run:7", "complete", R"([{"status":503,"times":1000}])");
  startProxy(runEnv());
  ASSERT_TRUE(waitFor([&] { return journalLines("run:7") >= 30; })) << stderrText();
  auto owner = std::move(proxy_);

  // A second run beside it.
  Env env = runEnv();
  env.set("TRAVIK_RUN_ID", "run:8");
  resetCase("");
  scriptRun("run:7", "complete", R"([{"status":503,"times":1000}])");
  EXPECT_EQ(runToEnd(env), 0) << stderrText();
  EXPECT_NE(stderrText().find("run-proxy: run folder " + folder("run:7") +
                              " belongs to a running run-proxy; left alone"),
            std::string::npos)
      << stderrText();
  Env deliverEnv;
  deliverEnv.set("HOME", home())
      .set("TRAVIK_API_URL", platform_.url())
      .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
      .set("TRAVIK_SANDBOX_TOKEN", kStandinToken);
  CommandResult r = runTravik({"run-proxy", "deliver"}, deliverEnv);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("belongs to a running run-proxy; left alone"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("delivered 0, kept 0, in use 1"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(journalOf("run:7")));

  // The owner dies; the platform still refuses: kept, and said so, exit 1.
  ASSERT_TRUE(owner->signal(SIGKILL).ok());
  (void)owner->wait(base::Context::withTimeout(base::Context::background(), 10s));
  platform_.reset();
  scriptRun("run:7", "complete", R"([{"status":400,"body":"not now"}])");
  // A run of 8 days ago: still kept, and said to be old.
  const timeval old[2] = {{::time(nullptr) - 8 * 86400, 0}, {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimes((folder("run:7") + "/run.json").c_str(), old), 0);
  r = runTravik({"run-proxy", "deliver"}, deliverEnv);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" (older than 7 days, still kept)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left-behind run \"run:7\" not delivered, kept in " + folder("run:7") +
                       ": completion endpoint returned 400: not now"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(kStandinToken), std::string::npos);
  // Up again.
  platform_.reset();
  r = runTravik({"run-proxy", "deliver"}, deliverEnv);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("delivered left-behind run \"run:7\": its kept completion"), std::string::npos)
      << "the completion built at the failed attempt is the one sent\n"
      << r.out;
  EXPECT_NE(r.out.find("delivered 1, kept 0, in use 0"), std::string::npos) << r.out;
  checkHeld("run:7", "failed", 30);
  r = runTravik({"run-proxy", "deliver"}, Env());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "configuration error: TRAVIK_API_URL not set\n");
}

// HOME's runtime tree on a small filesystem that fills: at start, mid-run, and at the
// completion. Nothing is lost silently: the run goes on from memory, the failure is
// logged once with its cause, and the exit status says whether the completion was
// accepted or kept.
TEST_F(DurableRunTest, DiskFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Cell {
    std::string name;
    std::string size;     // of the tmpfs
    bool full;            // filled before the run
    bool platformDown;    // the completion is refused for good
    std::string warning;  // expected on stderr
    int exit;
  };
  const Cell cells[] = {
      {"at start", "64k", true, false, "warning: run-proxy: the run keeps no journal: ", 0},
      {"mid-run", "256k", false, false, "run-proxy: event journal failed: write ", 0},
      {"at the completion, platform down", "256k", false, true, "run-proxy: completion spool failed: ", 1},
  };
  startHarness();
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    const std::string tree = home() + "/.travik";
    fs::remove_all(tree);
    fs::create_directories(tree);
    ASSERT_EQ(::mount("tmpfs", tree.c_str(), "tmpfs", 0, ("size=" + c.size + ",mode=0700").c_str()), 0)
        << std::strerror(errno);
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{tree};
    if (c.full) {
      // Every block taken: the run's folder can be made, but nothing written into it.
      base::UniqueFd fd(::open((tree + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      const std::string block(4096, 'x');
      while (::write(fd.get(), block.data(), block.size()) > 0) {
      }
    }
    resetCase(
        R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"deltas":3000,"text":")" +
        std::string(200, 'w') + R"("},
      {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
      {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
    if (c.platformDown) scriptRun("run:7", "complete", R"([{"status":503,"times":1000}])");
    EXPECT_EQ(runToEnd(runEnv()), c.exit) << stderrText();
    const std::string err = stderrText();
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    if (c.name != "at start") {
      EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
      size_t failures = 0;
      for (size_t at = err.find("event journal failed"); at != std::string::npos;
           at = err.find("event journal failed", at + 1))
        ++failures;
      EXPECT_EQ(failures, 1u) << "logged once";
    }
    if (c.exit == 0) {
      checkHeld("run:7", "succeeded", 3000);
    } else {
      EXPECT_NE(
          err.find("run-proxy error: the completion was neither accepted by the platform nor kept on disk"),
          std::string::npos)
          << err;
    }
    EXPECT_EQ(err.find(kStandinToken), std::string::npos);
  }
}

// A subscriber that comes back from seq 1 of a 20,000-event run gets all of them, in
// order, from the run's journal, and then the live rest.
TEST_F(DurableRunTest, ReplayOfTwentyThousandEventsFromSeqOne) {
  startHarness();
  scenario(
      R"({"turns":[{"match":"WAIT","steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"deltas":20000},{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
      {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
  Env env = runEnv(true);
  env.set("TRAVIK_PROMPT", "WAIT");
  startProxy(env);
  const std::string url = proxyURL();
  ASSERT_TRUE(waitFor([&] { return journalLines("run:7") >= 20000; }, 60s)) << stderrText();
  base::http::Request r;
  r.url = url + "/stream";
  r.headers.add("Last-Event-ID", "1");
  auto body = base::http::Client().open(base::Context::withTimeout(base::Context::background(), 60s), r);
  ASSERT_TRUE(body.ok()) << body.error().text();
  std::string seen;
  int64_t expect = 2;
  bool ordered = true;
  size_t parsed = 0;
  std::smatch m;
  const std::regex id(R"((^|\n)id: (\d+)\nevent: ([a-z_]+)\n)");
  while (expect < 20002) {
    auto chunk = (*body)->read();
    if (!chunk.ok() || chunk->empty()) break;
    seen.append(*chunk);
    const size_t cut = seen.rfind("\n\n");
    if (cut == std::string::npos) continue;
    std::string whole = seen.substr(0, cut + 2);
    seen.erase(0, cut + 2);
    for (auto it = whole.cbegin(); std::regex_search(it, whole.cend(), m, id); it = m[0].second) {
      ASSERT_NE(m[3], "gap") << "no gap: the journal has every event";
      if (std::stoll(m[2]) != expect) ordered = false;
      ++expect;
      ++parsed;
    }
  }
  EXPECT_TRUE(ordered);
  EXPECT_GE(parsed, 20000u) << "every event after seq 1";
  EXPECT_EQ(command(R"({"commandId":"c1","mode":"end"})").status, 200);
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  checkHeld("run:7", "succeeded", 20000);
}

// A real browser that reloads after a long first turn (far more events than the stream
// buffers) shows the whole transcript again, from the run's journal.
TEST_F(DurableRunTest, BrowserReloadShowsTheWholeTranscript) {
  const BrowserTools tools = browserTools({"playwright-core/package.json"});
  if (!tools.missing.empty()) GTEST_SKIP() << "needs (scripts/install-deps installs them):" << tools.missing;
  startHarness();
  scenario(
      R"({"turns":[{"steps":[{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"deltas":3000},{"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
      {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})");
  const int pagePort = freePort();
  Env env = runEnv(true);
  env.set("TRAVIK_FRONTEND_URL", "http://127.0.0.1:" + std::to_string(pagePort));
  startProxy(env);
  const std::string url = proxyURL();
  Env browserEnv;
  browserEnv.set("HOME", dir_.path()).set("TMPDIR", dir_.path());
  CommandResult page = runProgram(
      tools.node, {tools.dir + "/run_browser.js", url, tools.chromium, std::to_string(pagePort), "reload"},
      browserEnv, tools.dir);
  EXPECT_EQ(page.exitCode, 0) << page.out.substr(0, 2000) << page.err << stderrText();
  EXPECT_EQ(waitProxy(), 0) << stderrText();
  auto seen = base::json::parseFirst(page.out);
  ASSERT_TRUE(seen.ok() && seen->is_object()) << page.out.substr(0, 2000);
  object c = checkHeld("run:7", "succeeded", 3000);
  EXPECT_EQ(seen->as_object().at("ids").as_array().size(), c.at("events").as_array().size());
  EXPECT_GT(seen->as_object().at("before").to_number<int64_t>(), 3000);
  EXPECT_EQ(seen->as_object().at("gaps").to_number<int64_t>(), 0);
}

// A journal that reaches its limit ends the run "failed" as a budget trip would; the
// completion still carries every event, from memory.
TEST_F(DurableRunTest, JournalLimitEndsTheRun) {
  startHarness();
  resetCase(slowTurn(3000));
  Env env = runEnv();
  env.set("TRAVIK_RUNPROXY_JOURNAL_LIMIT", "20000");
  EXPECT_EQ(runToEnd(env), 1) << stderrText();
  object c = checkHeld("run:7", "failed", 10);
  EXPECT_EQ(c.at("errorDetails").as_object().at("message").as_string(),
            "run journal reached its limit of 20000 bytes");
  const object* err = lastOf(c, "session_error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->at("error").as_string(), "harness.budget_exceeded");
  EXPECT_EQ(err->at("reason").as_string(), "journal_limit_exceeded");
  EXPECT_NE(stderrText().find("run-proxy error: run journal reached its limit of 20000 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace travik::testing
