/*
 * Splits http and https URL text into a Url, resolves redirect targets, and removes userinfo from
 * text meant for errors. parseUrl and resolveUrl take the same path: checkAuthority on the raw
 * text, withOneUserinfoAt to settle where the userinfo ends, Boost.URL's parser, checkAuthorityEnd
 * on its result, and fromView to fill the Url. The checks before and after the parser must agree
 * with it on where the host is, so keep their order and their use of the last "@" in step. No
 * state is shared between calls.
 */
#include "base/net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <optional>

#include "base/quote.h"

namespace travik::base::http {
namespace {

// The characters a registered host name may hold (RFC 3986 reg-name: unreserved,
// sub-delims and percent-encoding).
bool hostNameChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The bytes of the character starting at s[i], for quoting it whole in an error.
std::string_view characterAt(std::string_view s, std::size_t i) {
  // The lead byte gives the length of a UTF-8 sequence, and the loop below stops early at a byte
  // that does not continue it or at the end of the text. For the bytes C3 A9 the length is 2 and
  // both are returned; a stray continuation byte is returned alone. `i` must be within `s`.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  std::size_t n = 1;
  while (n < length && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return s.substr(i, n);
}

Status checkPort(std::string_view port) {
  // The five-character limit also covers overflow: `value` may wrap on a longer run of digits, but
  // `valid` is false by then. An empty port is refused here, so checkAuthority skips the call for
  // one.
  bool valid = !port.empty() && port.size() <= 5;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value == 0 || value > 65535) return Error("invalid port " + quote(port));
  return okStatus();
}

// Where the authority of an absolute ("scheme://...") or scheme-relative ("//...") URL
// text is, [first, last); nullopt for a text without one.
std::optional<std::pair<std::size_t, std::size_t>> authorityOf(std::string_view text) {
  std::size_t start = 0;
  const std::size_t scheme = text.find("://");
  if (scheme != std::string_view::npos && text.find_first_of("/?#") > scheme) {
    start = scheme + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  } else {
    return std::nullopt;
  }
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  return std::make_pair(start, end);
}

// The userinfo ends at the last "@" of the authority; an "@" before it belongs to the
// userinfo and is percent-encoded here, so that Boost.URL, which ends the userinfo at the
// first "@", splits the authority at the same place as the checks above.
std::string withOneUserinfoAt(std::string_view text) {
  std::string out(text);
  const auto authority = authorityOf(text);
  if (!authority) return out;
  const std::string_view part = text.substr(authority->first, authority->second - authority->first);
  const std::size_t last = part.rfind('@');
  if (last == std::string_view::npos || part.find('@') == last) return out;
  out = std::string(text.substr(0, authority->first));
  for (std::size_t i = 0; i < last; ++i) {
    if (part[i] == '@') {
      out += "%40";
    } else {
      out += part[i];
    }
  }
  out += text.substr(authority->first + last);
  return out;
}

// Boost.URL 1.81 may end an authority early and take the rest for a path that does not
// start with "/" ("http://127.0.0.1ole.org/": host 127.0.0.1, path "ole.org/";
// "http://a@b@c/": host b): such a URL would reach another host than the one it names.
Status checkAuthorityEnd(boost::urls::url_view u) {
  const std::string_view path = u.encoded_path();
  // A relative reference such as "next/page" has no authority, and its path may start with any
  // character.
  if (u.has_authority() && !path.empty() && path.front() != '/') {
    return Error("invalid character " + quote(characterAt(path, 0)) + " after host");
  }
  return okStatus();
}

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
      // host_name() decodes percent-escapes while hostHeader below keeps them: "ex%61mple"
      // connects to "example".
      out.host = u.host_name();
      for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      break;
    // Other host types leave `host` empty, which the check below turns into an error.
    default:
      break;
  }
  if (out.host.empty()) return Error("http: no Host in request URL");
  // checkAuthority has vouched for the port's range: port_number() would wrap.
  out.port = u.has_port() && !u.port().empty() ? u.port_number() : (scheme == "https" ? 443 : 80);
  out.hostHeader = std::string(u.encoded_host_and_port());
  if (!out.hostHeader.empty() && out.hostHeader.back() == ':') out.hostHeader.pop_back();
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target.push_back('/');
  // Never a request target that does not start at the root.
  if (out.target.front() != '/') return Error("http: request target without a leading \"/\"");
  if (u.has_query()) {
    out.target += '?';
    out.target += std::string(u.encoded_query());
  }
  // Built from the parts already cleaned, so userinfo and fragment are gone. resolveUrl parses
  // this text again as its base, so it must remain a complete absolute URL.
  out.text = scheme + "://" + out.hostHeader + out.target;
  return out;
}

}  // namespace

