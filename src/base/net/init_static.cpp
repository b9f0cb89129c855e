#include "base/net/init_static.h"

#include <nss.h>

#include <mutex>

namespace travik::base::net {

void initStatic() {
  // Reading nsswitch.conf costs a few syscalls, so it happens on the first name lookup,
  // not at every start of the program.
  static std::once_flag once;
  std::call_once(once, [] { __nss_configure_lookup("hosts", "files dns"); });
}

}  // namespace travik::base::net
