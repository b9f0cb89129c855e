// Helpers shared by the task manager and control socket tests: a private HOME, waiting
// for conditions, and looking at processes through /proc.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"

namespace travik::process::testutil {

// Polls `done` every few milliseconds until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once the process no longer runs: gone, or a zombie nobody has reaped yet (an
// orphan waits for the container's init, which may never reap it).
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The process may end between the two looks, so the read must not throw (an ifstream's
  // read of a vanished /proc entry does): an unreadable stat means it is gone.
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  const std::string& all = *stat;
  const size_t paren = all.rfind(')');
  return paren == std::string::npos || (paren + 2 < all.size() && all[paren + 2] == 'Z');
}

inline std::string readAll(const std::string& path) {
  auto r = base::readFile(path);
  return r.ok() ? *r : std::string("<unreadable: ") + r.error().text() + ">";
}

// A temporary directory that is HOME for the test (the runtime tree lives below it).
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-process");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    home_ = std::make_unique<base::TempDir>(std::move(*dir));
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  std::string logDir() const { return home_->path() + "/.travik/logs"; }
  std::unique_ptr<base::TempDir> home_;
};

}  // namespace travik::process::testutil
