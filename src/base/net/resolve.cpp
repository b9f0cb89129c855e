/*
 * Turns a host name and port into TCP endpoints. lookupHost first separates out localhost names,
 * which localhostEndpoints answers from a hosts file or with the loopback addresses, and hands the
 * others to getaddrinfo. Names are compared without regard to ASCII letter case or one final dot.
 */
#include "base/net/resolve.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/net/init_static.h"

namespace travik::base::net {
namespace {

using tcp = boost::asio::ip::tcp;

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view withoutFinalDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool isLocalhostName(std::string_view host) {
  host = withoutFinalDot(host);
  constexpr std::string_view kName = "localhost";
  if (equalsFold(host, kName)) return true;
  // The size test demands at least one character before the dot, so ".localhost" is refused, while
  // "a.localhost" passes with its dot at index 1.
  return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
         equalsFold(host.substr(host.size() - kName.size()), kName);
}

// Endpoints keep the file's order, without duplicates. Only lines naming this exact host count: a
// line for "localhost" does not answer "a.localhost", which then gets the fallback.
std::vector<tcp::endpoint> localhostEndpoints(std::string_view host, std::uint16_t port,
                                              const std::string& hostsFile) {
  host = withoutFinalDot(host);
  std::vector<tcp::endpoint> out;
  // Each line: an address, then its names, separated by blanks; "#" starts a comment.
  const Result<std::string> text = readFile(hostsFile);
  // An unreadable file is treated as an empty one and leads to the loopback fallback. The views
  // below point into text, which has to outlive the loop.
  std::string_view rest = text.ok() ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Each call consumes one field from the front of line and returns an empty view once nothing
    // is left. The std::min calls turn npos into the line's length.
    auto nextField = [&line]() -> std::string_view {
      line.remove_prefix(std::min(line.find_first_not_of(" \t\r\f\v"), line.size()));
      const std::size_t end = std::min(line.find_first_of(" \t\r\f\v"), line.size());
      const std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      return field;
    };
    const std::string_view address = nextField();
    if (address.empty()) continue;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(address), ec);
    // A line whose first field is not an address is skipped without giving up on the rest of the
    // file.
    if (ec) continue;
    for (std::string_view name = nextField(); !name.empty(); name = nextField()) {
      if (!equalsFold(withoutFinalDot(name), host)) continue;
      tcp::endpoint endpoint(ip, port);
      if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
      break;
    }
  }
  if (out.empty()) {
    out.emplace_back(boost::asio::ip::address_v4::loopback(), port);
    out.emplace_back(boost::asio::ip::address_v6::loopback(), port);
  }
  return out;
}

Result<std::vector<tcp::endpoint>> lookupHost(const std::string& host, std::uint16_t port) {
  if (isLocalhostName(host)) return localhostEndpoints(host, port);
  initStatic();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, which would give
  // duplicate endpoints.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* p = list; rc == 0 && p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The socket address is copied whole, port included, and resize then records its real length.
    // The family check above ensures that it fits the endpoint's storage.
    std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
    endpoint.resize(p->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  // A successful lookup that yields no IPv4 or IPv6 address is reported just like an unknown name,
  // so a successful result holds at least one endpoint.
  if (rc == EAI_NONAME || (rc == 0 && endpoints.empty())) return Error("lookup " + host + ": no such host");
  if (rc != 0) return Error("lookup " + host + ": " + ::gai_strerror(rc));
  return endpoints;
}

}  // namespace travik::base::net
