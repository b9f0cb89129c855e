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

// A URL that does not parse: `parse "<text>": <what is wrong>`, with the text as it was
// given minus its userinfo. Callers return it as it is (the text already names the URL).
class UrlError : public ErrorNode {
 public:
  UrlError(std::string_view url, std::string what);
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// Parses an absolute http or https URL. A malformed text (a bad port included, or a host
// followed by anything but a port, a path, a query or a fragment) gives a UrlError; a well-formed URL that
// cannot be requested gives a plain error such as `unsupported protocol scheme "ftp"`. Errors never repeat
// the userinfo.
Result<Url> parseUrl(std::string_view text);

// Checks the authority of an absolute ("scheme://...") or scheme-relative ("//...") URL
// text: a port is 1 to 5 decimal digits within 1..65535 (empty means the scheme's
// default), and a host name holds only the characters a URL host may have. Boost.URL
// alone would let a port of 99999 wrap around to 34463. Errors name the fault only
// ("invalid port \"99999\"", "invalid character \" \" in host name"); callers add the URL.
// A text without an authority passes.
Status checkAuthority(std::string_view text);

// Resolves `reference` (a Location header: absolute or relative) against `base`.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

// The text with any userinfo removed; for texts that may not even parse.
std::string redactUrl(std::string_view text);

// `text` as one path segment: everything but unreserved characters and the few
// sub-delimiters a segment allows is percent-encoded ("/", "?", "#" and "%" included).
std::string escapePathSegment(std::string_view text);

}  // namespace travik::base::http
