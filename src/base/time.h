// Wall-clock instants with nanosecond precision over the whole range of years 1 to 9999, with a
// distinct zero value (midnight UTC, 1 January of year 1) that stands for "unset", as stored
// records expect.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// t + d, held at the ends of the timeline instead of overflowing (a "forever" time-out is
// Duration::max()).
MonoTime AddSat(MonoTime t, Duration d);

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  static Time FromUnixMilli(int64_t ms) { return FromUnix(0, ms * 1000000); }
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  // Saturates outside the years 1678 to 2262, which 64-bit nanoseconds cannot hold.
  int64_t UnixNano() const;
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int32_t Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point ToSys() const;

  // Times stay within years 0 to 9999 (what RFC 3339 can write): Add saturates there.
  Time Add(Duration d) const;
  // Saturates at Duration::min()/max(), as Go does.
  Duration Sub(Time other) const;
  Time Truncate(Duration d) const;  // toward the zero time, like Go's Truncate
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  // RFC 3339 in UTC with fractional seconds, trailing zeros dropped:
  // "2024-05-01T10:00:00.5Z"; the zero time gives "0001-01-01T00:00:00Z".
  std::string FormatRFC3339Nano() const;
  // The same, appended to out without temporaries (times are a large share of every record).
  void AppendRFC3339Nano(std::string& out) const;
  // RFC 3339 without fractional seconds.
  std::string FormatRFC3339() const;
  // Parses RFC 3339 (with or without fractional seconds, "Z" or a numeric offset); an instant
  // outside years 0 to 9999 once the offset is applied is refused.
  static std::optional<Time> ParseRFC3339(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;

  // Civil calendar fields in UTC.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil UTC() const;
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int nsec = 0);

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

}  // namespace velto
