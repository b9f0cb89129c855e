/*
 * Hands text to descriptor 1 in as many writes as it takes, resuming after interruptions and
 * partial writes.
 */
#include "commands/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace travik::commands {

base::Status writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::string("write /dev/stdout: ") + std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace travik::commands
