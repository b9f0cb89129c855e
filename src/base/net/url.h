// Url: an http or https URL split into what a request needs, without userinfo.
//
// Parsing uses Boost.URL. The userinfo of a URL is never kept: it must not reach a Host
// header, an error text or a log line. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base::http {

struct Url {
  std::string scheme;      // "http" or "https"
  std::string host;        // for connecting and certificate checks: IPv6 without brackets,
                           // names lower-case
  bool ipLiteral = false;  // host is an IPv4 or IPv6 address
  std::uint16_t port = 0;  // explicit, else the scheme's default
  std::string hostHeader;  // host[:port] as written, IPv6 in brackets: the Host header
  std::string target;      // origin-form request target: path (at least "/") and "?query"
  std::string text;        // the whole URL minus userinfo and fragment
};

// Parses an absolute http or https URL. Errors never repeat the userinfo.
Result<Url> parseUrl(std::string_view text);

// Resolves `reference` (a Location header: absolute or relative) against `base`.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

// The text with any userinfo removed; for texts that may not even parse.
std::string redactUrl(std::string_view text);

}  // namespace travik::base::http
