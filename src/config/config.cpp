/*
 * Copies three environment variables into a Config, giving back either a complete one or an error.
 */
#include "config/config.h"

#include <cstdlib>

namespace travik::config {
namespace {

std::string env(const char* name) {
  // An unset variable and an empty one both become "", so Load reports them alike.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<Config> Load() {
  Config c;
  c.BaseURL = env("TRAVIK_API_URL");
  c.SandboxID = env("TRAVIK_SANDBOX_ID");
  c.Token = env("TRAVIK_SANDBOX_TOKEN");
  if (c.BaseURL.empty()) return base::Error("TRAVIK_API_URL not set");
  if (c.SandboxID.empty()) return base::Error("TRAVIK_SANDBOX_ID not set");
  if (c.Token.empty()) return base::Error("TRAVIK_SANDBOX_TOKEN not set");
  // substr clamps to the token's length, so a token shorter than the prefix compares unequal
  // instead of throwing.
  if (std::string_view(c.Token).substr(0, kSandboxTokenPrefix.size()) != kSandboxTokenPrefix) {
    return base::Error("TRAVIK_SANDBOX_TOKEN has invalid format (must start with " +
                       std::string(kSandboxTokenPrefix) + ")");
  }
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  return c;
}

}  // namespace travik::config
