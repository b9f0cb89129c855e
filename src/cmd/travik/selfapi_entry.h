// What every Self-API command's entry shares: loading the configuration and the client,
// and reporting a failed command with its exit status.
#pragma once

#include <memory>

#include "base/error.h"
#include "client/client.h"

namespace travik::cmd {

// Prints "error: <err>" and exits 1 when the platform answered with an error status (the
// error itself, not a wrapper, is the APIError), 4 otherwise.
[[noreturn]] void handleAPIError(const base::Error& err);

// The process's one client; prints "configuration error: ..." and exits 3 when the
// configuration is missing or malformed.
std::unique_ptr<client::Client> loadClient();

}  // namespace travik::cmd
