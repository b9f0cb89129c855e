// The Self-API's answer to GET /sandbox-self/me, which is also the identity cache file a
// later run reads. A decoded identity written as JSON decodes to an identity that is
// written the same way, and every port in it is a whole number.
#include <string>

#include "base/json_writer.h"
#include "client/identity.h"
#include "fuzz_support.h"

namespace {

std::string encode(const travik::client::Identity& identity) {
  travik::base::json::Writer w;
  travik::client::writeJSON(w, identity);
  travik::fuzz::check(w.ok());  // strings, integers and a time: always encodable
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik;
  using fuzz::check;
  auto identity = client::decodeIdentity(fuzz::text(data, size));
  if (!identity.ok()) {
    check(!identity.error().text().empty());
    return 0;
  }
  const std::string once = encode(*identity);
  auto back = client::decodeIdentity(once);
  check(back.ok());
  check(encode(*back) == once);
  check(back->Ports.has_value() == identity->Ports.has_value());
  if (back->Ports) check(back->Ports->size() == identity->Ports->size());
  return 0;
}
