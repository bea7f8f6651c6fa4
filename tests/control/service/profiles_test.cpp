#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/sentinels.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::ServiceFixture;

// A veltosocks profile the store's validator accepts.
std::string VeltosocksProfile(std::string_view server = "n.example.net") {
  return R"({"server":")" + std::string(server) + R"(","server_port":443,"public_key":")" +
         std::string(64, 'a') + R"(","auth_uid":7,"auth_key":")" + std::string(48, 'b') + "\"}";
}

bool Logged(Service& svc, std::string_view message) {
  for (const state::LogEntry& e : svc.logs().Logs()) {
    if (e.Message == message) return true;
  }
  return false;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.WriteState([](state::PersistentState& st) {
      for (int i = 1; i <= 5; ++i) {
        state::Node n;
        n.ID = "n" + std::to_string(i);
        n.Name = "Node " + std::to_string(i);
        st.Catalog.Nodes.push_back(n);
      }
      st.Catalog.Nodes[2].Name = "n5";  // the third node's name is the fifth's identifier
      st.Profiles = {
          state::Profile{.ID = "profile-a", .Name = "profile-b", .Protocol = "veltosocks"},
          state::Profile{.ID = "profile-b", .Name = "Home", .Protocol = "veltosocks"}};
    });
    ASSERT_TRUE(f.Start());
  }
  ServiceFixture f;
};

TEST_F(SelectionTest, ReferenceRules) {
  struct Case {
    const char* where;
    bool node;
    std::string ref;
    std::string selected;  // empty: fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a node by identifier", true, "n2", "n2", ""},
      {"the third node's name wins over the fifth's identifier", true, "n5", "n3", ""},
      {"a node by name", true, "Node 4", "n4", ""},
      {"no trimming", true, " n2", "", R"(node " n2" not found in cached catalog)"},
      {"names compare exactly", true, "node 4", "", R"(node "node 4" not found in cached catalog)"},
      {"a profile's identifier wins over another's name", false, "profile-b", "profile-b", ""},
      {"a profile by name", false, "Home", "profile-b", ""},
      {"no trimming for profiles", false, " Home", "",
       R"(velto resource not found: profile " Home" not found)"},
  };
  for (const Case& c : cases) {
    const auto before = f.store.Load().value();
    Result<state::DaemonStatus> st =
        c.node ? f.svc->profiles().SelectNode(c.ref) : f.svc->profiles().SelectProfile(c.ref);
    if (c.selected.empty()) {
      ASSERT_FALSE(st) << c.where;
      EXPECT_EQ(st.error().Message(), c.error) << c.where;
      EXPECT_EQ(errors::Is(st.error(), ErrNotFound), !c.node) << c.where;
      const auto after = f.store.Load().value();
      EXPECT_EQ(after.SelectedNodeID, before.SelectedNodeID) << c.where;
      EXPECT_EQ(after.SelectedProfileID, before.SelectedProfileID) << c.where;
      continue;
    }
    ASSERT_TRUE(st) << c.where << ": " << st.error().Message();
    const auto published = f.svc->stateSnapshot();
    if (c.node) {
      ASSERT_TRUE(st->SelectedNode.has_value()) << c.where;
      EXPECT_EQ(st->SelectedNode->ID, c.selected) << c.where;
      EXPECT_EQ(published->SelectedNodeID, c.selected) << c.where;
      EXPECT_TRUE(Logged(*f.svc, "selected node=" + c.selected)) << c.where;
    } else {
      ASSERT_TRUE(st->SelectedProfile.has_value()) << c.where;
      EXPECT_EQ(st->SelectedProfile->ID, c.selected) << c.where;
      EXPECT_EQ(published->SelectedProfileID, c.selected) << c.where;
      EXPECT_TRUE(Logged(*f.svc, "selected profile=" + c.selected)) << c.where;
    }
  }
}

