// The terminal in a real browser: headless Chromium runs xterm.js against `travik tty`
// (tests/browser/tty_browser.js does the browser's part).
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace travik::testing
