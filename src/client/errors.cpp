/*
 * Turns an error answer into an APIError and renders it as one line of text. A body that cannot be
 * decoded still gives an APIError, so the status is kept.
 */
#include "client/errors.h"

#include "base/json.h"

namespace travik::client {

std::string APIError::text() const {
  std::string out = "api error (" + std::to_string(StatusCode) + "): ";
  if (!Type.empty()) out += "[" + Type + "] ";
  out += Message;
  return out;
}

base::Error decodeAPIError(int status, std::string_view body) {
  std::string message;
  std::string type;
  // The lambda gives the TRAVIK_TRY macros a function to return from, so the first failure lands
  // in `decoded` instead of leaving decodeAPIError.
  auto decoded = [&]() -> base::Status {
    TRAVIK_TRY_ASSIGN(auto value, base::json::parseFirst(body));
    TRAVIK_TRY_ASSIGN(auto reader, base::json::ObjectReader::from(value, "APIError"));
    TRAVIK_TRY(reader.string("message", message));
    TRAVIK_TRY(reader.string("type", type));
    return {};
  }();
  if (!decoded.ok()) {
    message = "failed to decode error response: " + decoded.error().text();
    // Without a type, text() leaves out the bracketed part.
    type.clear();
  }
  return base::Error::make<APIError>(status, std::move(message), std::move(type));
}

}  // namespace travik::client
