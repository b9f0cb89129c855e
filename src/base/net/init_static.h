// Process set-up that a fully static binary needs before its first network call.
//
// initStatic() tells glibc's name service switch to resolve host names from /etc/hosts
// and DNS only. Without it, a host's nsswitch.conf could make the static binary try to
// load that host's (possibly incompatible) NSS modules. Call it once at the start of
// main, before any other thread runs.
#pragma once

namespace travik::base::net {

void initStatic();

}  // namespace travik::base::net
