/*
 * Checks the text form of nanosecond durations in both directions: formatDuration against fixed
 * strings, parseDuration against exact counts and exact error texts, then the two chained
 * together. The cases run in tables up to the limits of int64_t, because a sum or a sign handled
 * in the wrong order goes wrong there first.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace travik::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is one more than kMax, so negating it overflows int64_t. Cases using it
// catch code that drops the sign first and works on a signed value.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDuration, PicksUnitsAndTrimsFractions) {
  struct Case {
    nanoseconds input;
    std::string want;
  };
  // The largest fitting unit is chosen below one second: 999'999'999 ns stays in milliseconds and
  // is not rounded up to 1s. From one second on, lower units are kept even when zero, so 60 s
  // gives "1m0s", and 90'500 ms splits into 1 minute and 30.5 seconds.
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(2'200'000), "2.2ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {seconds(60), "1m0s"},
      {milliseconds(90'500), "1m30.5s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {hours(2), "2h0m0s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.input), c.want) << c.input.count();
}

TEST(ParseDuration, AcceptsSignedSequencesOfUnits) {
  struct Case {
    std::string input;
    nanoseconds want;
  };
  // Units may come in any order, and one sign covers the whole sequence. A number needs a digit on
  // just one side of its point. A bare zero is the one number accepted without a unit.
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"300ms", milliseconds(300)},
      {"+5s", seconds(5)},
      {"-1.5h", -minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"10.5s4m", minutes(4) + milliseconds(10'500)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      // The fraction is scaled in floating point; these must still land on the nanosecond.
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", nanoseconds(2'988'372'539'827)},
      // Extra fraction digits beyond what fits are ignored, not an error.
      {"1.00000000000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = parseDuration(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.input;
  }
}

TEST(ParseDuration, RejectsMalformedInput) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Overflow must be caught in the sum as well as in a single number: 9223372036854ms, 775us and
  // 808ns each fit, yet add up to 9223372036854775808 ns, one above kMax. The same magnitude is
  // valid with a minus sign, so the negative case goes one further, to ...809.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      // Bytes outside printable ASCII are shown escaped.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\xff"
       "5s",
       R"(time: invalid duration "\xff5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = parseDuration(c.input);
    ASSERT_FALSE(got.ok()) << c.input << " parsed as " << got->count();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  // The negative value is -1h2m3.000000001s, which covers several units, a sign and a
  // one-nanosecond fraction at once.
  for (const int64_t n : {int64_t{1}, int64_t{1'500}, int64_t{999'999'999}, int64_t{90'500'000'000},
                          int64_t{-3'723'000'000'001}, kMax, kMin}) {
    Result<nanoseconds> got = parseDuration(formatDuration(nanoseconds(n)));
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(got->count(), n);
  }
}

}  // namespace
}  // namespace travik::base
