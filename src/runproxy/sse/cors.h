// setCORSHeaders: the one origin check of the run proxy's browser endpoints (the event
// stream and the command queue). Exactly one origin is allowed, compared as browsers
// compare origins (command::checkOrigin); there is no wildcard. Pure function, any thread.
#pragma once

#include <string_view>

#include "base/net/headers.h"

namespace travik::runproxy::sse {

// When the request carries one Origin and it is allowedOrigin (non-empty), sets
// Access-Control-Allow-Origin to the request's Origin, Access-Control-Allow-Credentials
// "true" and Vary "Origin" (replacing earlier values) and returns true; otherwise sets
// nothing.
bool setCORSHeaders(base::http::Headers& response, const base::http::Headers& request,
                    std::string_view allowedOrigin);

}  // namespace travik::runproxy::sse
