// The Self-API commands: me, port list / ports, port <n>, activity.
//
// Each writes its result to standard output only on success; errors are returned to
// the dispatcher, which reports them.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace travik::commands {

base::Status RunMe(const base::Context& ctx, client::Client& client);
base::Status RunPortList(const base::Context& ctx, client::Client& client);
base::Status RunPort(const base::Context& ctx, client::Client& client, int64_t port, bool isPublic, bool raw);
base::Status RunActivity(const base::Context& ctx, client::Client& client, const std::string& source);

}  // namespace travik::commands
