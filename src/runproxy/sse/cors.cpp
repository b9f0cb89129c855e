/*
 * Turns the origin check's verdict into CORS response headers; without them a browser withholds
 * the response from a cross-origin page.
 */
#include "runproxy/sse/cors.h"

#include "runproxy/command/origin.h"

namespace travik::runproxy::sse {

bool setCORSHeaders(base::http::Headers& response, const base::http::Headers& request,
                    std::string_view allowedOrigin) {
  if (command::checkOrigin(request, allowedOrigin) != command::OriginCheck::allowed) return false;
  response.set("Access-Control-Allow-Origin", request.get("Origin").value_or(""));
  response.set("Access-Control-Allow-Credentials", "true");
  // The origin above echoes the request, so a cache must key on it.
  response.set("Vary", "Origin");
  return true;
}

}  // namespace travik::runproxy::sse
