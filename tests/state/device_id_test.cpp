#include "state/device_id.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "state/store.h"
#include "store_support.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

using testutil::StorePathsIn;
using velto::testing::ReadFile;
using velto::testing::TempDir;
using velto::testing::WriteFile;

inline const Error ErrNoEntropy = Error::Sentinel("no entropy");

TEST(DeviceIDTest, GeneratedShape) {
  const std::string a = GenerateDeviceID().value(), b = GenerateDeviceID().value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
        << id;
  }
}

TEST(DeviceIDTest, EnsureKeepsAStoredIdentifier) {
  TempDir dir;
  WriteFile(dir / "state.json", R"({"device_id": "  kept-id \t"})");
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  EXPECT_EQ(EnsureDeviceID(&store).value(), "kept-id");
  EXPECT_EQ(ReadFile(dir / "state.json"), R"({"device_id": "  kept-id \t"})");  // not rewritten

  WriteFile(dir / "state.json", R"({"device_id": "   "})");
  Result<PersistentState> st = LoadWithDeviceID(&store);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DeviceID.size(), 36u);
  EXPECT_EQ(EnsureDeviceID(&store).value(), st->DeviceID);

  Result<std::string> none = EnsureDeviceID(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ensure device id: store is nil");
}

TEST(DeviceIDTest, RandomFailureStoresNothing) {
  TempDir dir;
  WriteFile(dir / "state.json", R"({"version": 1})");
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  auto saved = config::randomRead;
  config::randomRead = [](std::span<uint8_t>) -> Result<size_t> { return Fail(ErrNoEntropy); };
  Result<std::string> id = EnsureDeviceID(&store);
  config::randomRead = saved;
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "generate device id: no entropy");
  EXPECT_TRUE(errors::Is(id.error(), ErrNoEntropy));
  EXPECT_EQ(ReadFile(dir / "state.json"), R"({"version": 1})");
}

}  // namespace
}  // namespace velto::state
