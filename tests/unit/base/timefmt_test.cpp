/*
 * Pins how RFC 3339 text turns into a Timestamp and back, where a Timestamp holds seconds since
 * the Unix epoch, nanoseconds and a zone offset in seconds. Tables of inputs are parsed, compared
 * field by field and formatted again; further tables hold values that are just formatted and
 * inputs that must fail with an exact message. The local-time test swaps the TZ variable of the
 * whole process through a scoped guard, so the guard has to live as long as local times are being
 * produced.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace travik::base {
namespace {

TEST(Timestamp, ZeroIsYearOne) {
  EXPECT_TRUE(Timestamp::zero().isZero());
  EXPECT_TRUE((Timestamp{Timestamp::zero().seconds, 0, 3600}).isZero());  // same instant, other offset
  EXPECT_FALSE(Timestamp().isZero());                                     // the Unix epoch
  // One nanosecond past year one is no longer zero, so isZero looks at seconds and nanos but, as
  // the line with offset 3600 shows, not at the offset.
  EXPECT_FALSE((Timestamp{Timestamp::zero().seconds, 1, 0}).isZero());
  EXPECT_EQ(formatRFC3339(Timestamp::zero()), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParsesAndFormatsBack) {
  struct Case {
    std::string input;
    Timestamp want;
    std::string formatted;  // how the parsed value is written back
  };
  // The seconds are the UTC instant, with the offset already taken out: 01:00 at +02:00 on 1 March
  // 2024 is 23:00 UTC on 29 February, 1709247600. Nanos count forward even before 1970, so half a
  // second before the epoch is {-1, 500000000}. Formatting normalises: lower-case t and z become
  // capitals, +00:00 becomes Z, and .120 loses its trailing zero.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", {0, 0, 0}, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", {-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", {-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {"2006-01-02T15:04:05.999999999-07:00",
       {1136239445, 999999999, -25200},
       "2006-01-02T15:04:05.999999999-07:00"},
      {"2024-02-29T12:00:00.5+05:30", {1709188200, 500000000, 19800}, "2024-02-29T12:00:00.5+05:30"},
      {"2023-12-31t23:59:59.000000001z", {1704067199, 1, 0}, "2023-12-31T23:59:59.000000001Z"},
      {"2000-02-29T00:00:00.120+00:00", {951782400, 120000000, 0}, "2000-02-29T00:00:00.12Z"},
      {"2024-03-01T01:00:00+02:00", {1709247600, 0, 7200}, "2024-03-01T01:00:00+02:00"},
      {"1999-12-31T18:30:00-05:30", {946684800, 0, -19800}, "1999-12-31T18:30:00-05:30"},
      {"1969-12-31T23:59:59.5Z", {-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
      {"9999-12-31T23:59:59Z", {253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-01-01T00:00:00.1234567899Z", {1704067200, 123456789, 0}, "2024-01-01T00:00:00.123456789Z"},
  };
  for (const Case& c : cases) {
    Result<Timestamp> got = parseRFC3339(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().text();
    EXPECT_EQ(got->seconds, c.want.seconds) << c.input;
    EXPECT_EQ(got->nanos, c.want.nanos) << c.input;
    EXPECT_EQ(got->offsetSeconds, c.want.offsetSeconds) << c.input;
    EXPECT_EQ(formatRFC3339(*got), c.formatted) << c.input;
  }
}

TEST(RFC3339, FormatsOutsideTheParsedRange) {
  struct Case {
    Timestamp input;
    std::string want;
  };
  // The first two values lie one second outside years 0000 to 9999, giving a five-digit year and a
  // minus sign. In the third, 19815 is 5 h 30 min 15 s.
  const std::vector<Case> cases = {
      {{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
      {{-62167219201, 0, 0}, "-0001-12-31T23:59:59Z"},
      // An offset with seconds moves the clock by them but prints whole minutes.
      {{0, 0, 19815}, "1970-01-01T05:30:15+05:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRFC3339(c.input), c.want);
}

TEST(RFC3339, RejectsMalformedAndOutOfRangeTimes) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Shared middle of the messages for text that doesn't fit the layout. What follows it is the
  // unread input and the layout element expected there: "2024-1-01T00:00:00Z" stops at
  // "1-01T00:00:00Z" while looking for "01". Range errors and leftover text use shorter messages
  // without this part.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const std::vector<Case> cases = {
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T23:60:00Z", R"(parsing time "2024-01-01T23:60:00Z": minute out of range)"},
      {"2024-01-01T23:59:60Z", R"(parsing time "2024-01-01T23:59:60Z": second out of range)"},
      {"2024-01-01T00:00:00+24:00",
       R"(parsing time "2024-01-01T00:00:00+24:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00-01:60",
       R"(parsing time "2024-01-01T00:00:00-01:60": time zone offset minute out of range)"},
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"24-01-01T00:00:00Z",
       R"(parsing time "24-01-01T00:00:00Z")" + layout + R"("24-01-01T00:00:00Z" as "2006")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z")" + layout + R"("1-01T00:00:00Z" as "01")"},
      {"2024-01-01 00:00:00Z", R"(parsing time "2024-01-01 00:00:00Z")" + layout + R"(" 00:00:00Z" as "T")"},
      {"2024-01-01T00.00:00Z", R"(parsing time "2024-01-01T00.00:00Z")" + layout + R"(".00:00Z" as ":")"},
      {"2024-01-01T00:00:00", R"(parsing time "2024-01-01T00:00:00")" + layout + R"("" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z", R"(parsing time "2024-01-01T00:00:00.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100",
       R"(parsing time "2024-01-01T00:00:00+0100")" + layout + R"("+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00+01:00:00", R"(parsing time "2024-01-01T00:00:00+01:00:00": extra text: ":00")"},
  };
  for (const Case& c : cases) {
    Result<Timestamp> got = parseRFC3339(c.input);
    // The streamed value is evaluated just when the assertion fails, which is when got holds a
    // Timestamp to read.
    ASSERT_FALSE(got.ok()) << c.input << " parsed as " << got->seconds;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Points TZ at a fixed zone for one test and restores the previous setting afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was unset is removed again rather than set to an empty string, since the C library
    // treats those two states differently.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(LocalTime, UsesTheLocalZoneNotTheTimestampsOffset) {
  ScopedTimeZone zone("XST-5:30");  // POSIX syntax: five and a half hours east of UTC
  EXPECT_EQ(formatLocalLogTime(Timestamp{0, 0, 0}), "1970/01/01 05:30:00");
  // 1709247600 is 23:00 UTC, and five and a half hours more gives 04:30 the next day. The
  // timestamp's own offset of minus seven hours plays no part, and the nanoseconds are cut off,
  // not rounded up.
  EXPECT_EQ(formatLocalLogTime(Timestamp{1709247600, 999999999, -25200}), "2024/03/01 04:30:00");
  EXPECT_EQ(formatLocalLogTime(Timestamp::zero()), "0001/01/01 05:30:00");
  EXPECT_EQ(Timestamp::nowLocal().offsetSeconds, 19800);
}

TEST(LocalTime, NowReadsTheSystemClock) {
  const Timestamp now = Timestamp::nowUTC();
  EXPECT_EQ(now.offsetSeconds, 0);
  EXPECT_GT(now.seconds, 1'700'000'000);  // after November 2023: seconds, not milli- or microseconds
  EXPECT_LT(now.seconds, 4'000'000'000);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
}

}  // namespace
}  // namespace travik::base
