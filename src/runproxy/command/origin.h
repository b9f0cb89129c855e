// normalizeOrigin: the browser origin that the run proxy (and the terminal server) accept
// cross-site requests from, taken from the TRAVIK_FRONTEND_URL setting.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::runproxy::command {

// Trims the value; an empty value gives the empty origin (no cross-site requests are
// answered). Otherwise the value must be an absolute URL with a scheme and a host; the
// result is "scheme://host[:port]" with the scheme in lower case and the host (and port) as
// written. User information, path, query and fragment are dropped.
// Failure: "TRAVIK_FRONTEND_URL must be an absolute URL origin".
base::Result<std::string> normalizeOrigin(std::string_view raw);

}  // namespace travik::runproxy::command
