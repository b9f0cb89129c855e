// The sandbox's Self-API configuration, read from the environment.
//
// Load reads TRAVIK_API_URL, TRAVIK_SANDBOX_ID and TRAVIK_SANDBOX_TOKEN on every call and
// validates them in a fixed order, reporting only the first problem. The token is never
// part of any error text. Safe to call from any thread (it only reads the environment).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::config {

// Every sandbox token the platform issues begins with this text.
inline constexpr std::string_view kSandboxTokenPrefix = "travik_sbx_";
static_assert(kSandboxTokenPrefix.size() == 11);

struct Config {
  std::string BaseURL;  // without trailing slashes
  std::string SandboxID;
  std::string Token;  // secret: never print, log or store
};

base::Result<Config> Load();

}  // namespace travik::config
