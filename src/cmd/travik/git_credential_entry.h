// The `travik git-credential` entry: argument handling and exit statuses of get, store,
// erase, install and fetch.
#pragma once

#include <string>
#include <vector>

namespace travik::cmd {

// The usage line printed when no action is given.
std::string gitCredentialUsage();

// Runs `travik git-credential` with the arguments after "git-credential"; returns the
// exit status or exits itself through the Self-API error reporting (1, 3 or 4).
int handleGitCredential(const std::vector<std::string>& args);

}  // namespace travik::cmd
