// A hermetic test root for the IDE commands: a private search path (bin/) holding only
// the programs a case puts there, small scripts that record how they were called, a
// fake os-release, HOME and TMPDIR inside the root. The process environment is changed
// for the test and restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "commands/codeserver_install.h"

namespace travik::commands {

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-provision");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    for (const char* d : {"bin", "home", "tmp"}) std::filesystem::create_directories(path(d));
    std::filesystem::create_symlink("/bin/sh", path("bin/sh"));
    setEnv("PATH", path("bin"));
    setEnv("HOME", path("home"));
    setEnv("TMPDIR", path("tmp"));
    setEnv("TRAVIK_OS_RELEASE_PATH", path("os-release"));
    setEnv("TEST_CALLS", path("calls.log"));
    savedRoot_ = effectiveUserIsRoot;
    effectiveUserIsRoot = [this] { return root_; };
  }
  void TearDown() override {
    effectiveUserIsRoot = savedRoot_;
    for (const auto& [name, value] : savedEnv_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void setEnv(const std::string& name, const std::string& value) {
    if (!savedEnv_.count(name)) {
      const char* old = std::getenv(name.c_str());
      savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string path(const std::string& rel) const { return tmp_->path() + "/" + rel; }

  void osRelease(const std::string& text) { std::ofstream(path("os-release")) << text; }

  // bin/<name>: records "<name> <args>" in calls.log, then runs `body`.
  void fake(const std::string& name, const std::string& body = "") {
    const std::string file = path("bin/" + name);
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> \"$TEST_CALLS\"\n" << body;
    ::chmod(file.c_str(), 0755);
  }

  // A fake sudo that records itself and runs the command after "-n".
  void fakeSudo() { fake("sudo", "[ \"$1\" = -n ] || exit 64\nshift\nexec \"$@\"\n"); }

  std::vector<std::string> calls() const {
    std::ifstream in(path("calls.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearCalls() { std::filesystem::remove(path("calls.log")); }

  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool root_ = true;
  std::unique_ptr<base::TempDir> tmp_;

 private:
  std::map<std::string, std::optional<std::string>> savedEnv_;
  std::function<bool()> savedRoot_;
};

}  // namespace travik::commands
