// Proxy selection from the environment, following the rules of Go's net/http so that
// users' existing settings behave the same:
//   - HTTPS_PROXY (then https_proxy) for https URLs, reached with a CONNECT tunnel;
//     HTTP_PROXY (then http_proxy) for http URLs, sent the absolute-form target;
//   - NO_PROXY (then no_proxy): entries separated by commas or spaces; "*" matches every
//     host; a host name matches itself and its subdomains (a leading "." or "*." is
//     allowed); IP literals and CIDR ranges match addresses; any entry may end in ":port";
//   - loopback hosts (localhost, 127.0.0.0/8, ::1) are never proxied;
//   - a proxy URL without a scheme means http://; its userinfo becomes a
//     Proxy-Authorization Basic header, which is a secret and never printed.
// selectProxy is a pure function (tests drive it with a table); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/url.h"

namespace travik::base::http {

struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  // Reads the variables, upper-case name first, then lower-case.
  static ProxyEnvironment fromEnvironment();
};

struct Proxy {
  std::string host;  // to connect to
  std::uint16_t port = 0;
  std::string redacted;       // the proxy URL without userinfo, for error texts
  std::string authorization;  // "Basic ..." or empty; never printed
};

// The proxy to use for `url`, nullopt for a direct connection, or an error when the
// relevant variable does not hold a usable proxy URL.
Result<std::optional<Proxy>> selectProxy(const ProxyEnvironment& env, const Url& url);

}  // namespace travik::base::http
