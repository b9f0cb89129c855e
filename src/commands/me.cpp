/*
 * Fetches the identity before building any output, so a failed call returns with nothing printed.
 */
#include "commands/output.h"
#include "commands/selfapi.h"

namespace travik::commands {

base::Status RunMe(const base::Context& ctx, client::Client& client) {
  TRAVIK_TRY_ASSIGN(client::Identity identity, client.Me(ctx));
  return writeIndentedJSON([&](base::json::Writer& w) { client::writeJSON(w, identity); });
}

}  // namespace travik::commands
