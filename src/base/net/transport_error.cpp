/*
 * Stores what is known about a failed HTTP exchange and builds its message on demand, with
 * requestPrefix supplying the part before the detail.
 */
#include "base/net/transport_error.h"

namespace travik::base::http {

TransportError::TransportError(std::string method, std::string url, std::string detail, Error cause,
                               bool timeout)
    : method_(std::move(method)),
      url_(std::move(url)),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      timeout_(timeout) {}

std::string TransportError::text() const { return requestPrefix(method_, url_) + detail_; }

std::string requestPrefix(const std::string& method, const std::string& redactedUrl) {
  std::string m = method;
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    // ASCII only and independent of the locale: "GET" gives "Get" and "M-SEARCH" gives "M-search",
    // since only index 0 is raised.
    if (i == 0 && c >= 'a' && c <= 'z') m[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') m[i] = static_cast<char>(c - 'A' + 'a');
  }
  return m + " \"" + redactedUrl + "\": ";
}

}  // namespace travik::base::http
