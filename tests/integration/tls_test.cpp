// HTTPS to the platform from the static binary: the only way to trust another CA is to
// name its file, and a refused certificate fails the command without the token. The
// chain and host-name checks themselves are the HTTP client's (tests/unit/net).
#include <gtest/gtest.h>

#include "base/files.h"
#include "standin.h"
#include "test_pki.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

TEST(HTTPS, TrustsTheNamedCAOnly) {
  TestPKI pki;
  StandinPlatform platform({"--tls-cert", pki.path("server.pem"), "--tls-key", pki.path("server.key")});
  ASSERT_EQ(platform.url().rfind("https://127.0.0.1:", 0), 0u) << platform.url();
  auto home = base::TempDir::create("travik-tls-home");
  ASSERT_TRUE(home.ok());

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> caFile;
    int wantExit;
    std::string wantInErr;
  };
  const Case cases[] = {
      {"trusted CA given", platform.url(), pki.path("ca.pem"), 0, ""},
      {"system bundle only", platform.url(), std::nullopt, 4, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.set("TRAVIK_API_URL", c.url)
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TMPDIR", home->path())
        .set("HOME", home->path());
    if (c.caFile) env.set("SSL_CERT_FILE", *c.caFile);
    CommandResult r = runTravik({"me"}, env);
    EXPECT_EQ(r.exitCode, c.wantExit) << r.err;
    EXPECT_NE(r.err.find(c.wantInErr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kStandinToken), std::string::npos);
    if (c.wantExit == 0) {
      EXPECT_NE(r.out.find("\"id\": \"sbx_test\""), std::string::npos);
    }
    ::unlink((home->path() + "/travik-cli-sbx_test.identity.json").c_str());
  }
}

}  // namespace
}  // namespace travik::testing
