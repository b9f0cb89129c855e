/*
 * Compares a request's Origin with the configured one and answers with credentialed CORS headers
 * only on a match.
 */
#include "runproxy/sse/cors.h"

namespace travik::runproxy::sse {

bool setCORSHeaders(base::http::Headers& response, const base::http::Headers& request,
                    std::string_view allowedOrigin) {
  const std::string origin = request.get("Origin").value_or("");
  if (origin.empty() || allowedOrigin.empty() || origin != allowedOrigin) return false;
  response.set("Access-Control-Allow-Origin", origin);
  // Browsers reject credentials with a wildcard origin, hence the echoed one.
  response.set("Access-Control-Allow-Credentials", "true");
  response.set("Vary", "Origin");
  return true;
}

}  // namespace travik::runproxy::sse
