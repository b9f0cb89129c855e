/*
 * Converts between instants and their written date and time, using its own calendar arithmetic
 * rather than the C library's. Formatting adds the UTC offset to the Unix seconds, splits the sum
 * into a day number and a second of the day, and turns the day number into a date. Parsing runs
 * the other way: a cursor consumes the text element by element, the first failure ends the parse,
 * and the offset is subtracted at the end. The C library supplies the current time and the local
 * zone's offset.
 */
#include "base/timefmt.h"

#include <time.h>

#include <charconv>
#include <cstdio>

#include "base/quote.h"

namespace travik::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Shown in error messages only; parseRFC3339 hard-codes the same sequence, so editing this text
// does not change what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, for any year. Counting from March
// puts the leap day last in each 400-year era, which keeps the arithmetic branch-free.
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count as months 10 and 11 of the year that began the previous March.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yearOfEra 399, never a negative remainder.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, with March as 0: April gives 155 / 5 =
  // 31, May 308 / 5 = 61.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + dayOfEra - 719468;
}

// Inverse of daysFromCivil; the two must keep the same era length, epoch shift and March-based
// year.
constexpr CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Removes the leap days before dividing by 365. On the era's last day, 146096, this is (146096 -
  // 100 + 4 - 1) / 365 = 399; without the last term the result would be 400, a year outside the
  // era.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Undoes the month formula: day 31 of the March-based year gives 157 / 153 = 1, which is April,
  // and the next line makes it the 1st.
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr int64_t kZeroSeconds = daysFromCivil(1, 1, 1) * kSecondsPerDay;
static_assert(kZeroSeconds == -62135596800);

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must already be within 1..12, since it indexes the table.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Rounds down where plain division rounds toward zero: one second before the epoch is day -1,
// second 86399, not day 0 with a negative time.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// value zero-padded to width digits, as "%0*lld" writes it (timestamps are formatted
// once per recorded event, so this stays clear of printf).
void appendPadded(std::string& out, int64_t value, int width) {
  if (value < 0) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    out += buffer;
    return;
  }
  // A 64-bit value needs at most 20 characters, so the conversion cannot run out of room and its
  // error code is ignored.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const auto n = static_cast<int>(end - digits);
  // width is a minimum: a five-digit year keeps all its digits.
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(digits, end);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the input through the layout's elements; errors name the element that failed and
// the text left at that point.
class Reader {
 public:
  // input_ stays whole for the error texts while rest_ shrinks. Both are views, so the parsed
  // string must outlive the Reader.
  explicit Reader(std::string_view input) : input_(input), rest_(input) {}

  std::string_view rest() const { return rest_; }
  void skip(size_t n) { rest_.remove_prefix(n); }

  // Takes exactly width digits or nothing: on failure rest_ and *out are untouched, so cannotParse
  // shows the text from the start of the failed element.
  bool number(size_t width, int64_t* out) {
    if (rest_.size() < width) return false;
    int64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!isDigit(rest_[i])) return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    *out = value;
    return true;
  }

  bool literal(char upper, char lower) {
    if (rest_.empty() || (rest_[0] != upper && rest_[0] != lower)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // For "2024-1-05" the month fails, and the message quotes "1-05" as the text left and "01" as
  // the element.
  Error cannotParse(std::string_view element) const {
    return Error("parsing time " + quoteBytes(input_) + " as " + quoteBytes(kLayout) + ": cannot parse " +
                 quoteBytes(rest_) + " as " + quoteBytes(element));
  }
  Error outOfRange(std::string_view what) const {
    return Error("parsing time " + quoteBytes(input_) + ": " + std::string(what) + " out of range");
  }
  Error extraText() const {
    return Error("parsing time " + quoteBytes(input_) + ": extra text: " + quoteBytes(rest_));
  }

 private:
  std::string_view input_;
  std::string_view rest_;
};

}  // namespace

// Ignores the offset, unlike operator==, so a value can be zero here and still differ from
// Timestamp::zero().
bool Timestamp::isZero() const { return seconds == kZeroSeconds && nanos == 0; }

Timestamp Timestamp::zero() { return Timestamp{kZeroSeconds, 0, 0}; }

Timestamp Timestamp::nowUTC() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Timestamp{static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec), 0};
}

