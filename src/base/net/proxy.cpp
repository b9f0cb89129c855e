/*
 * Decides whether a request goes through a proxy and turns the configured proxy text into a host,
 * port and credentials. ProxyEnvironment::fromEnvironment takes a snapshot of the variables, and
 * selectProxy works from that snapshot alone. It picks the value by URL scheme, then tests for
 * loopback and the bypass list, and parses the proxy address last. Addresses are compared as 16
 * bytes in one common form, so IPv4 and IPv6 share the same matching code.
 */
#include "base/net/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace travik::base::http {
namespace {

// A variable that is set but empty counts as unset for the upper-case name, so the lower-case one
// is still consulted. An empty result means neither holds a value.
std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

// An IPv4 or IPv6 address in 16 bytes (IPv4 mapped into ::ffff:0:0/96).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> parseIp(const std::string& text) {
  IpAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IpAddress& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.bytes.data(), prefix, 12) == 0;
}

// Compares whole bytes until fewer than 8 bits remain, then masks the last one: with 4 bits left
// the mask is 0xf0. With bits at 0 everything matches.
bool prefixEquals(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  if (isV4(*ip)) return ip->bytes[12] == 127;
  static const IpAddress v6Loopback = [] {
    IpAddress a;
    a.bytes[15] = 1;
    return a;
  }();
  return ip->bytes == v6Loopback.bytes;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One NO_PROXY entry matched against a host (lower-case, IPv6 without brackets) and port.
bool entryMatches(std::string entry, const std::string& host, const std::string& port,
                  const std::optional<IpAddress>& hostIp) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseIp(entry.substr(0, slash));
    char* end = nullptr;
    long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
    if (!net || end == entry.c_str() + slash + 1 || *end != '\0' || bits < 0) return false;
    int limit = isV4(*net) ? 32 : 128;
    if (bits > limit) return false;
    if (isV4(*net)) bits += 96;
    return hostIp && prefixEquals(*net, *hostIp, static_cast<int>(bits));
  }
  std::string entryPort;
  if (!entry.empty() && entry.front() == '[') {
    // For "[::1]:8080" the bracket closes at index 4, giving the port "8080" and the entry "::1".
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      entryPort = entry.substr(close + 2);
    }
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Only a single colon can introduce a port here. An IPv6 literal without brackets has at least
    // two, so it stays whole.
    auto colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (entry.empty()) return false;
  bool portOk = entryPort.empty() || entryPort == port;
  // An entry that is an address is settled here by its bytes and does not fall through to the name
  // rules.
  if (auto ip = parseIp(entry)) return portOk && hostIp && ip->bytes == hostIp->bytes;
  // "example.com" matches itself and its subdomains; ".example.com" and
  // "*.example.com" only the subdomains.
  std::string_view domain = entry;
  bool subdomainsOnly = false;
  if (domain.starts_with("*.")) {
    domain.remove_prefix(2);
    subdomainsOnly = true;
  } else if (domain.starts_with(".")) {
    domain.remove_prefix(1);
    subdomainsOnly = true;
  }
  if (domain.empty()) return false;
  // The character before the suffix must be a dot: "api.example.com" matches "example.com", while
  // "notexample.com" has a "t" there and does not.
  bool sub =
      host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  return portOk && (sub || (!subdomainsOnly && host == domain));
}

// The host is parsed as an address once, and the first matching entry ends the scan. Adjacent
// separators, as in "a, b", produce empty entries, which are skipped.
bool bypassed(const std::string& noProxy, const Url& url) {
  std::string port = std::to_string(url.port);
  auto hostIp = parseIp(url.host);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = lower(std::string_view(noProxy).substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, url.host, port, hostIp)) return true;
  }
  return false;
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. Five input
  // bytes need 4 * 2 + 1 = 9, and the returned length 8 trims the NUL off again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Checks run from the raw authority to the parsed URL to the scheme, and each error shows the
// value only through redactUrl, since it may contain a password.
Result<Proxy> parseProxy(const std::string& value) {
  std::string text = value;
  // The scheme has to be there before parsing: "proxy.example:3128" alone would not be read as a
  // host and port.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // The error quotes the variable's value as written, not the completed text.
  if (Status authority = checkAuthority(text); !authority.ok()) {
    return Error("invalid proxy address " + quote(redactUrl(value)) + ": " + authority.error().text());
  }
  auto parsed = boost::urls::parse_uri(text);
  // A path that does not start with "/" is the rest of an authority Boost.URL ended early
  // ("http://a@b@c": host b), so the host is not the one checked (see url.cpp).
  const bool cut = parsed && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/';
  if (!parsed || parsed->host().empty() || cut) {
    return Error("invalid proxy address " + quote(redactUrl(value)));
  }
  std::string scheme = lower(parsed->scheme());
  if (scheme != "http") {
    return errorf("unsupported proxy scheme \"%s\" in \"%s\"", scheme.c_str(), redactUrl(value).c_str());
  }
  Proxy proxy;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    // The address is formatted without the brackets that a URL puts around it.
    proxy.host = parsed->host_ipv6_address().to_string();
  } else {
    proxy.host = lower(parsed->host());
  }
  // checkAuthority has vouched for the port's range: port_number() would wrap.
  proxy.port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 80;
  proxy.redacted = "http://" + std::string(parsed->encoded_host_and_port());
  if (parsed->has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" is encoded as "p@ss".
    proxy.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());
  }
  return proxy;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  ProxyEnvironment env;
  env.httpProxy = envFirst("HTTP_PROXY", "http_proxy");
  env.httpsProxy = envFirst("HTTPS_PROXY", "https_proxy");
  env.noProxy = envFirst("NO_PROXY", "no_proxy");
  return env;
}

// The value is parsed only once a proxy is really needed, so a malformed address causes no error
// for loopback or bypassed hosts.
Result<std::optional<Proxy>> selectProxy(const ProxyEnvironment& env, const Url& url) {
  const std::string& value = url.scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (value.empty() || isLoopback(url.host) || bypassed(env.noProxy, url)) {
    return std::optional<Proxy>();
  }
  TRAVIK_TRY_ASSIGN(Proxy proxy, parseProxy(value));
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace travik::base::http
