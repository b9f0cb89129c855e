// Usage texts of the dispatcher. All are written to standard error.
#pragma once

#include <string>

namespace travik::cmd {

std::string mainUsage();
std::string portUsage();
std::string taskUsage();

// Writes text to standard error, ignoring failures (nothing else can be done).
void writeStderr(const std::string& text);

}  // namespace travik::cmd
