#include <gtest/gtest.h>
#include <stdlib.h>

#include "commands/daemon.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;

// The intervals of the daemon: the defaults, and the hidden overrides tests use.
TEST(DaemonTimings, DefaultsAndOverrides) {
  const char* names[] = {"TRAVIK_DAEMON_SETUP_POLL", "TRAVIK_DAEMON_HEARTBEAT", "TRAVIK_DAEMON_STOP_GRACE",
                         "TRAVIK_DAEMON_RESTART_GRACE"};
  struct Case {
    std::string value;  // given to all four; "" leaves them unset
    std::chrono::milliseconds poll, heartbeat, stop, restart;
  };
  const Case cases[] = {
      {"", 2s, 30s, 5s, 5s},          {"150ms", 150ms, 150ms, 150ms, 150ms},
      {"1m", 1min, 1min, 1min, 1min}, {"5", 2s, 30s, 5s, 5s},  // no unit: ignored
      {"-1s", 2s, 30s, 5s, 5s},       {"0s", 2s, 30s, 5s, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (const char* name : names) {
      if (c.value.empty()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, c.value.c_str(), 1);
      }
    }
    const DaemonTimings t = daemonTimingsFromEnv();
    EXPECT_EQ(t.setupPoll, c.poll);
    EXPECT_EQ(t.heartbeat, c.heartbeat);
    EXPECT_EQ(t.stopGrace, c.stop);
    EXPECT_EQ(t.restartGrace, c.restart);
  }
  for (const char* name : names) ::unsetenv(name);
}

}  // namespace
}  // namespace travik::commands
