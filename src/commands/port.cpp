#include "commands/output.h"
#include "commands/selfapi.h"

namespace travik::commands {

base::Status RunPort(const base::Context& ctx, client::Client& client, int64_t port, bool isPublic,
                     bool raw) {
  TRAVIK_TRY_ASSIGN(client::PreviewURL url, client.MintPreviewURL(ctx, port, isPublic));
  if (raw) return writeStdout(url.URL + "\n");
  return writeIndentedJSON([&](base::json::Writer& w) { client::writeJSON(w, url); });
}

}  // namespace travik::commands
