/*
 * Checks an activity source against the client's list, then sends it with the current UTC time as
 * a sandbox update. An unknown source is refused before any request is made.
 */
#include <algorithm>

#include "base/quote.h"
#include "commands/output.h"
#include "commands/selfapi.h"

namespace travik::commands {

base::Status RunActivity(const base::Context& ctx, client::Client& client, const std::string& source) {
  const auto& valid = client::kActivitySources;
  if (std::find(std::begin(valid), std::end(valid), source) == std::end(valid)) {
    return base::Error("unknown activity source " + base::quote(source) +
                       "; valid values: ide_user, branch_change, terminal_user");
  }
  client::UpdateSandboxSelfRequest request;
  request.ActivitySource = source;
  request.ActivityAt = base::Timestamp::nowUTC();
  TRAVIK_TRY(client.UpdateSandboxSelf(ctx, request));
  // Reached only after the update succeeded, so this output confirms it.
  return writeStdout("{\"ok\":true}\n");
}

}  // namespace travik::commands
