/*
 * Fetches the port list through the client and, if that succeeds, prints it as one indented JSON
 * document.
 */
#include "commands/output.h"
#include "commands/selfapi.h"

namespace travik::commands {

base::Status RunPortList(const base::Context& ctx, client::Client& client) {
  TRAVIK_TRY_ASSIGN(std::vector<client::PortInfo> ports, client.Ports(ctx));
  return writeIndentedJSON([&](base::json::Writer& w) { client::writeJSON(w, ports); });
}

}  // namespace travik::commands
