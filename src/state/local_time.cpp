// Instants in the daemon's local time zone, as the metrics and heap-profile records write them.
#include <time.h>

#include <cstdlib>

#include "base/format.h"
#include "state/results.h"

namespace velto::state {

LocalTime LocalTime::Of(Time t) {
  if (t.IsZero()) return LocalTime{t, 0};
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (::localtime_r(&sec, &local) == nullptr) return LocalTime{t, 0};
  return LocalTime{t, static_cast<int32_t>(local.tm_gmtoff)};
}

std::string LocalTime::FormatRFC3339Nano() const {
  if (At.IsZero() || OffsetSeconds == 0) return At.FormatRFC3339Nano();
  // The wall clock of the zone, written as UTC, then its "Z" replaced by the offset.
  std::string text = At.Add(std::chrono::seconds(OffsetSeconds)).FormatRFC3339Nano();
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  const int32_t minutes = std::abs(OffsetSeconds) / 60;
  text += Sprintf("%c%02d:%02d", OffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

}  // namespace velto::state

velto::Status velto::json::JsonCodec<velto::state::LocalTime>::Decode(
    json::Decoder& d, velto::state::LocalTime& out) {
  std::string text;
  if (auto s = d.Into(text); !s) return s;
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t) return Fail(d.TypeMismatch("string " + Quote(text), "RFC 3339 time"));
  int32_t offset = 0;
  if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
    int hours = std::atoi(text.substr(text.size() - 5, 2).c_str());
    int mins = std::atoi(text.substr(text.size() - 2, 2).c_str());
    offset = (hours * 60 + mins) * 60 * (text[text.size() - 6] == '-' ? -1 : 1);
  }
  out = velto::state::LocalTime{*t, offset};
  return {};
}
