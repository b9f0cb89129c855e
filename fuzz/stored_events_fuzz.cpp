// Normalised events as a reader finds them stored (the run proxy's event log, replayed to
// a late subscriber and into the completion): a stored event that decodes is written by
// encodeJSON as text that decodes to an event written the same way.
#include <string>

#include "fuzz_support.h"
#include "harnessruntime/harnessruntime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik::harnessruntime;
  using travik::fuzz::check;
  auto event = decodeNormalizedEvent(travik::fuzz::text(data, size));
  if (!event.ok()) return 0;
  const std::string once = encodeJSON(*event);
  auto back = decodeNormalizedEvent(once);
  check(back.ok());
  check(back->Seq == event->Seq && back->Kind == event->Kind);
  check(encodeJSON(*back) == once);
  return 0;
}
