// TransportError: an HTTP exchange that got no answer.
//
// The client returns it when no response status came back, or when the response body
// could not be read to its end: the name did not resolve, the connection was refused or
// lost, TLS verification failed, the time-out passed or the Context was cancelled. Any
// other failure (a bad URL, too many redirects, a body over the limit) is a plain error.
// Callers deciding whether to retry test with Error::as<TransportError>().
//
// The text reads like Go's net/http errors, which users recognise:
//   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
// The URL never carries userinfo. The cause (a ContextError for time-outs and
// cancellation) stays reachable with as<>().
#pragma once

#include <string>

#include "base/error.h"

namespace travik::base::http {

class TransportError final : public ErrorNode {
 public:
  // `method` as sent ("GET"), `url` already redacted; `detail` is the text after the URL,
  // usually cause.text() but sometimes with a note appended.
  TransportError(std::string method, std::string url, std::string detail, Error cause, bool timeout);

  std::string text() const override;
  const Error* cause() const override { return &cause_; }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // True when the client's time-out or the Context's deadline ended the exchange.
  bool timeout() const { return timeout_; }

 private:
  std::string method_;
  std::string url_;
  std::string detail_;
  Error cause_;
  bool timeout_;
};

// `Get "url": ` as Go prints it: the method with only its first letter upper-case.
std::string requestPrefix(const std::string& method, const std::string& redactedUrl);

}  // namespace travik::base::http
