/*
 * Converts instants between seconds plus nanoseconds, calendar fields, clock types and RFC 3339
 * text. FromUnix brings the nanoseconds into 0 to 999999999, also for instants before 1970, and
 * the other conversions build on it. Calendar work goes through a day number counted from
 * 1970-01-01, with DaysFromCivil and CivilFromDays as inverses. Products of seconds and
 * nanoseconds are taken in 128 bits and then clamped, because 64 bits cannot hold them over the
 * whole range.
 */
#include "base/time.h"

#include <charconv>
#include <cstdio>

namespace velto {

namespace {

constexpr int64_t kNs = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which January and February
  // of year 0 reach.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365; without them the last days of a
  // cycle would spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards minus infinity for a positive b: FloorDiv(-1, 86400) is -1, where plain division
// gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Exactly n digits, with no sign or space; out is left alone on failure.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

constexpr int64_t kMinSec = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxSec = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

MonoTime AddSat(MonoTime t, Duration d) {
  using Rep = MonoTime::duration::rep;
  Rep out;
  const Rep base = std::chrono::duration_cast<MonoTime::duration>(t.time_since_epoch()).count();
  const Rep delta = std::chrono::duration_cast<MonoTime::duration>(d).count();
  // A sum overflows only when both operands have the same sign, so delta's sign tells which end
  // was passed.
  if (__builtin_add_overflow(base, delta, &out)) {
    return delta > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(MonoTime::duration(out));
}

int64_t Time::UnixNano() const {
  __int128 ns = static_cast<__int128>(sec_) * kNs + nsec_;
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // sec takes its carry before nsec is reduced. FromUnix(0, -1) becomes second -1 with nanosecond
  // 999999999.
  sec += FloorDiv(nsec, kNs);
  nsec -= FloorDiv(nsec, kNs) * kNs;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  // Passes through UnixNano and so shares its limits: the zero time comes out as the earliest
  // 64-bit nanosecond value, not as year 1.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // d is split into seconds and a remainder so that the nanosecond sum stays small. For a negative
  // d the remainder is negative too, and FromUnix borrows a second.
  Time t = FromUnix(sec_ + ns / kNs, nsec_ + ns % kNs);
  if (t.sec_ < kMinSec) return FromUnix(kMinSec);
  if (t.sec_ > kMaxSec) return FromUnix(kMaxSec, kNs - 1);
  return t;
}

Duration Time::Sub(Time o) const {
  __int128 ns = static_cast<__int128>(sec_ - o.sec_) * kNs + (nsec_ - o.nsec_);
  if (ns > INT64_MAX) return Duration::max();
  if (ns < INT64_MIN) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

Time Time::Truncate(Duration d) const {
  // This also keeps a zero d out of the modulo below.
  if (d.count() <= 0) return *this;
  // Measured from the zero time, as Go does; done in 128 bits to keep the whole range.
  __int128 total = static_cast<__int128>(sec_ - kZeroSec) * kNs + nsec_;
  // The starting point shows with long units: truncating to seven days lands on Mondays, as
  // 0001-01-01 was one, while counting from 1970 would give Thursdays.
  total -= total % d.count();
  Time t;
  t.sec_ = static_cast<int64_t>(total / kNs) + kZeroSec;
  t.nsec_ = static_cast<int32_t>(total % kNs);
  return t;
}

Time::Civil Time::UTC() const {
  // Rounding down keeps rem within 0 to 86399. Second -1 is day -1 with rem 86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = FloorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
               static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
               static_cast<int>(rem % 60)};
}

// The fields are not range-checked here; ParseRFC3339 checks its own before it calls.
Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nsec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nsec);
}

std::string Time::FormatRFC3339() const {
  Civil c = UTC();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendRFC3339Nano(out);
  return out;
}

void Time::AppendRFC3339Nano(std::string& out) const {
  const Civil c = UTC();
  char buf[40];
  char* p = buf;
  // Fills a fixed width from the right, so v must be non-negative and fit the width. The longest
  // text is 30 bytes, within buf.
  auto put = [&p](int v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += digits;
  };
  put(c.year, 4);
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = 'T';
  put(c.hour, 2);
  *p++ = ':';
  put(c.minute, 2);
  *p++ = ':';
  put(c.second, 2);
  // A non-zero fraction has a digit at which the trimming loop stops, so the point is never left
  // bare: 500000000 ends as ".5".
  if (nsec_ != 0) {
    *p++ = '.';
    put(nsec_, 9);
    while (p[-1] == '0') --p;  // trailing zeros dropped
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must precede the indexed characters. Twenty is the shortest valid text, with
  // whole seconds and "Z".
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is allowed 29 days here and checked against the year below. Second 60 is refused, so
  // leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = kNs;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, without rounding: ".1234567899" gives
      // 123456789.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[i] - '0') * scale;
      }
      i++;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!ParseDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !ParseDigits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, hence subtracted below: 10:00 at "+02:00"
    // is 7200 seconds ahead and becomes 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone refuses the whole text.
  if (i != s.size()) return std::nullopt;
  Time t = FromCivil(y, mo, d, h, mi, se, static_cast<int>(nsec));
  t = FromUnix(t.sec_ - offset, t.nsec_);
  if (t.sec_ < kMinSec || t.sec_ > kMaxSec) return std::nullopt;
  return t;
}

}  // namespace velto
