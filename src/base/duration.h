// Human-readable durations: "500ms", "1.5s", "1m0s", "1h2m3s".
//
// formatDuration writes the largest units down to seconds ("72h3m0.5s"); below one second it
// switches to one smaller unit ("1.5µs" with U+00B5, "2ms", "7ns"). Fractions carry no
// trailing zeros; zero is "0s". Every int64 nanosecond count is accepted, the minimum
// included.
//
// parseDuration reads a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("300ms", "-1.5h", "2h45m", "1h0.5m"). Units: ns, us, µs (U+00B5 or U+03BC),
// ms, s, m, h. A bare "0" needs no unit. Values beyond the int64 nanosecond range fail.
// Errors read `time: invalid duration "x"`, `time: missing unit in duration "1"` or
// `time: unknown unit "x" in duration "1x"`; in these texts bytes outside printable ASCII
// are shown as \xNN.
//
// Pure functions: safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base {

std::string formatDuration(std::chrono::nanoseconds d);

Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace travik::base
