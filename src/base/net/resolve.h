// Host name lookup for TCP connections (and listen addresses).
//
// lookupHost asks the name service for a host's addresses: /etc/hosts, then DNS (see
// init_static.h). "localhost" and the names under ".localhost" are loopback (RFC 6761):
// they are answered from /etc/hosts when it lists them, else with 127.0.0.1 and ::1,
// and never sent to DNS. A root without a localhost line in /etc/hosts (chroots,
// minimal images) therefore still reaches its own servers, without waiting for a DNS
// server that may not answer.
//
// Blocking: getaddrinfo cannot be cancelled, so callers bound by a Context run it on a
// thread they can stop waiting for (as the HTTP client does). Any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace travik::base::net {

// True for "localhost" and names ending in ".localhost", in any letter case, with or
// without a final dot.
bool isLocalhostName(std::string_view host);

// The addresses of `host` with `port`, in the order the name service gives them. Errors:
// "lookup <host>: no such host", or the resolver's own text after "lookup <host>: ".
Result<std::vector<boost::asio::ip::tcp::endpoint>> lookupHost(const std::string& host, std::uint16_t port);

// The addresses `hostsFile` lists for a localhost name, else 127.0.0.1 and ::1; what
// lookupHost answers for such a name.
std::vector<boost::asio::ip::tcp::endpoint> localhostEndpoints(std::string_view host, std::uint16_t port,
                                                               const std::string& hostsFile = "/etc/hosts");

}  // namespace travik::base::net
