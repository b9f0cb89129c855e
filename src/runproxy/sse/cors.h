// setCORSHeaders: the one origin check of the run proxy's browser endpoints (the event
// stream and the command queue). Exactly one origin is allowed, compared byte for byte;
// there is no wildcard. Pure function, any thread.
#pragma once

#include <string_view>

#include "base/net/headers.h"

namespace travik::runproxy::sse {

// When the request's Origin is non-empty and equals allowedOrigin (non-empty), sets
// Access-Control-Allow-Origin to it, Access-Control-Allow-Credentials "true" and Vary
// "Origin" (replacing earlier values) and returns true; otherwise sets nothing.
bool setCORSHeaders(base::http::Headers& response, const base::http::Headers& request,
                    std::string_view allowedOrigin);

}  // namespace travik::runproxy::sse
