// Browser origins: the one origin that the run proxy and the terminal server accept
// cross-site requests from (the TRAVIK_FRONTEND_URL setting), and the check of a
// request's Origin header against it. Origins compare as browsers do: the scheme and the
// host without regard to letter case, and the scheme's default port equal to no port.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/headers.h"

namespace travik::runproxy::command {

// Trims the value; an empty value gives the empty origin (no cross-site requests are
// answered). Otherwise the value must be an absolute URL with a scheme and a host; the
// result is "scheme://host[:port]" with the scheme and the host in lower case and the
// port left out when it is the scheme's default (443 for https, 80 for http). User
// information, path, query and fragment are dropped.
// Failure: "TRAVIK_FRONTEND_URL must be an absolute URL origin".
base::Result<std::string> normalizeOrigin(std::string_view raw);

enum class OriginCheck {
  absent,   // no Origin header: not a browser's request
  allowed,  // exactly one Origin, and it is the allowed origin
  foreign,  // anything else: another origin, "null", a malformed value, two headers, or
            // any Origin when no origin is allowed
};

// The request's Origin against `allowed` (a normalizeOrigin result; empty: none). The
// header must be an origin as browsers send it ("scheme://host[:port]", no path).
OriginCheck checkOrigin(const base::http::Headers& request, std::string_view allowed);

}  // namespace travik::runproxy::command
