// Paths of the per-user runtime tree under <home>/.travik.
//
// Every function recomputes its path from HOME on each call (nothing is cached) and
// creates nothing on disk; callers create directories (0700) when they first write.
// The only failure is the home-directory lookup, returned unchanged by every function.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::runtimepath {

base::Result<std::string> Root();
base::Result<std::string> StateDir();
base::Result<std::string> StateFile();
base::Result<std::string> RunDir();
base::Result<std::string> SocketPath();
base::Result<std::string> LogDir();
// <root>/runs: one folder per run that has not been delivered to the platform yet.
base::Result<std::string> RunsDir();
base::Result<std::string> CodeServerMachineSettingsDir();
base::Result<std::string> CodeServerMachineSettingsFile();

// Lexical path cleaning with the usual rules: duplicate separators, "." and ".."
// elements and trailing separators are removed; an empty result is ".".
std::string cleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace travik::runtimepath
