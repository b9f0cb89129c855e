// The Self-API commands against the stand-in platform: exact output, exact requests,
// retries, error answers, and the secret never showing up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "sandbox_test.h"

namespace travik::testing {
namespace {

// Runs the travik commands me, ports, port and activity as child processes against a platform_
// served by the test itself, then compares stdout, stderr and exit status with exact text. A test
// sets the identity with state() or scripted answers with script(), runs the command with env(),
// which points it at platform_'s URL, and reads back from log() what was sent. platform_ is a
// fixture member, so each test starts with its own; tests that loop over cases call reset() where
// an earlier pass must not show in the next one.
class SelfAPI : public SandboxTest {
 protected:
  using SandboxTest::env;
  // Declaring env() here would hide the base class's env(url) overload, which this body calls; the
  // using declaration above keeps both reachable.
  Env env() const { return env(platform_.url()); }

  // Static and free of fixture state: it searches the captured output for the whole token, so a
  // token printed in part would pass.
  static void expectNoSecret(const CommandResult& r) {
    EXPECT_EQ(r.out.find(kStandinToken), std::string::npos) << "token in stdout";
    EXPECT_EQ(r.err.find(kStandinToken), std::string::npos) << "token in stderr";
  }

  StandinPlatform platform_;
};

TEST_F(SelfAPI, MePrintsTheIdentityIndentedWithTheRequestHeaders) {
  platform_.state(R"({"identity":{"id":"sbx_test","projectId":"p<1>&","projectPath":"/work/x",
      "agencyId":"ag","state":"running","createdAt":"2026-12-01T09:30:00.500+02:00","extra":1,
      "ports":[{"port":3000,"url":"https://3000-sbx.preview","public":true}]}})");
  CommandResult r = runTravik({"me"}, env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"id\": \"sbx_test\",\n"
            "  \"projectId\": \"p\\u003c1\\u003e\\u0026\",\n"
            "  \"projectPath\": \"/work/x\",\n"
            "  \"agencyId\": \"ag\",\n"
            "  \"state\": \"running\",\n"
            "  \"createdAt\": \"2026-12-01T09:30:00.5+02:00\",\n"
            "  \"ports\": [\n"
            "    {\n"
            "      \"port\": 3000,\n"
            "      \"url\": \"https://3000-sbx.preview\",\n"
            "      \"public\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Exactly one entry means that a successful first answer is not followed by another request;
  // log[0] is then fixed as the request checked below.
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  const auto& req = log[0].as_object();
  EXPECT_EQ(req.at("method").as_string(), "GET");
  EXPECT_EQ(req.at("path").as_string(), "/sandbox-self/me");
  EXPECT_EQ(req.at("body").as_string(), "");
  const auto& h = req.at("headers").as_object();
  EXPECT_EQ(h.at("authorization").as_string(), std::string("Bearer ") + kStandinToken);
  EXPECT_EQ(h.at("accept").as_string(), "application/json");
  EXPECT_TRUE(
      std::regex_match(std::string(h.at("user-agent").as_string()), std::regex("travik-cli/[0-9a-f]{7}")))
      << h.at("user-agent").as_string();
  // The GET has an empty body, so it must not announce a content type; the POST and PATCH tests
  // below expect one.
  EXPECT_FALSE(h.contains("content-type"));
}

TEST_F(SelfAPI, ErrorAnswersAndTheirExitStatuses) {
  struct Case {
    std::string script;
    int wantExit;
    std::string wantErr;
  };
  // An error status gives exit 1 whether or not its body can be decoded: with a type the message
  // reads "[not_found] no such sandbox", without one the brackets go too. A 200 whose body cannot
  // be decoded gives exit 4 and no "api error" prefix.
  const Case cases[] = {
      {R"({"status":404,"json":{"message":"no such sandbox","type":"not_found"}})", 1,
       "error: api error (404): [not_found] no such sandbox\n"},
      {R"({"status":404,"json":{"message":"no such sandbox"}})", 1,
       "error: api error (404): no such sandbox\n"},
      {R"({"status":403,"body":""})", 1, "error: api error (403): failed to decode error response: EOF\n"},
      {R"({"status":400,"body":"<html>oops</html>"})", 1,
       "error: api error (400): failed to decode error response: invalid character '<' looking for beginning "
       "of "
       "value\n"},
      {R"({"status":200,"body":""})", 4, "error: EOF\n"},
      {R"({"status":200,"body":"{\"id\": 5}"})", 4,
       "error: json: cannot unmarshal number into field Identity.id of type string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Clears the rule and the log of the previous case, so that an answer left over from it cannot
    // be served here.
    platform_.reset();
    platform_.script(R"({"rules":[{"method":"GET","path":"/sandbox-self/me","responses":[)" + c.script +
                     "]}]}");
    Env e = env();
    CommandResult r = runTravik({"me"}, e);
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
    expectNoSecret(r);
  }
}

TEST_F(SelfAPI, WrongTokenIsAnErrorAnswer) {
  Env e = env();
  // Replaces the token that env() put in place. The 401 must be reported as an ordinary error
  // answer, and the rejected token must not be echoed in the message.
  e.set("TRAVIK_SANDBOX_TOKEN", "travik_sbx_not-the-right-one");
  CommandResult r = runTravik({"me"}, e);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: api error (401): [unauthorized] invalid or missing sandbox token\n");
  EXPECT_EQ(r.err.find("not-the-right-one"), std::string::npos);
}

// Waits between attempts as the stand-in saw them, in milliseconds.
std::vector<int64_t> gaps(const boost::json::array& log) {
  std::vector<int64_t> out;
  // Starts at the second entry, so n requests give n - 1 gaps; an empty log or a single request
  // gives an empty result.
  for (size_t i = 1; i < log.size(); ++i) {
    out.push_back(log[i].as_object().at("atMs").as_int64() - log[i - 1].as_object().at("atMs").as_int64());
  }
  return out;
}

TEST_F(SelfAPI, FiveUnavailableAnswersBackOffThenFail) {
  platform_.script(
      R"({"rules":[{"method":"GET","path":"/sandbox-self/me","responses":[{"status":503,"times":5}]}]})");
  // The clock runs around the whole command because the log cannot show the last wait: no request
  // follows it. The waits add up to 0 + 0.5 + 1 + 2 + 4 = 7.5 seconds, the lower bound checked at
  // the end.
  auto start = std::chrono::steady_clock::now();
  CommandResult r = runTravik({"me"}, env());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err,
            "error: request failed after 5 attempts (server kept returning 5xx/429, no transport error to "
            "report)\n");
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 5u);
  auto g = gaps(log);
  // Waits of 0, 0.5, 1 and 2 seconds (plus up to 250 ms of jitter) separate the attempts;
  // the upper bounds leave room for a loaded machine, the unit tests pin the exact waits...
  const int64_t base[] = {0, 500, 1000, 2000};
  for (size_t i = 0; i < g.size(); ++i) {
    // The lower bound gives 5 ms of slack for timing: the second gap, for example, must lie from
    // 495 up to but not including 1500 ms.
    EXPECT_GE(g[i], base[i] - 5) << "gap " << i;
    EXPECT_LT(g[i], base[i] + 1000) << "gap " << i;
  }
  // ...and the fifth attempt is followed by its 4-second wait before the error.
  EXPECT_GE(elapsed, std::chrono::milliseconds(7500));
}

