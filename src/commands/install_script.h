// Running an install script fetched over HTTPS, the careful way: the whole script is
// downloaded by curl (HTTPS only, redirects included) into a private directory first, an
// optional pinned SHA-256 is checked, and only then is it run by sh from the file. A
// pipe into sh would run the first half of a script whose connection broke.
//
// Used by `harness install` and by code-server's installation. Blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace travik::commands {

// The pinned digest named by the setting `variable`: "" when unset or empty, else 64
// hexadecimal digits in lower case; an error names the variable when it is malformed.
base::Result<std::string> loadPinnedSHA256(const std::string& variable);

// Downloads `url` with the curl at `curl` into `path` (curl's own messages go to
// standard error). Fails with "curl failed: <exit status>" or "failed to start curl: ...".
base::Status downloadScript(const std::string& curl, const std::string& url, const std::string& path);

// Refuses a script whose SHA-256 differs from `pinned` (no check when `pinned` is "").
base::Status checkPinnedDigest(const std::string& script, const std::string& url, const std::string& variable,
                               const std::string& pinned);

// Runs `sh <scriptPath> <args...>` with standard output sent to standard error and
// standard error kept (its last 64 KiB) for the error, which reads
// "install script failed: <exit status>\n<error output>" ("install script failed: <exit
// status>" when the script wrote nothing there). `env` nullopt inherits.
base::Status runScript(const std::string& scriptPath, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& env);

}  // namespace travik::commands
