#include "base/net/url.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace travik::base::http {
namespace {

Result<Url> fromView(boost::urls::url_view u) {
  Url out;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return errorf("unsupported protocol scheme \"%s\"", scheme.c_str());
  }
  out.scheme = scheme;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = std::string(u.encoded_host());
      out.ipLiteral = true;
      break;
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      out.ipLiteral = true;
      break;
    case boost::urls::host_type::name:
      out.host = u.host_name();
      for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      break;
    default:
      break;
  }
  if (out.host.empty()) return Error("http: no Host in request URL");
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return errorf("invalid port \"%s\"", std::string(u.port()).c_str());
    out.port = u.port_number();
  } else {
    out.port = scheme == "https" ? 443 : 80;
  }
  out.hostHeader = std::string(u.encoded_host_and_port());
  if (!out.hostHeader.empty() && out.hostHeader.back() == ':') out.hostHeader.pop_back();
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target.push_back('/');
  if (u.has_query()) {
    out.target += '?';
    out.target += std::string(u.encoded_query());
  }
  out.text = scheme + "://" + out.hostHeader + out.target;
  return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return errorf("invalid URL: %s", parsed.error().message().c_str());
  }
  return fromView(*parsed);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) {
    return errorf("failed to parse Location header \"%s\": %s", redactUrl(reference).c_str(),
                  ref.error().message().c_str());
  }
  auto baseView = boost::urls::parse_uri(base.text);
  if (!baseView) return Error("cannot resolve against \"" + base.text + "\"");
  boost::urls::url dest;
  auto rv = boost::urls::resolve(*baseView, *ref, dest);
  if (!rv) {
    return errorf("failed to resolve Location header \"%s\": %s", redactUrl(reference).c_str(),
                  rv.error().message().c_str());
  }
  return fromView(dest);
}

std::string redactUrl(std::string_view text) {
  std::size_t start = text.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else {
    start = text.starts_with("//") ? 2 : 0;
  }
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace travik::base::http
