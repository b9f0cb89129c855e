/*
 * Converts between nanosecond counts and duration text, working in both directions on an unsigned
 * magnitude with the sign held apart. Formatting peels decimals off the low end of the count, then
 * splits what remains into seconds, minutes and hours. Parsing consumes the text one number and
 * unit at a time, adds each to a running total and checks the limit before every step that could
 * overflow. The sign is applied last.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace travik::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; positive results must stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Writes the decimals of value / 10^precision (".25"), with trailing zeros and, when nothing
// is left, the point itself dropped; returns the integer part.
uint64_t appendFraction(std::string& out, uint64_t value, int precision) {
  // Digits come out lowest first, so they are buffered and then written in reverse. For value 1500
  // and precision 3, two zeros are skipped, 5 is kept, ".5" is appended and 1 is returned.
  char digits[20];
  int length = 0;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    significant = significant || digit != 0;
    if (significant) digits[length++] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) {
    out += '.';
    while (length > 0) out += digits[--length];
  }
  return value;
}

std::optional<uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Both code points for the micro sign are accepted; formatDuration writes only the first.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  // Unsigned negation keeps the minimum int64 representable.
  uint64_t u = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string body;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int precision;
    // Precision is the power of ten between a nanosecond and the chosen unit, so the integer part
    // left over is below 1000.
    const char* unit;
    if (u < kMicrosecond) {
      precision = 0, unit = "ns";
    } else if (u < kMillisecond) {
      precision = 3, unit = "\u00b5s";
    } else {
      precision = 6, unit = "ms";
    }
    std::string fraction;
    u = appendFraction(fraction, u, precision);
    body = std::to_string(u) + fraction + unit;
  } else {
    std::string fraction;
    // From here u counts whole seconds. 90.5 s leaves 90, which splits into "30.5s" and 1 minute,
    // giving "1m30.5s".
    u = appendFraction(fraction, u, 9);
    const std::string seconds = std::to_string(u % 60) + fraction + "s";
    u /= 60;
    if (u == 0) {
      body = seconds;
    } else {
      // Once a larger unit appears the smaller ones are written even when zero: 3600 s gives
      // "1h0m0s".
      const std::string minutes = std::to_string(u % 60) + "m";
      u /= 60;
      // Hours are the largest unit: days and beyond vary in length.
      body = (u > 0 ? std::to_string(u) + "h" : std::string()) + minutes + seconds;
    }
  }
  return count < 0 ? "-" + body : body;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view original = s;
  const auto invalid = [&] { return Error("time: invalid duration " + quoteBytes(original)); };

  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too, while a lone sign is invalid.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checking before multiplying keeps the product within uint64. The limit itself, 2^63, is
      // let through because a negative duration may reach it.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Digits past what fits only lose precision; they are not an error.
    uint64_t fraction = 0;
    // Grows tenfold with each digit kept, so ".25" ends as fraction 25 and scale 100.
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // The remaining digits must still be consumed, or they would be read as the start of
        // another number.
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = i > 0;
      s.remove_prefix(i);
    }
    // Rejects a lone point such as ".s", while "1.s" and ".5s" are both accepted.
    if (!hasWhole && !hasFraction) return invalid();

    // The unit runs to the next digit or point, so "1h30m" splits after "h", and a sign inside the
    // text becomes part of an unknown unit.
    for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
    }
    if (i == 0) return Error("time: missing unit in duration " + quoteBytes(original));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<uint64_t> unit = unitNanoseconds(unitText);
    if (!unit) {
      return Error("time: unknown unit " + quoteBytes(unitText) + " in duration " + quoteBytes(original));
    }

    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (whole > kLimit / *unit) return invalid();
    whole *= *unit;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond (at most 3.6e12 ns).
      whole += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // The total never exceeds the limit, so this subtraction cannot wrap.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  // A total of exactly 2^63 maps to the minimum int64, which has no positive counterpart.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace travik::base
