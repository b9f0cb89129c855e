// The terminal in a real browser: headless Chromium runs xterm.js against `travik tty`
// (tests/browser/tty_browser.js does the browser's part).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "sandbox_test.h"
#include "standin.h"
#include "tty_server.h"

namespace travik::testing {
namespace {

class TTYBrowserTest : public SandboxTest {};

TEST_F(TTYBrowserTest, XtermInChromiumTypesReadsAndResizes) {
  const BrowserTools tools = browserTools({"@xterm/xterm/lib/xterm.js", "playwright-core/package.json"});
  if (!tools.missing.empty()) GTEST_SKIP() << "needs (scripts/install-deps installs them):" << tools.missing;
  const std::string& browserDir = tools.dir;

  StandinPlatform platform;
  ASSERT_TRUE(base::writeFileAtomic(tmp_->path() + "/.bashrc", "", 0644).ok());
  Env e = env(platform.url());
  // The page's own origin is the frontend's, so the browser's Origin header must pass.
  const int pagePort = freePort();
  e.set("TRAVIK_FRONTEND_URL", "http://127.0.0.1:" + std::to_string(pagePort))
      .set("TRAVIK_PROJECT_PATH", tmp_->path());
  TTYServer server(e);
  ASSERT_TRUE(server.ready());

  const std::string screenshot = std::filesystem::current_path().string() + "/tty_browser.png";
  Env browserEnv;
  browserEnv.set("HOME", tmp_->path()).set("TMPDIR", tmp_->path());
  CommandResult result =
      runProgram(tools.node,
                 {browserDir + "/tty_browser.js", "ws://127.0.0.1:" + std::to_string(server.port()) + "/pty",
                  tools.chromium, screenshot, std::to_string(pagePort)},
                 browserEnv, browserDir);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << "\nscreenshot: " << screenshot;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// A page of another origin (tests/browser/attack_browser.js) opens a WebSocket to /pty
// and would type into it: with the frontend configured (as another origin) and without,
// the browser's upgrade is refused and no shell starts (a started shell would report its
// activity to the platform at once).
TEST_F(TTYBrowserTest, APageOfAnotherOriginGetsNoShell) {
  const BrowserTools tools = browserTools({"playwright-core/package.json"});
  if (!tools.missing.empty()) GTEST_SKIP() << "needs (scripts/install-deps installs them):" << tools.missing;
  for (const bool frontend : {true, false}) {
    SCOPED_TRACE(frontend ? "frontend configured" : "no frontend");
    StandinPlatform platform;
    ASSERT_TRUE(base::writeFileAtomic(tmp_->path() + "/.bashrc", "", 0644).ok());
    Env e = env(platform.url());
    e.set("TRAVIK_PROJECT_PATH", tmp_->path());
    if (frontend) e.set("TRAVIK_FRONTEND_URL", "http://127.0.0.1:" + std::to_string(freePort()));
    TTYServer server(e);
    ASSERT_TRUE(server.ready());
    Env browserEnv;
    browserEnv.set("HOME", tmp_->path()).set("TMPDIR", tmp_->path());
    const std::string pagePort = std::to_string(freePort());
    CommandResult result = runProgram(tools.node,
                                      {tools.dir + "/attack_browser.js", tools.chromium, pagePort, "--tty",
                                       "ws://127.0.0.1:" + std::to_string(server.port()) + "/pty"},
                                      browserEnv, tools.dir);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto seen = boost::json::parse(result.out);
    const auto& shell = seen.at("shell").as_object();
    EXPECT_FALSE(shell.at("opened").as_bool()) << result.out;
    EXPECT_FALSE(shell.at("pwned").as_bool()) << result.out;
    EXPECT_TRUE(childrenOf(server.pid()).empty());
    EXPECT_TRUE(platform.log().empty()) << "a shell started and reported its activity";
  }
}

}  // namespace
}  // namespace travik::testing
