// Durations as users write them in settings (TRAVIK_* time-outs). A duration that parses
// prints as text that parses back to the same count; a refusal names the input in one of
// the three error forms. The first eight bytes, read as a nanosecond count, must print as
// text that parses back to that count (the int64 minimum included).
#include <chrono>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik;
  using fuzz::check;
  const std::string_view input = fuzz::text(data, size);

  auto parsed = base::parseDuration(input);
  if (parsed.ok()) {
    const std::string printed = base::formatDuration(*parsed);
    auto again = base::parseDuration(printed);
    check(again.ok() && *again == *parsed);
    check(base::formatDuration(*again) == printed);
  } else {
    const std::string error = parsed.error().text();
    check(error.starts_with("time: invalid duration \"") ||
          error.starts_with("time: missing unit in duration \"") ||
          error.starts_with("time: unknown unit \""));
  }

  if (size >= 8) {
    int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    const std::chrono::nanoseconds d(count);
    const std::string printed = base::formatDuration(d);
    auto back = base::parseDuration(printed);
    check(back.ok() && *back == d);
  }
  return 0;
}
