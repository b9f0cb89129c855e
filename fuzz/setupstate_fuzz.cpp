// The setup state record as a reader finds it on disk, whatever wrote it. A record that
// decodes must encode to text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setupstate/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik::setupstate;
  auto state = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok()) return 0;
  auto again = decode(encode(*state));
  if (!again.ok() || !(*again == *state)) std::abort();
  return 0;
}