// Uses the offset in force at this very instant, daylight saving included; if the lookup fails the
// offset stays 0, meaning UTC.
Timestamp Timestamp::nowLocal() {
  Timestamp t = nowUTC();
  const time_t seconds = static_cast<time_t>(t.seconds);
  struct tm local {};
  if (localtime_r(&seconds, &local) != nullptr) t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

std::string formatRFC3339(const Timestamp& t) {
  const int64_t local = t.seconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);

  std::string out;
  // Length of the longest form with a four-digit year: 19 for date and time, 10 for the fraction,
  // 6 for the offset.
  out.reserve(35);
  if (date.year < 0) out += '-';
  appendPadded(out, date.year < 0 ? -date.year : date.year, 4);
  out += '-';
  appendPadded(out, date.month, 2);
  out += '-';
  appendPadded(out, date.day, 2);
  out += 'T';
  appendPadded(out, secondOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secondOfDay % 60, 2);
  if (t.nanos != 0) {
    out += '.';
    const std::size_t at = out.size();
    // Padding to nine digits comes before trimming, as leading zeros carry the value: 5,000,000 ns
    // becomes "005000000", then ".005".
    appendPadded(out, t.nanos, 9);
    out.erase(out.find_last_not_of('0') + 1);
    if (out.size() == at) out.pop_back();  // no fraction digits left: no dot either
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // Sub-minute offsets (historic local mean times) cannot be written; the minutes are kept.
  int64_t minutes = t.offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  // The sign is already written, so the split works on the magnitude: -330 minutes gives "-05:30".
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  out += ':';
  appendPadded(out, minutes % 60, 2);
  return out;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  Reader in(s);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.number(4, &year)) return in.cannotParse("2006");
  if (!in.literal('-', '-')) return in.cannotParse("-");
  if (!in.number(2, &month)) return in.cannotParse("01");
  if (month < 1 || month > 12) return in.outOfRange("month");
  if (!in.literal('-', '-')) return in.cannotParse("-");
  if (!in.number(2, &day)) return in.cannotParse("02");
  // A first bound only; the month's real length is checked after the whole text has been read, so
  // a syntax error further on is reported before a 30 February.
  if (day < 1 || day > 31) return in.outOfRange("day");
  if (!in.literal('T', 't')) return in.cannotParse("T");
  if (!in.number(2, &hour)) return in.cannotParse("15");
  if (hour > 23) return in.outOfRange("hour");
  if (!in.literal(':', ':')) return in.cannotParse(":");
  if (!in.number(2, &minute)) return in.cannotParse("04");
  if (minute > 59) return in.outOfRange("minute");
  if (!in.literal(':', ':')) return in.cannotParse(":");
  if (!in.number(2, &second)) return in.cannotParse("05");
  if (second > 59) return in.outOfRange("second");

  int32_t nanos = 0;
  // A dot without a digit after it is left unread, so the zone check below reports it.
  if (in.rest().size() >= 2 && in.rest()[0] == '.' && isDigit(in.rest()[1])) {
    in.skip(1);
    size_t digits = 0;
    // Worth of the first fraction digit in nanoseconds: ".25" gives 2 * 100,000,000 + 5 *
    // 10,000,000 = 250,000,000.
    int32_t scale = 100'000'000;
    while (digits < in.rest().size() && isDigit(in.rest()[digits])) {
      if (digits < 9) {
        nanos += (in.rest()[digits] - '0') * scale;
        scale /= 10;
      }
      ++digits;
    }
    in.skip(digits);
  }

  int32_t offset = 0;
  if (!in.literal('Z', 'z')) {
    const std::string_view zone = in.rest();
    if (zone.size() < 6 || (zone[0] != '+' && zone[0] != '-') || !isDigit(zone[1]) || !isDigit(zone[2]) ||
        zone[3] != ':' || !isDigit(zone[4]) || !isDigit(zone[5])) {
      return in.cannotParse("Z07:00");
    }
    const bool west = zone[0] == '-';
    const int offsetHours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int offsetMinutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    in.skip(6);
    if (offsetHours > 23) return in.outOfRange("time zone offset hour");
    if (offsetMinutes > 59) return in.outOfRange("time zone offset minute");
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
    offset = static_cast<int32_t>((offsetHours * 60 + offsetMinutes) * 60 * (west ? -1 : 1));
  }
  if (!in.rest().empty()) return in.extraText();
  if (day > daysInMonth(year, static_cast<int>(month))) return in.outOfRange("day");

  // The fields are first counted as if they were UTC, then the offset is taken off:
  // 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  const int64_t local = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  return Timestamp{local - offset, nanos, offset};
}

// The C library is asked only for the zone's offset at this instant; the date comes from the same
// arithmetic as formatRFC3339. Nanoseconds are dropped, not rounded.
std::string formatLocalLogTime(const Timestamp& t) {
  const time_t seconds = static_cast<time_t>(t.seconds);
  struct tm local {};
  // Beyond the C library's range the offset the timestamp carries is the best guess left.
  const int64_t offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : t.offsetSeconds;
  const int64_t localSeconds = t.seconds + offset;
  const int64_t days = floorDiv(localSeconds, kSecondsPerDay);
  const int64_t secondOfDay = localSeconds - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld/%02d/%02d %02lld:%02lld:%02lld",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60));
  return buffer;
}

}  // namespace travik::base
