// Base fixture for tests that run travik as a sandbox would: a private temporary
// directory serving as TMPDIR and HOME, and the Self-API variables for a platform URL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "standin.h"
#include "travik_run.h"

namespace travik::testing {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-sandbox");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
  }

  Env env(const std::string& url) const {
    Env e;
    e.set("TRAVIK_API_URL", url)
        .set("TRAVIK_SANDBOX_ID", kStandinSandboxID)
        .set("TRAVIK_SANDBOX_TOKEN", kStandinToken)
        .set("TMPDIR", tmp_->path())
        .set("HOME", tmp_->path());
    return e;
  }

  std::string cacheFile() const {
    return tmp_->path() + "/travik-cli-" + kStandinSandboxID + ".identity.json";
  }

  std::unique_ptr<base::TempDir> tmp_;
};

}  // namespace travik::testing
