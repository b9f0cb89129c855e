/*
 * Maps the first argument of git-credential to its action and the result to an exit status. Usage,
 * store, erase and install are settled before loadClient is called, so they do not depend on a
 * Self-API client. What remains goes to the command functions with that client.
 */
#include "cmd/travik/git_credential_entry.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "cmd/travik/selfapi_entry.h"
#include "cmd/travik/usage.h"
#include "commands/git_credential.h"

namespace travik::cmd {
namespace {

// git writes its request whatever the action; reading it all spares git a broken pipe.
void drainStdin() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) continue;
    // A signal can interrupt the read before git has finished, so EINTR tries again; end of input
    // or another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::string gitCredentialUsage() {
  return "Usage: travik git-credential <get|store|erase|install [--uninstall]|fetch [git-fetch-args...]>\n";
}

int handleGitCredential(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeStderr(gitCredentialUsage());
    return 2;
  }
  const std::string& action = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Nothing is stored or erased here: both actions read git's request to its end and report
  // success.
  if (action == "store" || action == "erase") {
    drainStdin();
    return 0;
  }
  if (action == "install") {
    if (auto installed = commands::RunGitCredentialInstall(rest); !installed.ok()) {
      writeStderr("error: " + installed.error().text() + "\n");
      return 1;
    }
    return 0;
  }
  auto client = loadClient();
  const base::Context ctx = base::Context::background();
  // Any action other than fetch, an unknown one included, is passed to RunGitCredential by name;
  // further arguments reach only fetch.
  auto status = action == "fetch" ? commands::RunGitCredentialFetch(ctx, *client, rest)
                                  : commands::RunGitCredential(ctx, *client, action);
  if (!status.ok()) handleAPIError(status.error());
  return 0;
}

}  // namespace travik::cmd
