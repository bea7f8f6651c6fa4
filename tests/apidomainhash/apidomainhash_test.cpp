#include "apidomainhash/apidomainhash.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace velto::apidomainhash {
namespace {

std::string Ymd(Time t) {
  Time::Civil c = t.UTC();
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

std::vector<std::string> Describe(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const Candidate& c : cs) out.push_back(c.Phase + " " + c.Kind + " " + Ymd(c.Date));
  return out;
}

TEST(CandidatesTest, MidJuly2026) {
  const Time t = Time::FromCivil(2026, 7, 15, 13, 45);
  EXPECT_EQ(Describe(CurrentRuntimeCandidates(t)),
            (std::vector<std::string>{"current month 2026-07-01", "current week 2026-07-06",
                                      "current week 2026-07-13", "current week 2026-07-20",
                                      "current week 2026-07-27"}));
  std::vector<std::string> hist = Describe(HistoricalRuntimeCandidates(t));
  ASSERT_EQ(hist.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(hist.begin(), hist.begin() + 6),
            (std::vector<std::string>{"past-month month 2026-06-01", "past-week week 2026-06-01",
                                      "past-month month 2026-05-01", "past-week week 2026-06-08",
                                      "past-month month 2026-04-01", "past-week week 2026-06-15"}));
  EXPECT_EQ(hist[18], "past-month month 2025-09-01");
  // The last four: the first Mondays of December 2025 back to September 2025.
  EXPECT_EQ(std::vector<std::string>(hist.end() - 4, hist.end()),
            (std::vector<std::string>{"past-week week 2025-12-01", "past-week week 2025-11-03",
                                      "past-week week 2025-10-06", "past-week week 2025-09-01"}));
  // A month that begins on a Monday lists its first day first.
  std::vector<Time> june = MondaysInMonth(2026, 6);
  ASSERT_EQ(june.size(), 5u);
  EXPECT_EQ(Ymd(june[0]), "2026-06-01");
  EXPECT_EQ(RuntimeWeekCandidates(2026, 5, kPhasePastWeek).size(), 1u);
  EXPECT_EQ(RuntimeWeekCandidates(2026, 6, kPhasePastWeek).size(), 5u);
}

TEST(CandidatesTest, SeedsAndHostNames) {
  const Time t = Time::FromCivil(2026, 7, 15, 23, 59, 59);
  EXPECT_EQ(UTCDate(t), Time::FromCivil(2026, 7, 15));
  EXPECT_EQ(MonthStart(t), Time::FromCivil(2026, 7, 1));
  EXPECT_EQ(DateSeed("q", t), "q2026-07-15");
  EXPECT_EQ(seedForKind("x", t), "x2026-07-15");
  const std::string m = MonthSeed(t), w = seedForKind(kKindWeek, t), d = seedForKind(kKindDay, t);
  EXPECT_EQ(std::set<std::string>({m.substr(0, 1), w.substr(0, 1), d.substr(0, 1)}).size(), 3u);
  EXPECT_EQ(m.substr(1), "2026-07-01");

  // md5 of the hex SHA-256 of the seed, computed here on its own.
  const std::string seed = "w2026-07-06";
  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(seed.data(), seed.size(), dg, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += Sprintf("%02x", dg[i]);
  EVP_Digest(hex.data(), hex.size(), dg, &n, EVP_md5(), nullptr);
  std::string label;
  for (unsigned i = 0; i < n; ++i) label += Sprintf("%02x", dg[i]);
  const std::string url = DomainForSeed(seed);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_NE(url.find("." + label + "."), std::string::npos) << url;
  EXPECT_EQ(url.find('/', 8), std::string::npos);

  EXPECT_EQ(SmartAPICurrentBaseURLs(t).front(), NewCandidate(kPhaseCurrent, kKindMonth, t).URL);
  EXPECT_EQ(SmartAPIHistoricalBaseURLs(t).size(), 24u);
}

}  // namespace
}  // namespace velto::apidomainhash