UrlError::UrlError(std::string_view url, std::string what)
    : text_("parse " + quote(redactUrl(url)) + ": " + std::move(what)) {}

Status checkAuthority(std::string_view text) {
  const auto span = authorityOf(text);
  if (!span) return okStatus();
  std::string_view authority = text.substr(span->first, span->second - span->first);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    // An IP literal: Boost.URL checks what is inside the brackets.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return okStatus();
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the bracket: "[::1]80" fails here with "80" as the invalid port.
      if (rest.front() != ':') return Error("invalid port " + quote(rest));
      port = rest.substr(1);
    }
  } else {
    std::string_view host = authority;
    // A name cannot hold a colon, so the first one starts the port. An IPv6 address without
    // brackets therefore fails: "::1" splits into an empty host and the port ":1".
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (!hostNameChar(static_cast<unsigned char>(host[i]))) {
        return Error("invalid character " + quote(characterAt(host, i)) + " in host name");
      }
    }
  }
  if (port && !port->empty()) TRAVIK_TRY(checkPort(*port));
  return okStatus();
}

Result<Url> parseUrl(std::string_view text) {
  if (Status authority = checkAuthority(text); !authority.ok()) {
    return Error::make<UrlError>(text, authority.error().text());
  }
  // The parsed view points into this string, which must live until fromView has copied the parts
  // out. Errors quote `text` instead, so users see what they gave.
  const std::string normalized = withOneUserinfoAt(text);
  auto parsed = boost::urls::parse_uri(normalized);
  if (!parsed) return Error::make<UrlError>(text, "invalid URL: " + parsed.error().message());
  if (Status end = checkAuthorityEnd(*parsed); !end.ok())
    return Error::make<UrlError>(text, end.error().text());
  return fromView(*parsed);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  if (Status authority = checkAuthority(reference); !authority.ok()) {
    return Error("failed to parse Location header " + quote(redactUrl(reference)) + ": " +
                 authority.error().text());
  }
  const std::string normalized = withOneUserinfoAt(reference);
  auto ref = boost::urls::parse_uri_reference(normalized);
  if (!ref) {
    return errorf("failed to parse Location header %s: %s", quote(redactUrl(reference)).c_str(),
                  ref.error().message().c_str());
  }
  if (Status end = checkAuthorityEnd(*ref); !end.ok()) {
    return Error("failed to parse Location header " + quote(redactUrl(reference)) + ": " +
                 end.error().text());
  }
  auto baseView = boost::urls::parse_uri(base.text);
  if (!baseView) return Error("cannot resolve against \"" + base.text + "\"");
  boost::urls::url dest;
  auto rv = boost::urls::resolve(*baseView, *ref, dest);
  if (!rv) {
    return errorf("failed to resolve Location header %s: %s", quote(redactUrl(reference)).c_str(),
                  rv.error().message().c_str());
  }
  return fromView(dest);
}

std::string redactUrl(std::string_view text) {
  std::size_t start = text.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else {
    // Text without a scheme or "//" is searched from its start, so "u:p@h/x" becomes "h/x"
    // although authorityOf finds no authority in it.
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

std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, and unsigned so that `c >> 4` is a valid index into kHex: "a/b" becomes
  // "a%2Fb". Pass unescaped text, since "%20" would become "%2520".
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace travik::base::http
