// APIError: the platform answered a Self-API request with an error status (>= 400).
//
// Operations return it unwrapped, so callers test the error's own node
// (err.self<APIError>()) to tell an error answer from a transport failure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::client {

class APIError final : public base::ErrorNode {
 public:
  APIError(int statusCode, std::string message, std::string type)
      : StatusCode(statusCode), Message(std::move(message)), Type(std::move(type)) {}

  // "api error (404): [not_found] no such port" or, without a type, "api error (404): no such port".
  std::string text() const override;

  int StatusCode;
  std::string Message;
  std::string Type;
};

// Builds the APIError for an error answer from its status and body. A body that is not a
// JSON object with string members `message` and `type` yields the message
// "failed to decode error response: <decoder error>".
base::Error decodeAPIError(int status, std::string_view body);

}  // namespace travik::client
