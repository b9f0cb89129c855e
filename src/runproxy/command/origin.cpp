#include "runproxy/command/origin.h"

#include <boost/url/parse.hpp>
#include <cctype>

#include "base/strings.h"

namespace travik::runproxy::command {

base::Result<std::string> normalizeOrigin(std::string_view raw) {
  const std::string_view value = base::trimSpace(raw);
  if (value.empty()) return std::string();
  const base::Error invalid("TRAVIK_FRONTEND_URL must be an absolute URL origin");
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return invalid;
  const boost::urls::url_view& u = *parsed;
  std::string host(u.encoded_host_and_port());
  if (u.scheme().empty() || u.encoded_host().empty()) return invalid;
  std::string origin(u.scheme());
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  origin += "://";
  origin += host;
  return origin;
}

}  // namespace travik::runproxy::command
