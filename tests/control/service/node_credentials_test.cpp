// The node credential cache of the signed-in account: its order and bound, the account changes
// that empty it against the test backend, and that nothing of it reaches the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/backed_service_fixture.h"
#include "support/hex.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

using testing::BackedServiceFixture;

veltoVPNNodeCredential Cred(const std::string& id) {
  veltoVPNNodeCredential c{.node = {.ID = id}, .baseURL = "https://api.example", .config = {}};
  c.config.Protocol = "veltosocks";
  c.config.Veltosocks = std::make_shared<connectconfig::VeltosocksLocalConfig>();
  return c;
}

std::vector<std::string> IDs(int from, int to) {
  std::vector<std::string> out;
  for (int i = to; i >= from; --i) out.push_back("n" + std::to_string(i));
  return out;
}

TEST(NodeCredentialCacheTest, NewestFirstBoundedOnePerNode) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Login());
  const veltoVPNNodeScope scope = b.svc().nodeCredentials().nodeCredentialScope();
  ASSERT_TRUE(scope.valid());
  for (int i = 1; i <= 16; ++i) {
    b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(scope, Cred("n" + std::to_string(i)));
  }
  EXPECT_EQ(b.svc().nodeCredentials().nodeCredentialIDs(), IDs(1, 16));
  // A 17th drops the oldest.
  b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(scope, Cred("n17"));
  EXPECT_EQ(b.svc().nodeCredentials().nodeCredentialIDs(), IDs(2, 17));
  // A cached node moves to the front and is there once.
  b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(scope, Cred("n5"));
  std::vector<std::string> ids = b.svc().nodeCredentials().nodeCredentialIDs();
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), "n5");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "n5"), 1);
  // The cache keeps its own copy; a caller's later change does not reach it.
  veltoVPNNodeCredential mine = Cred("n9");
  mine.config.Veltosocks->Endpoint.Server = "198.51.100.1";
  b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(scope, mine);
  mine.config.Veltosocks->Endpoint.Server = "changed";
  std::optional<veltoVPNNodeCredential> got = b.svc().nodeCredentials().nodeCredentialFor(scope, "n9");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.Veltosocks->Endpoint.Server, "198.51.100.1");
  // Forgetting and a stale scope.
  b.svc().nodeCredentials().forgetVeltoVPNNodeCredential(scope, "n9");
  EXPECT_FALSE(b.svc().nodeCredentials().nodeCredentialFor(scope, "n9"));
  veltoVPNNodeScope old = scope;
  old.epoch += 1;
  b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(old, Cred("n99"));
  EXPECT_FALSE(b.svc().nodeCredentials().nodeCredentialFor(scope, "n99"));
  EXPECT_FALSE(b.svc().nodeCredentials().nodeCredentialFor(old, "n5")) << "a scope that is not current sees nothing";
}

// The cache alone: only the scope of the account handed in, under the current epoch, stores,
// forgets or finds anything; a new scope empties it and leaves every earlier scope stale.
TEST(NodeCredentialCacheTest, ScopeRulesOfTheCacheAlone) {
  nodeCredentialCache cache;
  const veltoVPNNodeAccount alice{"device-1", "1001"};
  const veltoVPNNodeScope scope = cache.scopeFor(alice);
  ASSERT_TRUE(scope.valid());
  cache.remember(alice, scope, Cred("101"));
  cache.remember(alice, cache.scopeFor({"device-1", ""}), Cred("102"));  // not valid
  cache.remember({"device-1", "1002"}, scope, Cred("103"));              // another account
  cache.remember(alice, {scope.device, scope.user, scope.epoch + 1}, Cred("104"));  // another epoch
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"101"}));
  EXPECT_FALSE(cache.lookup({"device-2", "1001"}, scope, "101")) << "another device";
  cache.forget({"device-1", "1002"}, scope, "101");
  EXPECT_TRUE(cache.lookup(alice, scope, "101")) << "a forget of another account does nothing";

  cache.newScope();
  EXPECT_TRUE(cache.ids().empty());
  EXPECT_EQ(cache.epoch(), scope.epoch + 1);
  cache.remember(alice, scope, Cred("105"));
  EXPECT_TRUE(cache.ids().empty()) << "the old scope stores nothing";
  cache.remember(alice, cache.scopeFor(alice), Cred("106"));
  EXPECT_FALSE(cache.lookup(alice, scope, "106")) << "the old scope finds nothing";
  EXPECT_TRUE(cache.lookup(alice, cache.scopeFor(alice), "106"));
}

// Emptied by a login as another user, a logout and a device-ID change; kept by a catalog refresh
// and a login as the same user.
TEST(NodeCredentialCacheTest, AccountChangesEmptyIt) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.Start());
  auto fill = [&] {
    ASSERT_TRUE(b.svc().nodeCredentials().nodeCredentialScope().valid());
    b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(b.svc().nodeCredentials().nodeCredentialScope(), Cred("101"));
    ASSERT_EQ(b.svc().nodeCredentials().nodeCredentialIDs().size(), 1u);
  };
  ASSERT_TRUE(b.Login());
  fill();
  ASSERT_TRUE(testing::AwaitOnLoop(b.svc().nodes().RefreshNodes(Context::Background())));
  EXPECT_EQ(b.svc().nodeCredentials().nodeCredentialIDs().size(), 1u) << "a catalog refresh keeps the account";
  ASSERT_TRUE(b.Login());
  EXPECT_EQ(b.svc().nodeCredentials().nodeCredentialIDs().size(), 1u) << "the same user again";

  ASSERT_TRUE(b.Login(testing::kBobUser, testing::kBobPassword));
  EXPECT_TRUE(b.svc().nodeCredentials().nodeCredentialIDs().empty()) << "another user";
  fill();
  ASSERT_TRUE(b.svc().account().Logout());
  EXPECT_TRUE(b.svc().nodeCredentials().nodeCredentialIDs().empty()) << "a logout";

  ASSERT_TRUE(b.Login());
  fill();
  b.f.WriteState([](state::PersistentState& st) { st.DeviceID = "another-device"; });
  b.svc().syncStateFromStoreBestEffort();
  EXPECT_TRUE(b.svc().nodeCredentials().nodeCredentialIDs().empty()) << "a device-ID change";
}

// The credential (its keys) lives in memory only: no file under the state folders holds it, in
// any of the forms a writer might use.
TEST(NodeCredentialCacheTest, NothingOfItReachesTheDisk) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Login());
  const std::string marker = "node-credential-marker-7f3a";
  veltoVPNNodeCredential cred = Cred("101");
  cred.config.Veltosocks->Endpoint.AuthKey.assign(marker.begin(), marker.end());
  cred.config.Veltosocks->Endpoint.ServerPublicKey.assign(marker.begin(), marker.end());
  b.svc().nodeCredentials().rememberVeltoVPNNodeCredential(b.svc().nodeCredentials().nodeCredentialScope(), cred);
  // Writes that follow: a state change, a catalog refresh, the close.
  b.f.WriteState([](state::PersistentState& st) { st.LastError = "x"; });
  b.svc().syncStateFromStoreBestEffort();
  ASSERT_TRUE(testing::AwaitOnLoop(b.svc().nodes().RefreshNodes(Context::Background())));
  ASSERT_TRUE(b.Close());

  const std::vector<uint8_t> bytes(marker.begin(), marker.end());
  const std::string forms[] = {marker, testing::Hex(bytes)};
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(b.f.dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& f : forms) {
      EXPECT_EQ(data.find(f), std::string::npos) << e.path() << " holds " << f;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace velto::control