TEST_F(SelfAPI, TransportErrorThenBadGatewaysReportsTheTransportError) {
  // One dropped connection and four 502 answers fill the five attempts. The transport error came
  // first and must still be the one reported, although every later attempt got an HTTP answer.
  platform_.script(
      R"({"rules":[{"method":"GET","path":"/sandbox-self/me","responses":[{"drop":true},{"status":502,"times":4}]}]})");
  CommandResult r = runTravik({"me"}, env());
  EXPECT_EQ(r.exitCode, 4);
  // Compares just the start of the message, since the text after the URL describes the connection
  // failure and is not pinned here.
  const std::string prefix =
      "error: request failed after 5 attempts: Get \"" + platform_.url() + "/sandbox-self/me\": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_EQ(r.err.find("5xx"), std::string::npos);
  EXPECT_EQ(platform_.log().size(), 5u);
  expectNoSecret(r);
}

TEST_F(SelfAPI, PortMintsWithTheSameBodyOnEveryAttempt) {
  platform_.script(
      R"({"rules":[{"method":"POST","path":"/sandbox-self/ports/3000/preview-url","responses":[{"status":500}]}]})");
  CommandResult r = runTravik({"port", "3000"}, env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"url\": \"https://3000-sbx_test.preview.travik.test\",\n"
            "  \"port\": 3000,\n"
            "  \"expiresAt\": null\n"
            "}\n");
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 2u);
  // Both the failed attempt and the retry must carry the full body and its content type; a body
  // used up by the first send would show here as an empty one.
  for (const auto& entry : log) {
    const auto& o = entry.as_object();
    EXPECT_EQ(o.at("method").as_string(), "POST");
    EXPECT_EQ(o.at("body").as_string(), "{\"public\":false}");
    EXPECT_EQ(o.at("headers").as_object().at("content-type").as_string(), "application/json");
  }
}

