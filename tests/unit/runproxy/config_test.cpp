/*
 * Checks how a run's settings are read from environment variables, and how the caps in those
 * settings end a run between turns. The settings tests copy a minimal valid map, change a few
 * entries and hand it to the loader through a lookup function. The artifact tests add a temporary
 * folder, because a load in import mode reads a real file and then deletes it. The policy tests
 * fill the settings struct directly and use a clock that returns a local variable, so deadlines
 * pass without waiting.
 */
#include "runproxy/command/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "runproxy/policy/policy.h"

namespace travik::runproxy {
namespace {

using Env = std::map<std::string, std::string>;

// Returned by value, so each test edits its own copy. The token has a distinctive value that the
// variable table searches for in error texts.
Env requiredEnv() {
  return {{"TRAVIK_API_URL", "https://api.example.test"},
          {"TRAVIK_SANDBOX_ID", "sbx_1"},
          {"TRAVIK_SANDBOX_TOKEN", "tok-secret-31337"},
          {"TRAVIK_RUN_ID", "run_1"},
          {"TRAVIK_HARNESS_ID", "opencode"},
          {"TRAVIK_PROMPT", "fix the build"}};
}

// An absent name comes back as an empty string, so the loader sees no difference between unset and
// empty. Tests can therefore blank a variable instead of erasing it.
base::Result<command::RunConfig> load(const Env& env) {
  return command::loadRunConfig([&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(LoadRunConfig, RequiredVariablesAreCheckedInOrder) {
  const char* order[] = {"TRAVIK_API_URL", "TRAVIK_SANDBOX_ID", "TRAVIK_SANDBOX_TOKEN",
                         "TRAVIK_RUN_ID",  "TRAVIK_HARNESS_ID", "TRAVIK_PROMPT"};
  // Removing the variables from the back, each load reports the first one still missing.
  for (size_t missingFrom = 0; missingFrom < 6; ++missingFrom) {
    Env env = requiredEnv();
    // With missingFrom = 4, both TRAVIK_HARNESS_ID and TRAVIK_PROMPT are blank and the error must
    // name TRAVIK_HARNESS_ID. A loader that looked at the prompt first would fail here.
    for (size_t i = missingFrom; i < 6; ++i) env[order[i]] = "";
    // Neither flag excuses a missing prompt: with missingFrom = 5 only TRAVIK_PROMPT is blank, and
    // the load must still fail.
    env["TRAVIK_SKIP_INITIAL_PROMPT"] = "true";
    env["TRAVIK_INTERACTIVE"] = "true";
    auto cfg = load(env);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(), std::string("required env var ") + order[missingFrom] + " is not set");
  }
}

TEST(LoadRunConfig, DefaultsWithOnlyTheRequiredVariables) {
  auto cfg = load(requiredEnv());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Mode, "fresh");
  EXPECT_EQ(cfg->Generation, 1);
  EXPECT_EQ(cfg->WalltimeMinutes, 60);
  // Zero means no cap; the policy cases below let 1000000 tokens pass with it.
  EXPECT_EQ(cfg->TokensCap, 0);
  EXPECT_EQ(cfg->IterationsCap, 0);
  EXPECT_EQ(cfg->WrapperVersion, "dev");
  EXPECT_EQ(cfg->ListenAddr, ":9100");
  EXPECT_EQ(cfg->FrontendOrigin, "");
  EXPECT_FALSE(cfg->Interactive);
  EXPECT_FALSE(cfg->SkipInitialPrompt);
  EXPECT_EQ(cfg->ImportArtifact, nullptr);
  // Without TRAVIK_PROJECT_PATH the working directory is used, so the expected value has to be
  // computed when the test runs.
  EXPECT_EQ(cfg->ProjectPath, std::filesystem::current_path().string());
  EXPECT_EQ(cfg->SandboxToken, "tok-secret-31337");
}

TEST(LoadRunConfig, VariableTable) {
  // A case uses either error or check. With an error set, check is not called and may be null;
  // with an empty error it must be callable, since calling an empty std::function throws.
  struct Case {
    Env extra;
    std::string error;  // empty: loads
    std::function<void(const command::RunConfig&)> check;
  };
  // Unusable caps and walltimes fall back to a default without an error, while a bad generation,
  // launch mode or frontend URL fails the load.
  const Case cases[] = {
      {{{"TRAVIK_INTERACTIVE", "TRUE"}, {"TRAVIK_SKIP_INITIAL_PROMPT", "True"}},
       "",
       [](auto& c) {
         // The word is compared without regard to case.
         EXPECT_TRUE(c.Interactive);
         EXPECT_TRUE(c.SkipInitialPrompt);
       }},
      {{{"TRAVIK_INTERACTIVE", "1"}, {"TRAVIK_SKIP_INITIAL_PROMPT", "yes"}},
       "",
       [](auto& c) {
         // "1" and "yes" are read as false, not reported as errors.
         EXPECT_FALSE(c.Interactive);
         EXPECT_FALSE(c.SkipInitialPrompt);
       }},
      {{{"TRAVIK_TOKENS_CAP", "lots"}, {"TRAVIK_ITERATIONS_CAP", "-3"}, {"TRAVIK_WALLTIME_MINUTES", "0"}},
       "",
       [](auto& c) {
         // Text that is no number gives 0, a negative cap is kept as it is, and a walltime of 0
         // becomes the default 60.
         EXPECT_EQ(c.TokensCap, 0);
         EXPECT_EQ(c.IterationsCap, -3);
         EXPECT_EQ(c.WalltimeMinutes, 60);
       }},
      {{{"TRAVIK_TOKENS_CAP", "5000"}, {"TRAVIK_ITERATIONS_CAP", "+7"}, {"TRAVIK_WALLTIME_MINUTES", " 5"}},
       "",
       [](auto& c) {
         // A plus sign is accepted but a leading space is not: " 5" gives the default 60 instead
         // of 5.
         EXPECT_EQ(c.TokensCap, 5000);
         EXPECT_EQ(c.IterationsCap, 7);
         EXPECT_EQ(c.WalltimeMinutes, 60);
       }},
      {{{"TRAVIK_TOKENS_CAP", "99999999999999999999"}, {"TRAVIK_WALLTIME_MINUTES", "15"}},
       "",
       [](auto& c) {
         // Twenty nines do not fit in 64 bits. The cap becomes 0 and is not clamped to the largest
         // value.
         EXPECT_EQ(c.TokensCap, 0);
         EXPECT_EQ(c.WalltimeMinutes, 15);
       }},
      {{{"TRAVIK_WRAPPER_GENERATION", "0"}}, "", [](auto& c) { EXPECT_EQ(c.Generation, 0); }},
      {{{"TRAVIK_WRAPPER_GENERATION", "12"}}, "", [](auto& c) { EXPECT_EQ(c.Generation, 12); }},
      {{{"TRAVIK_WRAPPER_GENERATION", "-1"}},
       "TRAVIK_WRAPPER_GENERATION must be a non-negative integer",
       nullptr},
      {{{"TRAVIK_WRAPPER_GENERATION", "two"}},
       "TRAVIK_WRAPPER_GENERATION must be a non-negative integer",
       nullptr},
      {{{"TRAVIK_WRAPPER_GENERATION", "2x"}},
       "TRAVIK_WRAPPER_GENERATION must be a non-negative integer",
       nullptr},
      {{{"TRAVIK_LAUNCH_MODE", "Fresh"}}, "invalid TRAVIK_LAUNCH_MODE \"Fresh\"", nullptr},
      {{{"TRAVIK_LAUNCH_MODE", "attach_existing"}},
       "TRAVIK_HARNESS_SESSION_ID is required for attach_existing",
       nullptr},
      {{{"TRAVIK_LAUNCH_MODE", "attach_existing"}, {"TRAVIK_HARNESS_SESSION_ID", "ses_9"}},
       "",
       [](auto& c) {
         EXPECT_EQ(c.Mode, "attach_existing");
         EXPECT_EQ(c.ExactSessionID, "ses_9");
       }},
      {{{"TRAVIK_LAUNCH_MODE", "import_artifact"}},
       "required env var TRAVIK_SESSION_ARTIFACT_PATH is not set",
       nullptr},
      {{{"TRAVIK_FRONTEND_URL", "  HTTPS://App.Example.test:8443/runs/1?x=y "}},
       "",
       [](auto& c) { EXPECT_EQ(c.FrontendOrigin, "https://app.example.test:8443"); }},
      {{{"TRAVIK_FRONTEND_URL", "app.example.test:8443"}},
       "TRAVIK_FRONTEND_URL must be an absolute URL origin",
       nullptr},
      // The origin is checked before the launch mode.
      {{{"TRAVIK_FRONTEND_URL", "app.example.test"}, {"TRAVIK_LAUNCH_MODE", "bogus"}},
       "TRAVIK_FRONTEND_URL must be an absolute URL origin",
       nullptr},
      {{{"TRAVIK_WRAPPER_VERSION", "1.4.2"},
        {"TRAVIK_RUN_PROXY_ADDR", "127.0.0.1:9200"},
        {"TRAVIK_POLICY_VERSION", "p3"},
        {"TRAVIK_MODEL_PROVIDER_ID", "anthropic"},
        {"TRAVIK_MODEL_ID", "m-large"},
        {"TRAVIK_STREAM_NONCE", "n0nce"},
        {"TRAVIK_PROJECT_PATH", "/workspace/demo"}},
       "",
       [](auto& c) {
         EXPECT_EQ(c.WrapperVersion, "1.4.2");
         EXPECT_EQ(c.ListenAddr, "127.0.0.1:9200");
         EXPECT_EQ(c.PolicyVersion, "p3");
         EXPECT_EQ(c.ModelProviderID, "anthropic");
         EXPECT_EQ(c.ModelID, "m-large");
         EXPECT_EQ(c.StreamNonce, "n0nce");
         EXPECT_EQ(c.ProjectPath, "/workspace/demo");
       }},
  };
  for (const Case& tc : cases) {
    // Starts afresh for each case, so that variables from one case do not reach the next.
    Env env = requiredEnv();
    std::string trace;
    for (auto& [k, v] : tc.extra) {
      env[k] = v;
      trace += k + "=" + v + " ";
    }
    // All cases share one test, so the variables of the case are what identifies it in a failure
    // message.
    SCOPED_TRACE(trace);
    auto cfg = load(env);
    if (!tc.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().text(), tc.error);
      // Every case carries the token through requiredEnv(), so this also guards each error text
      // against quoting it.
      EXPECT_EQ(cfg.error().text().find("tok-secret-31337"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    tc.check(*cfg);
  }
}

// Gives each test a folder of its own, because a successful import deletes the file it was given.
class ArtifactFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "travik-runcfg-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in its argument. That is why it needs a
    // writable string, and why pattern is read only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ArtifactFile, ImportConsumesTheFile) {
  const auto path = dir_ / "session.json";
  // The unnamed stream is closed at the end of this statement, so the text is on file before the
  // load reads it.
  std::ofstream(path) << "{\"info\":{}}\n";
  Env env = requiredEnv();
  env["TRAVIK_LAUNCH_MODE"] = "import_artifact";
  env["TRAVIK_SESSION_ARTIFACT_PATH"] = path.string();
  env["TRAVIK_SESSION_ARTIFACT_KIND"] = "opencode_session_json";
  env["TRAVIK_HARNESS_SESSION_ID"] = "ses_a";
  env["TRAVIK_SESSION_ARTIFACT_HASH"] = "abc";
  env["TRAVIK_SESSION_ARTIFACT_HARNESS_VERSION"] = "0.9";
  env["TRAVIK_SESSION_ARTIFACT_FORMAT_VERSION"] = "1";
  auto cfg = load(env);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  ASSERT_NE(cfg->ImportArtifact, nullptr);
  const auto& a = *cfg->ImportArtifact;
  // The content is kept byte for byte, including the final newline.
  EXPECT_EQ(a.Content, "{\"info\":{}}\n");
  EXPECT_EQ(a.Kind, "opencode_session_json");
  EXPECT_EQ(a.HarnessSessionID, "ses_a");
  // The hash is carried over as given; "abc" is no digest of this content.
  EXPECT_EQ(a.ContentHash, "abc");
  EXPECT_EQ(a.HarnessVersion, "0.9");
  EXPECT_EQ(a.FormatVersion, "1");
  EXPECT_TRUE(a.Restorable);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the artifact file must be consumed";

  // A second start of the same run cannot read it again.
  auto again = load(env);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "read TRAVIK_SESSION_ARTIFACT_PATH: open " + path.string() + ": no such file or directory");
}

// A load that read the artifact but could not delete it must fail as a whole, since the file would
// still be there for a second start.
TEST_F(ArtifactFile, FailedDeletionFailsTheLoad) {
  // Readable but not removable, even for root.
  Env env = requiredEnv();
  env["TRAVIK_LAUNCH_MODE"] = "import_artifact";
  env["TRAVIK_SESSION_ARTIFACT_PATH"] = "/proc/self/status";
  auto cfg = load(env);
  ASSERT_FALSE(cfg.ok());
  // rfind with position 0 tests for a prefix. The system's own reason follows it and is left open.
  EXPECT_EQ(cfg.error().text().rfind("remove TRAVIK_SESSION_ARTIFACT_PATH: remove /proc/self/status: ", 0),
            0u)
      << cfg.error().text();
}

// Tokens are checked first, then iterations, then walltime, and only the first violation is
// reported: with 12 of 10 tokens and 3 of 3 iterations the reason is the token cap.
TEST(Policy, CheckBetweenTurns) {
  auto now = policy::Clock::now();
  // Captures now by reference, so moving the variable later moves the policy's time too.
  auto clock = [&now] { return now; };
  struct Case {
    // A cap is reached at equality: 10 of 10 tokens is a violation, 9 of 10 is not. Zero and
    // negative caps are off.
    int64_t tokensCap, iterationsCap;
    int64_t tokens, iterations;
    std::chrono::minutes elapsed;
    const char* reason;  // nullptr: no violation
    const char* message;
  };
  const Case cases[] = {
      {10, 0, 9, 100, std::chrono::minutes(0), nullptr, nullptr},
      {10, 0, 10, 0, std::chrono::minutes(0), "token_cap_exceeded", "tokens consumed (10) reached cap (10)"},
      {10, 3, 12, 3, std::chrono::minutes(0), "token_cap_exceeded", "tokens consumed (12) reached cap (10)"},
      {0, 3, 1000000, 3, std::chrono::minutes(0), "iteration_cap_exceeded",
       "iterations consumed (3) reached cap (3)"},
      {-5, -1, 1000000, 1000000, std::chrono::minutes(0), nullptr, nullptr},
      {0, 0, 0, 0, std::chrono::minutes(30), nullptr, nullptr},
      {0, 0, 0, 0, std::chrono::minutes(31), "walltime_exceeded", "run exceeded walltime cap of 30 minutes"},
      {10, 0, 10, 0, std::chrono::minutes(31), "token_cap_exceeded", "tokens consumed (10) reached cap (10)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message ? tc.message : "none");
    now = policy::Clock::now();
    command::RunConfig cfg;
    cfg.TokensCap = tc.tokensCap;
    cfg.IterationsCap = tc.iterationsCap;
    cfg.WalltimeMinutes = 30;
    cfg.PolicyVersion = "v7";
    policy::Policy p = policy::NewPolicy(cfg, clock);
    EXPECT_EQ(p.PolicyVersion, "v7");
    // Time moves only after the policy is built, because the walltime counts from there: 30
    // minutes is still allowed, 31 is not.
    now += tc.elapsed;
    auto v = p.CheckBetweenTurns(tc.tokens, tc.iterations);
    if (tc.reason == nullptr) {
      // The message is evaluated only when the expectation fails, and then v holds a value.
      EXPECT_FALSE(v.has_value()) << v->Message;
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Reason, tc.reason);
    EXPECT_EQ(v->Message, tc.message);
    EXPECT_EQ(v->toError().text(), tc.message);
    // The violation keeps its type inside the general error, so a caller can tell it from other
    // failures.
    ASSERT_NE(v->toError().as<policy::PolicyViolationError>(), nullptr);
  }
}

TEST(Policy, DeadlineIsExceededOnlyAfterIt) {
  auto now = policy::Clock::now();
  command::RunConfig cfg;
  cfg.WalltimeMinutes = 2;
  policy::Policy p = policy::NewPolicy(cfg, [&now] { return now; });
  now += std::chrono::minutes(2);
  EXPECT_FALSE(p.DeadlineExceeded());
  // The comparison is strict: exactly two minutes is still in time, and the smallest step beyond
  // is not.
  now += std::chrono::nanoseconds(1);
  EXPECT_TRUE(p.DeadlineExceeded());
}

}  // namespace
}  // namespace travik::runproxy
