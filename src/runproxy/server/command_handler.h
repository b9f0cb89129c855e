// commandHandler: the guard in front of the command endpoints. It refuses every
// request of a non-interactive run, and fences requests aimed at an older incarnation
// of the run proxy through the X-Travik-Wrapper-Generation header (a request without
// the header passes). Its refusals carry no CORS headers. Any thread.
#pragma once

#include <cstdint>

#include "base/net/http_server.h"

namespace travik::runproxy::server {

base::http::Handler commandHandler(bool interactive, int64_t generation, base::http::Handler next);

}  // namespace travik::runproxy::server
