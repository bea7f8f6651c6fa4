// The fake-IP account scope the service derives, and the real owner inside the service: login,
// logout and the scope of the attached runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/service/fakeip_persistence.h"
#include "control/service/service.h"
#include "daemon/compose/engines.h"
#include "engine/split/fakeip_store.h"
#include "support/backed_service_fixture.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

TEST(FakeIPScopeKeyTest, KeysAreBoundToTheDevice) {
  EXPECT_EQ(fakeIPScopeKey("dev-1", "device", "dev-1"),
            "238134eff990a5bcb541d46cdbdf3ac69ea1dea9e92a6543b03fd5bcc0caa3c8");
  EXPECT_EQ(fakeIPScopeKey("dev-1", "id", "42"),
            "8abef6af035910a8458c3b62ba5420b23468c7b3d6a93643e366db1ca611e63a");
  EXPECT_EQ(fakeIPScopeKey("dev-2", "id", "42"),
            "f9f2c82f1162471f782190d4a49dfb1c09075a269ff2f34bebd1967f8308b26c");

  auto scope = [](std::string device, std::string auth, std::optional<state::UserInfo> user) {
    state::PersistentState st;
    st.DeviceID = std::move(device);
    st.AuthState = auth;
    st.CachedUserInfo = std::move(user);
    return fakeIPPersistentAccount(st);
  };
  const std::string number_key = "edc7ff3a64a91d716991a303e9e778860e5ac83eb6500b73f6f8bfd646e76fd3";
  fakeip::FakeIPAccountScope padded =
      scope("dev-1", "logged_in", state::UserInfo{.ID = 42, .UserNumber = " 1001 "});
  EXPECT_EQ(padded.Number, number_key) << "the number is trimmed";
  EXPECT_EQ(scope("dev-1", "logged_in", state::UserInfo{.UserNumber = "1001"}).Number, number_key);
  struct {
    const char* where;
    fakeip::FakeIPAccountScope got;
    bool device, id, number, anonymous;
  } cases[] = {
      {"signed out, no record", scope("dev-1", "logged_out", std::nullopt), true, false, false,
       true},
      {"no device id", scope("", "logged_out", std::nullopt), false, false, false, true},
      {"signed in without a record", scope("dev-1", "logged_in", std::nullopt), true, false, false,
       false},
      {"a record while signed out", scope("dev-1", "logged_out", state::UserInfo{.ID = 7}), true,
       true, false, false},
      {"ID 0 gives no id key", scope("dev-1", "logged_in", state::UserInfo{.UserNumber = "9"}),
       true, false, true, false},
      {"blank number gives no number key",
       scope("dev-1", "logged_in", state::UserInfo{.ID = 3, .UserNumber = "  "}), true, true, false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!c.got.Device.empty(), c.device) << c.where;
    EXPECT_EQ(!c.got.ID.empty(), c.id) << c.where;
    EXPECT_EQ(!c.got.Number.empty(), c.number) << c.where;
    EXPECT_EQ(c.got.Anonymous, c.anonymous) << c.where;
  }
  EXPECT_EQ(padded.Device, "238134eff990a5bcb541d46cdbdf3ac69ea1dea9e92a6543b03fd5bcc0caa3c8");
  EXPECT_EQ(padded.ID, "8abef6af035910a8458c3b62ba5420b23468c7b3d6a93643e366db1ca611e63a");
}

class FakeIPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.StartBackend()) << "test backend";
    ServiceOptions o = b_.Options();
    o.newFakeIPOwner = [this](const fakeip::PoolOptions& pools) {
      return compose::newFakeIPOwner(pools, b_.f.clock);
    };
    ASSERT_TRUE(b_.f.Start(std::move(o)));
  }
  std::shared_ptr<split::FakeIPStore> Attach() {
    Result<std::shared_ptr<split::FakeIPStore>> v =
        b_.svc().connectHost().daemon().fakeIPOwner()->AttachRuntime(true, true);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : nullptr;
  }
  testing::BackedServiceFixture b_;
};

TEST_F(FakeIPServiceTest, LoginKeepsTheScopeOfTheSameAccountAndLogoutRetiresIt) {
  static constexpr std::string_view kRetired =
      "INFO fake-IP account scope retired; reconnect to resume packet DNS";
  EXPECT_FALSE(std::filesystem::exists(b_.f.store.Paths().ConfigDir + "/fake-ip"))
      << "building the service touches nothing on disk";
  ASSERT_TRUE(b_.Login());
  EXPECT_FALSE(std::filesystem::exists(b_.f.store.Paths().ConfigDir + "/fake-ip"));
  std::shared_ptr<split::FakeIPStore> v = Attach();
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::filesystem::exists(b_.f.store.Paths().ConfigDir + "/fake-ip/identities.db"))
      << "the first attachment opens the cache";
  EXPECT_EQ(v->Stats().Persistence.value().State, "ready");
  // The same user again: the attached view stays active.
  ASSERT_TRUE(b_.Login());
  EXPECT_TRUE(v->RuntimeActive());
  EXPECT_EQ(b_.CountLog(kRetired), 0);
  // Logout while attached retires the scope and ends the attachment.
  ASSERT_TRUE(b_.svc().account().Logout());
  EXPECT_FALSE(v->RuntimeActive());
  EXPECT_EQ(b_.CountLog(kRetired), 1);
  // Logout with nobody attached: silent.
  ASSERT_TRUE(b_.svc().account().Logout());
  EXPECT_EQ(b_.CountLog(kRetired), 1);
  // A login after a logout cannot prove the same account: it retires the scope too.
  std::shared_ptr<split::FakeIPStore> v2 = Attach();
  ASSERT_TRUE(v2);
  ASSERT_TRUE(b_.Login());
  EXPECT_FALSE(v2->RuntimeActive());
  EXPECT_EQ(b_.CountLog(kRetired), 2);
}

}  // namespace
}  // namespace velto::control