TEST_F(SelectionTest, EachSelectionClearsTheOtherAndRewritesTheLastConnectTarget) {
  f.WriteState([](state::PersistentState& st) {
    st.LastConnect = {.Kind = "smart", .Value = "US", .NodeID = "n9", .Match = state::SmartMatch{}};
  });
  ASSERT_TRUE(f.svc->profiles().SelectProfile("Home"));
  auto st = f.store.Load().value();
  EXPECT_EQ(st.SelectedProfileID, "profile-b");
  EXPECT_EQ(json::Marshal(st.LastConnect), R"({"kind":"profile","value":"profile-b"})");

  ASSERT_TRUE(f.svc->profiles().SelectNode("n5"));
  st = f.store.Load().value();
  EXPECT_EQ(st.SelectedNodeID, "n3");
  EXPECT_EQ(st.SelectedProfileID, "");
  EXPECT_EQ(json::Marshal(st.LastConnect), R"({"kind":"node","value":"n3","node_id":"n3"})");

  ASSERT_TRUE(f.svc->profiles().SelectProfile("profile-a"));
  st = f.store.Load().value();
  EXPECT_EQ(st.SelectedNodeID, "");
  EXPECT_EQ(st.SelectedProfileID, "profile-a");
  EXPECT_EQ(json::Marshal(st.LastConnect), R"({"kind":"profile","value":"profile-a"})");
  EXPECT_EQ(f.svc->stateSnapshot()->SelectedProfileID, "profile-a");
}

// Profiles imported through the service, on the real store.
class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(f.Start()); }
  state::Profile Import(std::string_view owner, std::string_view name) {
    Result<state::Profile> p =
        f.svc->profiles().ImportContent(owner, name, "", {}, VeltosocksProfile());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : state::Profile{};
  }
  bool Stored(const std::string& id) {
    const state::PersistentState st = f.store.Load().value();
    for (const auto& p : st.Profiles) {
      if (p.ID == id) return true;
    }
    return false;
  }
  static bool Anyone(std::string_view) { return true; }
  ServiceFixture f;
};

TEST_F(ProfilesTest, DeleteTrimsTheReferenceAndShowDoesNot) {
  const state::Profile p = Import("", "Work");
  EXPECT_TRUE(Logged(*f.svc, "imported profile=" + p.ID + " protocol=veltosocks"));
  const std::string padded = "  " + p.ID + "\t";
  Result<state::Profile> shown = f.svc->profiles().Show(padded);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(errors::Is(shown.error(), ErrNotFound));
  EXPECT_EQ(f.svc->profiles().Show(p.ID).value().Name, "Work");
  EXPECT_EQ(f.svc->profiles().Show("Work").value().ID, p.ID);

  // By identifier only, a name does not match.
  Result<state::Profile> by_name =
      f.svc->profiles().Delete(Context::Background(), "Work", true, Anyone);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Message(), "velto resource not found: profile not found");

  Result<state::Profile> gone =
      f.svc->profiles().Delete(Context::Background(), padded, true, Anyone);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->ID, p.ID);
  EXPECT_FALSE(Stored(p.ID));
  EXPECT_FALSE(f.svc->profiles().Show(p.ID));  // the published state was reloaded
  EXPECT_TRUE(Logged(*f.svc, "deleted profile=" + p.ID));
}

TEST_F(ProfilesTest, ChangesBesideAConnectionCommandFailAtOnce) {
  const state::Profile p = Import("", "Work");
  std::latch held(1), release(1);
  std::thread command([&] {
    auto lk = f.svc->connectHost().runtimeCommands().lockCommand();
    held.count_down();
    release.wait();
  });
  held.wait();
  Result<state::Profile> updated =
      f.svc->profiles().UpdateContent(Context::Background(), Anyone,
                                      {.Name = "Work",
                                       .Profile = p.ID,
                                       .Content = VeltosocksProfile("m.example.net"),
                                       .Revision = "whatever"});
  Result<state::Profile> deleted =
      f.svc->profiles().Delete(Context::Background(), p.ID, false, Anyone);
  release.count_down();
  command.join();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Message(),
            "velto invalid input: wait for the current connection operation before updating a "
            "profile");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(),
            "velto invalid input: wait for the current connection operation before deleting a "
            "profile");
  EXPECT_TRUE(errors::Is(deleted.error(), ErrInvalidInput));
  EXPECT_TRUE(Stored(p.ID));
}

