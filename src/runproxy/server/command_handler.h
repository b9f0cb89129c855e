// commandHandler: the guard in front of the command endpoints. It refuses every
// request of a non-interactive run, and fences requests aimed at an older incarnation
// of the run proxy through the X-Travik-Wrapper-Generation header (a request without
// the header passes). Its refusals carry no CORS headers. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/http_server.h"

namespace travik::runproxy::server {

base::http::Handler commandHandler(bool interactive, int64_t generation, base::http::Handler next);

// The most body bytes a command request may carry; the routes declare it, so the server
// reads no more before routing (413 beyond it).
inline constexpr std::size_t kCommandBodyBytes = 64 * 1024;
inline base::http::RouteOptions commandRouteOptions() { return {.maxBodyBytes = kCommandBodyBytes}; }

// The browser check in front of commandHandler: commands come only from the frontend.
// A request with an Origin header that is not `allowedOrigin` (any Origin when none is
// allowed; see command::checkOrigin) gets 403 "forbidden origin"; a request without one
// is not a browser's and passes. A body whose Content-Type is not application/json
// (parameters allowed) gets 415, so a page must preflight and cannot send a command as a
// "simple" request that needs no answer to do its harm. Any thread.
base::http::Handler commandPreCheck(std::string allowedOrigin, base::http::Handler next);

}  // namespace travik::runproxy::server
