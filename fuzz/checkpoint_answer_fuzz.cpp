// The platform's answer to a checkpoint or a completion, as the run proxy reads it: the
// `accepted` flag and the directives object, whose "stop" and "reason" the run loop
// acts on. A decoded answer's directives must encode with the program's JSON writer and
// read back to the same text, since they are logged and compared as the platform sent
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "runproxy/checkpoint/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = runproxy::checkpoint::decodeCheckpointResponse(input);
  if (!answer.ok()) return 0;
  const boost::json::object& directives = answer->Directives;
  // The loop's reading: stop only when it is the boolean true; the reason only as a string.
  const boost::json::value* stop = directives.if_contains("stop");
  const bool stopping = stop != nullptr && stop->is_bool() && stop->get_bool();
  const boost::json::value* reason = directives.if_contains("reason");
  if (stopping && reason != nullptr && reason->is_string()) (void)reason->get_string().size();

  auto text = base::json::encode(boost::json::value(directives));
  if (!text.ok()) return 0;  // a number JSON cannot hold is refused, never written
  auto back = base::json::parseFirst(*text);
  if (!back.ok() || !back->is_object()) std::abort();
  auto again = base::json::encode(*back);
  if (!again.ok() || *again != *text) std::abort();
  return 0;
}
