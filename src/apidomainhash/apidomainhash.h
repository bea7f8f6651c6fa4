// Base URLs derived from calendar dates: the service registers one host per month and per week
// (per Monday), named by a digest of a seed text, so a client whose other base URLs are all
// blocked can still find one. Every date is in UTC.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velto::apidomainhash {

// Kinds of candidate.
inline constexpr std::string_view kKindMonth = "month";
inline constexpr std::string_view kKindWeek = "week";
inline constexpr std::string_view kKindDay = "day";
// Phases.
inline constexpr std::string_view kPhaseCurrent = "current";
inline constexpr std::string_view kPhasePastMonth = "past-month";
inline constexpr std::string_view kPhasePastWeek = "past-week";

struct Candidate {
  std::string Phase;
  std::string Kind;
  Time Date;  // midnight UTC of the date the candidate stands for
  std::string Seed;
  std::string URL;
};

// Past months that begin before this date (1 June 2026) contribute their first Monday only.
Time WeekCutover();

Time UTCDate(Time t);
Time MonthStart(Time t);
// prefix followed by the date as YYYY-MM-DD.
std::string DateSeed(std::string_view prefix, Time t);
std::string MonthSeed(Time t);
std::string seedForKind(std::string_view kind, Time t);
// "https://" + label + "." + md5hex(sha256hex(seed)) + "." + tld.
std::string DomainForSeed(std::string_view seed);
Candidate NewCandidate(std::string_view phase, std::string_view kind, Time t);
std::vector<Time> MondaysInMonth(int year, int month);
std::vector<Candidate> MonthCandidates(int year, int month, std::string_view phase);
Candidate MonthOnlyCandidate(Time t, std::string_view phase);
std::vector<Candidate> RuntimeWeekCandidates(int year, int month, std::string_view phase);
std::vector<Candidate> CurrentRuntimeCandidates(Time t);
std::vector<Candidate> HistoricalRuntimeCandidates(Time t);

// The URLs of the candidates above: what a backend environment (apiutil/backend_env.h) and the
// store's migration of a legacy base URL take as the date-derived base URLs.
std::vector<std::string> SmartAPICurrentBaseURLs(Time t);
std::vector<std::string> SmartAPIHistoricalBaseURLs(Time t);

}  // namespace velto::apidomainhash