TEST_F(ProfilesTest, TheConnectedProfileIsNotDeleted) {
  const state::Profile p = Import("", "Work");
  f.SetRuntime([&](runtimeState& rt) {
    rt.source = "profile";
    rt.profileID = p.ID;
  });
  Result<state::Profile> deleted =
      f.svc->profiles().Delete(Context::Background(), "Work", false, Anyone);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(),
            "velto invalid input: disconnect this profile before deleting it");
  EXPECT_TRUE(Stored(p.ID));
  f.svc->runtimes().setRuntime(nullptr);
  EXPECT_TRUE(f.svc->profiles().Delete(Context::Background(), "Work", false, Anyone));
}

TEST_F(ProfilesTest, ImportsUseTheConfiguredSOCKS5FrontEnd) {
  // No listeners stored: the default SOCKS5 listener is the front end.
  EXPECT_EQ(f.svc->profiles().defaultSOCKS5Frontend().value(),
            (std::pair<std::string, int>{"127.0.0.1", 1080}));
  Import("", "Default");
  // Only an HTTP listener: neither a typed import nor a content update can be built.
  f.WriteState([](state::PersistentState& st) {
    st.ProxyListeners = {{.Name = "web", .Scheme = "http", .Address = "127.0.0.1:8080"}};
  });
  Result<state::Profile> refused =
      f.svc->profiles().ImportContent("", "NoSocks", "", {}, VeltosocksProfile());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "velto invalid input: no local socks5 listener is configured");
}

TEST_F(ProfilesTest, AFileImportTakesTheBytesTheCallerReadAndRecordsTheCaller) {
  // The path names the profile and its format; nothing there is opened.
  const std::string path = (f.dir.path() / "missing" / "Road Trip.json").string();
  Result<state::Profile> p = f.svc->profiles().Import("1000", path, VeltosocksProfile());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "Road Trip");
  EXPECT_EQ(p->Source, "imported");
  EXPECT_EQ(f.store.Load().value().ProfileOwners.at(p->ID), "1000");
  EXPECT_TRUE(Logged(*f.svc, "imported profile=Road Trip protocol=veltosocks"));
  EXPECT_EQ(f.svc->profiles().Show("Road Trip").value().ID, p->ID);
}

TEST_F(ProfilesTest, OwnerTestsOfSyntheticCallers) {
  const controlCaller owner{.SID = "1000", .UID = "1000"};
  const controlCaller other{.SID = "1001", .UID = "1001"};
  const controlCaller admin{.SID = "1002", .UID = "1002", .IsAdmin = true};
  const controlCaller root{.SID = "0", .UID = "0", .IsSystem = true};
  const controlCaller broken{
      .SID = "1000", .UID = "1000", .IsAdmin = true, .Err = Error::Sentinel("no groups")};
  struct Case {
    const char* where;
    controlCaller caller;
    bool service_daemon;
    bool owned;  // the profile belongs to "1000"; else it has no owner
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the owner", owner, true, true, true},
      {"another user", other, true, true, false},
      {"an administrator", admin, true, true, true},
      {"root", root, true, true, true},
      {"an identity read in part", broken, true, true, false},
      {"no owner, on the service daemon", owner, true, false, false},
      {"no owner, an administrator on the service daemon", admin, true, false, true},
      {"no owner, on a per-user daemon", other, false, false, true},
      {"an owner, on a per-user daemon", other, false, true, false},
  };
  for (const Case& c : cases) {
    const state::ProfileAccessFunc may = mayEditProfileContent(c.caller, c.service_daemon);
    const state::Profile p = Import(c.owned ? "1000" : "", "P");
    Result<state::Profile> renamed =
        f.svc->profiles().UpdateMetadata("Renamed", "", {}, " " + p.ID + " ", std::nullopt, may);
    EXPECT_EQ(renamed.has_value(), c.allowed) << c.where;
    Result<state::Profile> deleted =
        f.svc->profiles().Delete(Context::Background(), p.ID, true, may);
    EXPECT_EQ(deleted.has_value(), c.allowed) << c.where;
    EXPECT_EQ(Stored(p.ID), !c.allowed) << c.where;
    if (!c.allowed) {
      EXPECT_TRUE(errors::Is(renamed.error(), ErrAuthentication)) << c.where;
      EXPECT_TRUE(errors::Is(deleted.error(), ErrAuthentication)) << c.where;
      (void)f.svc->profiles().Delete(Context::Background(), p.ID, true, Anyone);
    }
  }
}

}  // namespace
}  // namespace velto::control
