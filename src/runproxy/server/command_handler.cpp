/*
 * Builds two wrappers that either answer a command request with a plain-text refusal or hand it
 * unchanged to the next handler. Each captures its settings by value when it is built and keeps no
 * state between requests. Within a wrapper the first check that fails writes the whole response
 * and returns, so next runs only once they have all passed.
 */
#include "runproxy/server/command_handler.h"

#include <charconv>
#include <string>

#include "base/strings.h"
#include "runproxy/command/origin.h"
#include "runproxy/sse/cors.h"

namespace travik::runproxy::server {
namespace {

void refuse(base::http::ResponseWriter& w, const char* message, int status = 409) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");
}

// The media type of a Content-Type value, without its parameters, is application/json.
bool isJSON(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  if (semicolon != std::string_view::npos) contentType = contentType.substr(0, semicolon);
  return base::equalFoldASCII(base::trimSpace(contentType), "application/json");
}

// A whole decimal integer (optional sign) equal to `want`.
bool sameGeneration(const std::string& value, int64_t want) {
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // from_chars reads a leading minus but no plus, so one plus is stepped over by hand; a lone "+"
  // then leaves nothing to parse and is refused.
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return false;
  int64_t got = 0;
  auto [end, ec] = std::from_chars(first, last, got);
  // Reaching the end matters: "7x" parses as 7 but stops at the x. A number too large for int64_t
  // comes back as an error.
  return ec == std::errc() && end == last && got == want;
}

}  // namespace

base::http::Handler commandHandler(bool interactive, int64_t generation, base::http::Handler next) {
  return [interactive, generation, next = std::move(next)](base::http::ServerRequest& req,
                                                           base::http::ResponseWriter& w) {
    if (!interactive) return refuse(w, "interactive commands are disabled");
    const std::string header = req.headers.get("X-Travik-Wrapper-Generation").value_or("");
    if (!header.empty() && !sameGeneration(header, generation)) return refuse(w, "stale wrapper generation");
    next(req, w);
  };
}

base::http::Handler commandPreCheck(std::string allowedOrigin, base::http::Handler next) {
  return [allowedOrigin = std::move(allowedOrigin), next = std::move(next)](base::http::ServerRequest& req,
                                                                            base::http::ResponseWriter& w) {
    if (command::checkOrigin(req.headers, allowedOrigin) == command::OriginCheck::foreign)
      return refuse(w, "forbidden origin", 403);
    if (!req.body.empty() && !isJSON(req.headers.get("Content-Type").value_or(""))) {
      // The origin was checked first, so this refusal can carry the CORS headers a page needs to
      // read it; the 403 above goes without them.
      sse::setCORSHeaders(w.headers(), req.headers, allowedOrigin);
      return refuse(w, "Content-Type must be application/json", 415);
    }
    next(req, w);
  };
}

}  // namespace travik::runproxy::server
