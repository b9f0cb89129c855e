/*
 * Both functions end the process on failure, so callers have no error to handle.
 */
#include "cmd/travik/selfapi_entry.h"

#include <cstdlib>

#include "cmd/travik/usage.h"
#include "config/config.h"

namespace travik::cmd {

void handleAPIError(const base::Error& err) {
  writeStderr("error: " + err.text() + "\n");
  // std::exit does not unwind the stack, so destructors of the callers' locals do not run.
  std::exit(err.self<client::APIError>() != nullptr ? 1 : 4);
}

std::unique_ptr<client::Client> loadClient() {
  auto config = config::Load();
  if (!config.ok()) {
    writeStderr("configuration error: " + config.error().text() + "\n");
    std::exit(3);
  }
  return client::Client::New(*config);
}

}  // namespace travik::cmd
