/*
 * Thin helpers over write, the environment and the executable search, holding no state between
 * calls.
 */
#include "commands/ide_support.h"

#include <unistd.h>

#include <cerrno>

#include "base/lookpath.h"
#include "base/strings.h"

namespace travik::commands {
namespace {

// Short writes continue with the remainder and interrupted ones are retried; any other failure
// drops the rest silently, so callers cannot tell.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeProgress(std::string_view text) { writeAll(2, text); }
void writeOutput(std::string_view text) { writeAll(1, text); }

std::string settingOr(const std::string& name, const std::string& fallback) {
  std::string value = base::getenvString(name);
  // A variable set to nothing therefore cannot switch a default off.
  return value.empty() ? fallback : value;
}

bool onSearchPath(const std::string& name) { return base::lookPath(name).ok(); }

}  // namespace travik::commands
