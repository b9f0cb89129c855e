// Small pieces shared by the IDE commands (ide, its code-server provisioning, extensions):
// progress lines, settings with defaults, and the search-path test. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace travik::commands {

// Writes all of `text` to standard error (or standard output) in one go where the
// system allows; a closed stream is ignored, progress must never fail a command.
void writeProgress(std::string_view text);
void writeOutput(std::string_view text);

// The environment variable `name`, or `fallback` when it is unset or empty.
std::string settingOr(const std::string& name, const std::string& fallback);

// Whether `name` resolves on the search path to an executable file.
bool onSearchPath(const std::string& name);

}  // namespace travik::commands
