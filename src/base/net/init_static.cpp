#include "base/net/init_static.h"

#include <nss.h>

namespace travik::base::net {

void initStatic() { __nss_configure_lookup("hosts", "files dns"); }

}  // namespace travik::base::net
