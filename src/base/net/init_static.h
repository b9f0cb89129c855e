// Process set-up that a fully static binary needs before its first network call.
//
// initStatic() tells glibc's name service switch to resolve host names from /etc/hosts
// and DNS only. Without it, a host's nsswitch.conf could make the static binary try to
// load that host's (possibly incompatible) NSS modules. The name lookups of this library
// call it before their first getaddrinfo; it is idempotent and thread-safe.
#pragma once

namespace travik::base::net {

void initStatic();

}  // namespace travik::base::net
