#include "commands/install_script.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/digest.h"
#include "base/quote.h"
#include "base/strings.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;

// The install script's error output kept for the error message (its end), and how long
// it is read after the script exited.
constexpr std::size_t kScriptErrorLimit = 64 * 1024;
constexpr auto kScriptErrorDrain = 1s;

// The install script's standard error, read while the script runs and kept up to its
// last kScriptErrorLimit bytes (reading on past them so that a chatty script never
// blocks on a full pipe). Once the script has exited only what is already buffered is
// read, for at most kScriptErrorDrain: a background job the script left behind may hold
// the pipe open for as long as it lives.
std::string collectScriptErrors(base::Child& sh) {
  base::UniqueFd& pipe = sh.stderrPipe();
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
  std::string out;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  char buf[16384];
  while (pipe) {
    const auto now = std::chrono::steady_clock::now();
    if (drainUntil && now >= *drainUntil) break;
    // Wait for output or for the script's exit; once it has exited, only look. Without a
    // pidfd (kernels before 5.3) the exit is looked for every 50 ms.
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {sh.pidfd(), POLLIN, 0}};
    const nfds_t count = sh.pidfd() >= 0 ? 2 : 1;
    if (::poll(fds, count, drainUntil ? 0 : count == 2 ? -1 : 50) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!drainUntil && (count == 2 ? (fds[1].revents & POLLIN) != 0 : sh.tryWait().has_value())) {
      drainUntil = now + kScriptErrorDrain;
    }
    if (fds[0].revents == 0) {
      if (drainUntil) break;  // drained
      continue;
    }
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kScriptErrorLimit) out.erase(0, out.size() - kScriptErrorLimit);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // end of file or an error
    }
  }
  pipe.reset();
  return out;
}

}  // namespace

base::Result<std::string> loadPinnedSHA256(const std::string& variable) {
  std::string pinned = base::getenvString(variable);
  if (pinned.empty()) return pinned;
  bool valid = pinned.size() == 64;
  for (char& c : pinned) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valid = false;
  }
  if (!valid) {
    return base::Error(variable + " must be a SHA-256 digest of 64 hexadecimal digits, got " +
                       base::quoteBytes(base::getenvString(variable)));
  }
  return pinned;
}

base::Status downloadScript(const std::string& curl, const std::string& url, const std::string& path) {
  base::SpawnOptions options;
  // HTTPS only, redirects included; -f turns an error status into a failure and curl
  // itself fails a transfer that ends before the announced length.
  options.argv = {curl, "-fsSL", "--proto", "=https", "--proto-redir", "=https", "-o", path, url};
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::fromFd(2);
  auto child = base::Child::spawn(options);
  if (!child.ok()) return base::Error::wrap("failed to start curl", child.error());
  TRAVIK_TRY_ASSIGN(const int status, child->wait(base::Context::background()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error::wrap("curl failed", base::Error(base::describeWaitStatus(status)));
  }
  return base::okStatus();
}

base::Status checkPinnedDigest(const std::string& script, const std::string& url, const std::string& variable,
                               const std::string& pinned) {
  if (pinned.empty()) return base::okStatus();
  const std::string digest = base::sha256Hex(script);
  if (digest == pinned) return base::okStatus();
  return base::Error("install script from " + url + " has SHA-256 " + digest + " but " + variable + " pins " +
                     pinned + "; refusing to run it");
}

base::Status runScript(const std::string& scriptPath, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& env) {
  base::SpawnOptions options;
  options.argv = {"sh", scriptPath};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.stdinSpec = base::StdioSpec::devNull();
  options.stdoutSpec = base::StdioSpec::fromFd(2);
  options.stderrSpec = base::StdioSpec::pipe();
  auto sh = base::Child::spawn(options);
  if (!sh.ok()) return base::Error::wrap("failed to start sh", sh.error());
  const std::string errOutput = collectScriptErrors(*sh);
  TRAVIK_TRY_ASSIGN(const int status, sh->wait(base::Context::background()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const base::Error cause(base::describeWaitStatus(status));
    if (errOutput.empty()) return base::Error::wrap("install script failed", cause);
    return base::Error::withCause("install script failed: " + cause.text() + "\n" + errOutput, cause);
  }
  return base::okStatus();
}

}  // namespace travik::commands
