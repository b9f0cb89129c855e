// Wall-clock instants and their RFC 3339 text ("2006-01-02T15:04:05.999999999+07:00").
//
// A Timestamp is an instant (Unix seconds plus nanoseconds) together with the UTC offset it
// is written with; the offset never changes the instant. Callers keep nanos within
// 0..999'999'999. The zero Timestamp() is the Unix epoch; "no time" is Timestamp::zero(),
// the instant 0001-01-01T00:00:00Z, which other programs in this system use for "unset".
//
// Calendar arithmetic is proleptic Gregorian and independent of the TZ environment; only
// nowLocal() and formatLocalLogTime() consult the local zone (localtime_r).
//
// All functions are safe to call from any thread, as long as no thread changes TZ meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base {

struct Timestamp {
  int64_t seconds = 0;        // since 1970-01-01T00:00:00Z, leap seconds not counted
  int32_t nanos = 0;          // 0..999'999'999
  int32_t offsetSeconds = 0;  // east of UTC; 0 is written as "Z"

  // True for the instant 0001-01-01T00:00:00Z, whatever the offset.
  bool isZero() const;
  static Timestamp zero();
  static Timestamp nowUTC();
  static Timestamp nowLocal();

  bool operator==(const Timestamp&) const = default;
};

// Seconds carry a fraction only when nanos is non-zero, without trailing zeros. Years below
// 1000 are zero-padded to four digits.
std::string formatRFC3339(const Timestamp& t);

// Accepts "T" or "t" between date and time, "Z", "z" or ±hh:mm as the offset, and an
// optional fraction of one or more digits (digits past the ninth are dropped). Years
// 0000..9999; month, day (leap years included), hour, minute, second (no leap second) and
// offset are range-checked. The result keeps the offset read ("Z" and "+00:00" both give 0).
Result<Timestamp> parseRFC3339(std::string_view s);

// "YYYY/MM/DD HH:MM:SS" in the local zone, whatever offset t carries; for log prefixes.
std::string formatLocalLogTime(const Timestamp& t);

}  // namespace travik::base
