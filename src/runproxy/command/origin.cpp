/*
 * Reduces URLs and Origin headers to one canonical text, so that checking a request comes down to
 * comparing strings. Both public functions go through serialize, the setting leniently and the
 * header strictly, and checkOrigin relies on `allowed` already having that canonical form.
 */
#include "runproxy/command/origin.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>

#include "base/strings.h"

namespace travik::runproxy::command {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can be;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host[:port]" of an absolute URL, as browsers serialise it; nullopt without a
// scheme or a host. `bare`: only an origin itself is taken (no userinfo, path, query or
// fragment), as an Origin header carries it.
std::optional<std::string> serialize(std::string_view value, bool bare) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme().empty() || u.encoded_host().empty()) return std::nullopt;
  if (bare && (u.has_userinfo() || !u.encoded_path().empty() || u.has_query() || u.has_fragment()))
    return std::nullopt;
  const std::string scheme = lower(u.scheme());
  std::string origin = scheme + "://" + lower(u.encoded_host());
  const std::string_view port = u.port();
  const bool defaultPort =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!defaultPort) {
    origin += ':';
    origin += port;
  }
  return origin;
}

}  // namespace

base::Result<std::string> normalizeOrigin(std::string_view raw) {
  const std::string_view value = base::trimSpace(raw);
  if (value.empty()) return std::string();
  auto origin = serialize(value, false);
  if (!origin) return base::Error("TRAVIK_FRONTEND_URL must be an absolute URL origin");
  return *origin;
}

OriginCheck checkOrigin(const base::http::Headers& request, std::string_view allowed) {
  const std::vector<std::string> values = request.values("Origin");
  if (values.empty()) return OriginCheck::absent;
  if (values.size() != 1 || allowed.empty()) return OriginCheck::foreign;
  const auto origin = serialize(base::trimSpace(values.front()), true);
  // A header of "null" has no scheme, so serialize gives nothing and the request counts as
  // foreign.
  return origin && *origin == allowed ? OriginCheck::allowed : OriginCheck::foreign;
}

}  // namespace travik::runproxy::command
