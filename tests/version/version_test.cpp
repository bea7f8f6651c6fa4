#include "version/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace velto::version {
namespace {

// 2026-12-08 01:30 UTC.
const auto kBuild = std::chrono::system_clock::from_time_t(1796693400);

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(VersionTest, EffectiveVersionCases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "2.5.0-dev+26120801"},
      {"  ", "2.5.0-dev+26120801"},
      {"DEV", "2.5.0-dev+26120801"},
      {"dev", "2.5.0-dev+26120801"},
      {"2.5.0-rc+26120801", "2.5.0-rc+26120801"},
      {" 1.2.3-dev+abc ", "1.2.3-dev+abc"},   // metadata present: kept, trimmed
      {"1.2.3-Dev", "1.2.3-dev+26120801"},    // suffix "dev" in any case
      {"1.2.3-dev+ ", "1.2.3-dev+26120801"},  // blank metadata counts as none
      {"1.2.3", "1.2.3"},
      {"1.2.3-rc", "1.2.3-rc"},
      {"1.2-dev", "1.2-dev"},  // no three-number base
      {"v1.2.3-dev", "v1.2.3-dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveVersion(c.in, kBuild), c.want) << '"' << c.in << '"';
  }
}

TEST_F(VersionTest, EffectiveVersionUsesLocalTime) {
  setenv("TZ", "UTC-9", 1);  // nine hours east of UTC
  tzset();
  EXPECT_EQ(effectiveVersion("dev", kBuild), "2.5.0-dev+26120810");
}

TEST(VersionBase, ReleaseAndDevBase) {
  struct Case {
    const char* in;
    const char* release;  // nullptr: fails
    const char* dev;
  } cases[] = {
      {"2.5.0", "2.5.0", nullptr},       {"2.5.0-dev", "2.5.0", "2.5.0"},
      {"2.5.0-DEV+x", "2.5.0", "2.5.0"}, {"2.5.0-rc+1", "2.5.0", nullptr},
      {"2.5.0-dev-x", "2.5.0", nullptr}, {"2.5", nullptr, nullptr},
      {"2.5.0.1", nullptr, nullptr},     {"2..0", nullptr, nullptr},
      {"2.a.0-dev", nullptr, nullptr},   {"", nullptr, nullptr},
      {"-dev", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto [rb, rok] = releaseBaseVersion(c.in);
    EXPECT_EQ(rok, c.release != nullptr) << c.in;
    if (c.release) {
      EXPECT_EQ(rb, c.release) << c.in;
    }
    auto [db, dok] = devBaseVersion(c.in);
    EXPECT_EQ(dok, c.dev != nullptr) << c.in;
    if (c.dev) {
      EXPECT_EQ(db, c.dev) << c.in;
    }
  }
}

TEST(VersionBuiltin, DefaultBuildIsStable) {
  EXPECT_EQ(Builtin(), "2.5.0-rc+26120801");
  EXPECT_EQ(Effective(), "2.5.0-rc+26120801");
}

}  // namespace
}  // namespace velto::version