TEST_F(SelfAPI, ActivitySendsSourceAndTime) {
  // The log must hold one request in each pass, which is why reset() comes before the command.
  for (const std::string source : {"ide_user", "terminal_user", "branch_change"}) {
    platform_.reset();
    CommandResult r = runTravik({"activity", "--source", source}, env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    auto log = platform_.log();
    ASSERT_EQ(log.size(), 1u);
    const auto& o = log[0].as_object();
    EXPECT_EQ(o.at("method").as_string(), "PATCH");
    EXPECT_EQ(o.at("path").as_string(), "/sandbox-self/me");
    EXPECT_EQ(o.at("headers").as_object().at("content-type").as_string(), "application/json");
    std::smatch m;
    std::string body(o.at("body").as_string());
    // The whole body has to match, so extra fields or another field order fail. The time must be
    // in UTC with a Z and may have one to nine fraction digits. The source names contain no regex
    // metacharacters and can be pasted into the pattern as they are.
    EXPECT_TRUE(
        std::regex_match(body, m,
                         std::regex(R"(\{"activitySource":")" + source +
                                    R"(","activityAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\})")))
        << body;
  }
}

TEST_F(SelfAPI, ActivityErrorsUseTheirOwnPrefix) {
  // The same kind of 400 that me reports after "error: " must here follow "travik activity: "; the
  // exit status stays 1.
  platform_.script(R"({"rules":[{"method":"PATCH","path":"/sandbox-self/me","responses":[
      {"status":400,"json":{"message":"bad","type":"bad_request"}}]}]})");
  CommandResult r = runTravik({"activity", "--source", "ide_user"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "travik activity: api error (400): [bad_request] bad\n");
}

TEST_F(SelfAPI, PublicFlagAndEmptyPortLists) {
  CommandResult r = runTravik({"port", "8080", "--public"}, env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto log = platform_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].as_object().at("path").as_string(), "/sandbox-self/ports/8080/preview-url");
  EXPECT_EQ(log[0].as_object().at("body").as_string(), "{\"public\":true}");
  // The platform sends a null list, or no list at all.
  for (const char* identity : {R"({"identity":{"id":"sbx_test","ports":null}})",
                               R"({"identity":{"id":"sbx_test"},"identityVerbatim":true})"}) {
    // Both identities must give the same output. The ports command turns the lacking list into [],
    // while me prints null for it, and the lacking createdAt comes out as year 1. The cache file
    // is removed first so that a pass does not start with the previous one's.
    SCOPED_TRACE(identity);
    ::unlink(cacheFile().c_str());
    platform_.state(identity);
    CommandResult list = runTravik({"ports"}, env());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "[]\n");
    CommandResult me = runTravik({"me"}, env());
    EXPECT_NE(me.out.find("\"ports\": null"), std::string::npos) << me.out;
    EXPECT_NE(me.out.find("\"createdAt\": \"0001-01-01T00:00:00Z\""), std::string::npos) << me.out;
  }
}

}  // namespace
}  // namespace travik::testing
