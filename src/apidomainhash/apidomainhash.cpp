#include "apidomainhash/apidomainhash.h"

#include <openssl/evp.h>

#include <cstdio>

#include "base/format.h"
#include "base/hex.h"

#ifndef VELTO_DATE_HOST_LABEL
#define VELTO_DATE_HOST_LABEL "api"
#endif
#ifndef VELTO_DATE_HOST_TLD
#define VELTO_DATE_HOST_TLD "example"
#endif

namespace velto::apidomainhash {
namespace {

// The seed prefixes of the three kinds; distinct single letters.
constexpr std::string_view kMonthPrefix = "m";
constexpr std::string_view kWeekPrefix = "w";
constexpr std::string_view kDayPrefix = "d";
constexpr int kHistoryMonths = 10;
constexpr int64_t kDay = 86400;

std::string DigestHex(const EVP_MD* md, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
  return hex::Encode(std::span<const uint8_t>(out, n));
}

// 0 = Sunday, 1 = Monday, ...
int Weekday(Time t) {
  int64_t days = t.Unix() / kDay;
  if (t.Unix() % kDay < 0) --days;
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

// The month `back` months before year/month.
std::pair<int, int> MonthsBefore(int year, int month, int back) {
  int idx = year * 12 + (month - 1) - back;
  return {idx / 12, idx % 12 + 1};
}

std::vector<std::string> URLs(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  out.reserve(cs.size());
  for (const Candidate& c : cs) out.push_back(c.URL);
  return out;
}

}  // namespace

Time WeekCutover() {
  static const Time t = Time::FromCivil(2026, 6, 1);
  return t;
}

Time UTCDate(Time t) {
  Time::Civil c = t.UTC();
  return Time::FromCivil(c.year, c.month, c.day);
}

Time MonthStart(Time t) {
  Time::Civil c = t.UTC();
  return Time::FromCivil(c.year, c.month, 1);
}

std::string DateSeed(std::string_view prefix, Time t) {
  Time::Civil c = t.UTC();
  return Sprintf("%s%04d-%02d-%02d", prefix, c.year, c.month, c.day);
}

std::string MonthSeed(Time t) { return DateSeed(kMonthPrefix, MonthStart(t)); }

std::string seedForKind(std::string_view kind, Time t) {
  if (kind == kKindWeek) return DateSeed(kWeekPrefix, t);
  if (kind == kKindMonth) return MonthSeed(t);
  if (kind == kKindDay) return DateSeed(kDayPrefix, t);
  return DateSeed(kind, t);
}

std::string DomainForSeed(std::string_view seed) {
  const std::string sha = DigestHex(EVP_sha256(), seed);
  const std::string label = DigestHex(EVP_md5(), sha);
  return Sprintf("https://%s.%s.%s", VELTO_DATE_HOST_LABEL, label, VELTO_DATE_HOST_TLD);
}

Candidate NewCandidate(std::string_view phase, std::string_view kind, Time t) {
  Candidate c;
  c.Phase = phase;
  c.Kind = kind;
  c.Date = UTCDate(t);
  c.Seed = seedForKind(kind, c.Date);
  c.URL = DomainForSeed(c.Seed);
  return c;
}

std::vector<Time> MondaysInMonth(int year, int month) {
  std::vector<Time> out;
  Time d = Time::FromCivil(year, month, 1);
  while (Weekday(d) != 1) d = Time::FromUnix(d.Unix() + kDay);
  for (; d.UTC().month == month; d = Time::FromUnix(d.Unix() + 7 * kDay)) out.push_back(d);
  return out;
}

std::vector<Candidate> MonthCandidates(int year, int month, std::string_view phase) {
  std::vector<Candidate> out;
  out.push_back(NewCandidate(phase, kKindMonth, Time::FromCivil(year, month, 1)));
  for (Time m : MondaysInMonth(year, month)) out.push_back(NewCandidate(phase, kKindWeek, m));
  return out;
}

Candidate MonthOnlyCandidate(Time t, std::string_view phase) {
  return NewCandidate(phase, kKindMonth, MonthStart(t));
}

std::vector<Candidate> RuntimeWeekCandidates(int year, int month, std::string_view phase) {
  std::vector<Candidate> out;
  std::vector<Time> mondays = MondaysInMonth(year, month);
  if (mondays.empty()) return out;
  if (Time::FromCivil(year, month, 1).Before(WeekCutover())) mondays.resize(1);
  for (Time m : mondays) out.push_back(NewCandidate(phase, kKindWeek, m));
  return out;
}

std::vector<Candidate> CurrentRuntimeCandidates(Time t) {
  Time::Civil c = t.UTC();
  return MonthCandidates(c.year, c.month, kPhaseCurrent);
}

std::vector<Candidate> HistoricalRuntimeCandidates(Time t) {
  Time::Civil c = t.UTC();
  std::vector<Candidate> months, weeks;
  for (int back = 1; back <= kHistoryMonths; ++back) {
    auto [y, m] = MonthsBefore(c.year, c.month, back);
    months.push_back(MonthOnlyCandidate(Time::FromCivil(y, m, 1), kPhasePastMonth));
  }
  for (int back = 1; back <= kHistoryMonths; ++back) {
    auto [y, m] = MonthsBefore(c.year, c.month, back);
    for (Candidate& w : RuntimeWeekCandidates(y, m, kPhasePastWeek)) weeks.push_back(std::move(w));
  }
  std::vector<Candidate> out;
  for (size_t i = 0; i < std::max(months.size(), weeks.size()); ++i) {
    if (i < months.size()) out.push_back(months[i]);
    if (i < weeks.size()) out.push_back(weeks[i]);
  }
  return out;
}

std::vector<std::string> SmartAPICurrentBaseURLs(Time t) {
  return URLs(CurrentRuntimeCandidates(t));
}
std::vector<std::string> SmartAPIHistoricalBaseURLs(Time t) {
  return URLs(HistoricalRuntimeCandidates(t));
}

}  // namespace velto::apidomainhash
