/*
 * Converts between RFC 3339 text and a count of UTC seconds plus nanoseconds, using proleptic
 * Gregorian day arithmetic rather than the C library's calendar. Reading runs a Scanner left to
 * right over the text, each step consuming what it accepts or throwing TimeError, and then turns
 * the date into a day number and subtracts the offset. Writing goes the other way: whole days are
 * split off first, rounded towards the past, and turned back into a date. A leap second crosses
 * both directions as second 59 with nanoseconds of 1e9 or more.
 */
#include "platform/codec/time.h"

#include <time.h>

#include <cctype>
#include <charconv>

namespace ploven::codec {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMinYear = -262'143;  // the range of years the readers take
constexpr std::int64_t kMaxYear = 262'142;

const char* const kOutOfRange = "input is out of range";
const char* const kInvalid = "input contains invalid characters";
const char* const kTooShort = "premature end of input";
const char* const kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the end of the shifted year and needs no special case. For 1970-01-01 the year becomes 1969,
  // era 4, year of era 369 and day of year 306, which gives 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 first; year -1 then
  // lands in era -1 with year of era 399, and the unsigned cast never sees a negative value.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, working in the same 400-year eras of 146097 days and years that
// begin in March. Day 0 becomes 719468, that is era 4 and day of era 135080, then year 369, day
// 306 and mp 10: January 1, with the year raised by one to 1970.
Civil civil_from_days(std::int64_t days) noexcept {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

bool is_leap_year(std::int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1 to 12, since it indexes the table; parse_rfc3339 ensures this through field(1,
// 12).
unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Pads on the left with zeros and never truncates: 7 at width 2 gives "07", 12024 at width 4 stays
// whole. The value must not be negative, or the zeros would come before the minus sign.
void append_padded(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const auto length = static_cast<int>(end - buffer);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(buffer, end);
}

std::string format(const UtcTime& time, std::string_view offset) {
  // Rounds down for instants before 1970 so that second_of_day stays within 0 to 86399: -1 gives
  // day -1 and second 86399, written as 1969-12-31T23:59:59.
  const std::int64_t days = time.seconds() >= 0 ? time.seconds() / kSecondsPerDay
                                                 : (time.seconds() - kSecondsPerDay + 1) / kSecondsPerDay;
  const std::int64_t second_of_day = time.seconds() - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  std::string out;
  out.reserve(40);
  // Years outside four digits carry an explicit sign, which is what lets parse_year accept more
  // than four digits when reading them back.
  if (date.year >= 0 && date.year <= 9999) {
    append_padded(out, date.year, 4);
  } else {
    out += date.year < 0 ? '-' : '+';
    append_padded(out, date.year < 0 ? -date.year : date.year, 4);
  }
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  std::uint32_t nanos = time.nanos();
  std::int64_t second = second_of_day % 60;
  if (nanos >= 1'000'000'000) {  // a leap second is written as second 60
    nanos -= 1'000'000'000;
    second += 1;
  }
  append_padded(out, second, 2);
  if (nanos != 0) {
    out += '.';
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250000000 gives ".250", while
    // 1500 needs all nine, ".000001500".
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out += offset;
  return out;
}

// A cursor over the text being parsed, with the date parser's failure kinds.
class Scanner {
 public:
  explicit Scanner(std::string_view text) noexcept : rest_(text) {}

  std::string_view rest() const noexcept { return rest_; }
  bool empty() const noexcept { return rest_.empty(); }
  char front() const noexcept { return rest_.front(); }
  void advance(std::size_t n = 1) noexcept { rest_.remove_prefix(n); }

  void skip_spaces() noexcept {
    while (!rest_.empty() && std::isspace(static_cast<unsigned char>(rest_.front()))) rest_.remove_prefix(1);
  }

  // Between `min` and `max` digits; fewer than `min` fail.
  std::int64_t number(std::size_t min, std::size_t max) {
    // Running out of text and meeting a non-digit are reported differently, hence this check
    // before the loop and the one on `i` after it. Nothing is consumed when it throws.
    if (rest_.size() < min) throw TimeError(kTooShort);
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < max && i < rest_.size(); ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') break;
      // Tests before multiplying, so the signed value can't overflow; this matters for signed
      // years, whose digit count has no limit.
      if (value > (INT64_MAX - (c - '0')) / 10) throw TimeError(kOutOfRange);
      value = value * 10 + (c - '0');
    }
    if (i < min) throw TimeError(kInvalid);
    rest_.remove_prefix(i);
    return value;
  }

  // A field of up to two digits after optional whitespace, within [low, high].
  std::int64_t field(std::int64_t low, std::int64_t high) {
    skip_spaces();
    // A single digit is enough, so "5" reads as 05. A third digit stays in the text and makes the
    // next literal fail as an invalid character.
    const std::int64_t value = number(1, 2);
    if (value < low || value > high) throw TimeError(kOutOfRange);
    return value;
  }

  void literal(char c) {
    skip_spaces();
    if (rest_.empty()) throw TimeError(kTooShort);
    if (rest_.front() != c) throw TimeError(kInvalid);
    rest_.remove_prefix(1);
  }

 private:
  std::string_view rest_;
};

std::int64_t parse_year(Scanner& in) {
  in.skip_spaces();
  if (!in.empty() && (in.front() == '-' || in.front() == '+')) {
    const bool negative = in.front() == '-';
    in.advance();
    const std::int64_t value = in.number(1, SIZE_MAX);
    return negative ? -value : value;
  }
  return in.number(1, 4);
}

// Offset in seconds east of UTC.
std::int64_t parse_offset(Scanner& in) {
  in.skip_spaces();
  const std::string_view rest = in.rest();
  if (rest.size() >= 3 && std::tolower(static_cast<unsigned char>(rest[0])) == 'u' &&
      std::tolower(static_cast<unsigned char>(rest[1])) == 't' &&
      std::tolower(static_cast<unsigned char>(rest[2])) == 'c') {
    in.advance(3);
    return 0;
  }
  if (in.empty()) throw TimeError(kTooShort);
  if (in.front() == 'Z' || in.front() == 'z') {
    in.advance();
    return 0;
  }
  bool negative = false;
  if (in.front() == '+' || in.front() == '-') {
    negative = in.front() == '-';
    in.advance();
  } else if (in.rest().starts_with("\u2212")) {  // the Unicode minus sign
    negative = true;
    in.advance(3);
  } else {
    throw TimeError(kInvalid);
  }
  // Exactly two digits, unlike field: no whitespace is skipped and one digit is not enough.
  const auto two_digits = [&in](bool minutes) -> std::int64_t {
    const std::string_view r = in.rest();
    if (r.size() < 2) throw TimeError(kTooShort);
    if (r[0] < '0' || r[0] > '9' || r[1] < '0' || r[1] > '9') throw TimeError(kInvalid);
    if (minutes && r[0] > '5') throw TimeError(kOutOfRange);
    in.advance(2);
    return (r[0] - '0') * 10 + (r[1] - '0');
  };
  const std::int64_t hours = two_digits(false);
  while (!in.empty() && (in.front() == ':' || std::isspace(static_cast<unsigned char>(in.front())))) in.advance();
  const std::int64_t minutes = two_digits(true);
  const std::int64_t offset = hours * 3600 + minutes * 60;
  // Hours have no check of their own, so this bounds them: +23:59 is 86340 and passes, +24:00 is
  // 86400 and fails.
  if (offset >= kSecondsPerDay) throw TimeError(kOutOfRange);
  return negative ? -offset : offset;
}

}  // namespace

UtcTime::UtcTime(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {
  // The double remainder keeps the test right for negative seconds: -1 % 60 is -1, which becomes
  // 59, the last second of its minute.
  const bool leap_second = nanos >= 1'000'000'000 && nanos < 2'000'000'000 &&
                           ((seconds % 60) + 60) % 60 == 59;
  if (nanos >= 1'000'000'000 && !leap_second) throw TimeError(kOutOfRange);
}

UtcTime UtcTime::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  UtcTime time;
  time.seconds_ = ts.tv_sec;
  time.nanos_ = static_cast<std::uint32_t>(ts.tv_nsec);
  return time;
}

std::string UtcTime::to_rfc3339() const { return format(*this, "+00:00"); }
std::string UtcTime::to_rfc3339_z() const { return format(*this, "Z"); }

UtcTime parse_rfc3339(std::string_view text) {
  Scanner in(text);
  const std::int64_t year = parse_year(in);
  in.literal('-');
  const std::int64_t month = in.field(1, 12);
  in.literal('-');
  const std::int64_t day = in.field(1, 31);

  if (in.empty()) throw TimeError(kTooShort);
  if (in.front() != 'T' && in.front() != 't' && in.front() != ' ') throw TimeError(kInvalid);
  in.advance();

  const std::int64_t hour = in.field(0, 23);
  in.literal(':');
  const std::int64_t minute = in.field(0, 59);
  in.literal(':');
  const std::int64_t second = in.field(0, 60);
  std::uint32_t nanos = 0;
  if (!in.empty() && in.front() == '.') {
    in.advance();
    const std::size_t before = in.rest().size();
    std::int64_t digits_value = in.number(1, 9);
    // Scales the digits read to nanoseconds: ".25" is 25 from two digits, multiplied by ten seven
    // times to 250000000. Digits after the ninth are dropped, not rounded.
    for (std::size_t digits = before - in.rest().size(); digits < 9; ++digits) digits_value *= 10;
    nanos = static_cast<std::uint32_t>(digits_value);
    while (!in.empty() && in.front() >= '0' && in.front() <= '9') in.advance();  // beyond nanoseconds
  }
  in.skip_spaces();
  const std::int64_t offset = parse_offset(in);
  in.skip_spaces();
  if (!in.empty()) throw TimeError(kTooLong);

  // The year must be bounded before the arithmetic below, because parse_year lets through anything
  // that fits 64 bits.
  if (year < kMinYear || year > kMaxYear) throw TimeError(kOutOfRange);
  // The field check allowed any day up to 31; only here, with month and year known, are dates such
  // as February 30 refused.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) throw TimeError(kOutOfRange);
  std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                         hour * 3600 + minute * 60 + (second == 60 ? 59 : second) - offset;
  // Second 60 was counted as 59 above and the extra second goes into the nanoseconds. Offsets are
  // whole minutes, so the UTC second is still 59 and the constructor accepts it.
  if (second == 60) nanos += 1'000'000'000;
  return UtcTime(seconds, nanos);
}

}  // namespace ploven::codec
