/*
 * Checks what the service shows of its stored state: nodes, node groups, profiles and the doctor's
 * report. Tests write the store before or after the service starts and read the views back, so
 * they also show that a view picks up later writes without a restart. Most doctor tests replace
 * the report builder with a scripted one, which leaves the service's own additions to the report
 * as the only thing that can vary; the last test uses the default builder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "control/service/service.h"
#include "engine/interfaces/netmon.h"
#include "support/service_fixture.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using testing::FakeRuntime;
using testing::ServiceFixture;

TEST(ViewsTest, EmptyCatalog) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Catalog.Stale = true;
    // Names a node that the empty catalog does not hold. The view must leave Selected empty and
    // still pass on the stale mark.
    st.SelectedNodeID = "101";
  });
  ASSERT_TRUE(f.Start());
  state::NodesResponse r = f.svc->nodes().Nodes();
  EXPECT_TRUE(r.Nodes.empty());
  EXPECT_FALSE(r.Selected);
  EXPECT_FALSE(r.Connected);
  EXPECT_TRUE(r.Stale);
  EXPECT_FALSE(r.PingRunning);
  EXPECT_TRUE(f.svc->nodes().NodeGroups().Tabs.empty());
}

TEST(ViewsTest, SelectionByNameAndTheConnectedNode) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  // A change made by another process shows in the next view.
  f.WriteState([](state::PersistentState& st) {
    st.Catalog.Nodes = {state::Node{.ID = "101", .Name = "Tokyo 1"},
                        state::Node{.ID = "102", .Name = "Osaka 2"}};
    // Holds a node's name where an ID is expected; the view falls back to the name and finds node
    // 102.
    st.SelectedNodeID = "Osaka 2";
  });
  // The connected node comes from the runtime's state and not from the selection, so the two can
  // differ, as they do here with 101 and 102.
  f.SetRuntime([](runtimeState& rt) { rt.nodeID = "101"; });
  state::NodesResponse r = f.svc->nodes().Nodes();
  ASSERT_EQ(r.Nodes.size(), 2u);
  ASSERT_TRUE(r.Selected);
  EXPECT_EQ(r.Selected->ID, "102");
  ASSERT_TRUE(r.Connected);
  EXPECT_EQ(r.Connected->Name, "Tokyo 1");
}

TEST(ViewsTest, ShowNodeGroupFindsOneOrFails) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Catalog.Nodes = {state::Node{.ID = "1", .Name = "a"}, state::Node{.ID = "2", .Name = "b"}};
    // "Japan" appears in both tabs, as groups 5 and 8, so looking it up by name finds two and must
    // fail instead of picking the first. "Korea" appears once and resolves.
    st.Catalog.Tabs = {
        state::CatalogTab{
            .GroupType = "free",
            .Groups = {state::CatalogGroup{
                           .ID = 5, .Name = "Japan", .Code = "jp", .NodeIDs = {"1"}},
                       state::CatalogGroup{
                           .ID = 6, .Name = "Korea", .Code = "kr", .NodeIDs = {"2"}}}},
        state::CatalogTab{.GroupType = "premium",
                          .Groups = {state::CatalogGroup{
                              .ID = 8, .Name = "Japan", .Code = "jp", .NodeIDs = {"2"}}}}};
  });
  ASSERT_TRUE(f.Start());
  Result<state::CatalogGroupMatch> kr = f.svc->nodes().ShowNodeGroup("Korea");
  ASSERT_TRUE(kr) << kr.error().Message();
  EXPECT_EQ(kr->Group.ID, 6);
  // The match reports its tab by the tab's GroupType.
  EXPECT_EQ(kr->Tab, "free");
  Result<state::CatalogGroupMatch> jp = f.svc->nodes().ShowNodeGroup("Japan");
  ASSERT_FALSE(jp);
  EXPECT_EQ(jp.error().Message(), "group \"Japan\" is ambiguous in cached catalog");
  Result<state::CatalogGroupMatch> none = f.svc->nodes().ShowNodeGroup("Mars");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "group \"Mars\" not found in cached catalog");
  state::CatalogGroupsResponse groups = f.svc->nodes().NodeGroups();
  ASSERT_EQ(groups.Tabs.size(), 2u);
}

TEST(ViewsTest, ProfilesWithAStaleSelection) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Profiles = {state::Profile{.ID = "p1", .Name = "home", .Protocol = "wireguard"}};
    // Matches no stored profile. The view leaves Selected empty and does not fall back to the only
    // profile there is.
    st.SelectedProfileID = "gone";
  });
  ASSERT_TRUE(f.Start());
  state::ProfilesResponse r = f.svc->profiles().List();
  ASSERT_EQ(r.Profiles.size(), 1u);
  EXPECT_FALSE(r.Selected);
  // Written while the service runs; the next List call must already show it.
  f.WriteState([](state::PersistentState& st) { st.SelectedProfileID = "p1"; });
  r = f.svc->profiles().List();
  ASSERT_TRUE(r.Selected);
  EXPECT_EQ(r.Selected->Name, "home");
}

class DoctorTest : public ::testing::Test {
 protected:
  // The fixture's options with a doctor whose one check names the daemon's state.
  static ServiceOptions WithDoctor(ServiceFixture& f) {
    ServiceOptions o = f.Options();
    // The report is always "ok" with one check, so a check the service adds lands at index 1, and
    // an overall other than "ok" comes from the service.
    velto::testing::Scripted(o).buildDoctorReport = [](const config::Paths&, const state::DaemonStatus& st) {
      return state::DoctorReport{.Overall = "ok",
                                 .Checks = {{"daemon", "ok", "state " + st.DaemonState}}};
    };
    return o;
  }
};

TEST_F(DoctorTest, HealthyRunAddsNothing) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start(WithDoctor(f)));
  state::DoctorReport r = f.svc->status().DoctorForCaller({});
  EXPECT_EQ(r.Overall, "ok");
  ASSERT_EQ(r.Checks.size(), 1u);
  // The builder is handed the daemon's status, here "running", and the service adds no check of
  // its own to a quiet run.
  EXPECT_EQ(r.Checks[0].Summary, "state running");
}

TEST_F(DoctorTest, AGuardChangeDuringTheLiveObservationAddsLiveVerification) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start(WithDoctor(f)));
  f.guard.on_status = [&](const Context&) {
    f.guard.on_status = nullptr;  // only the live observation's own call changes the guard
    f.svc->observer().beginStatusGuardChange()();
  };
  state::DoctorReport r = f.svc->status().DoctorForCaller({});
  // The scripted report said "ok"; the added check lowers the overall to "warn".
  EXPECT_EQ(r.Overall, "warn");
  ASSERT_EQ(r.Checks.size(), 2u);
  EXPECT_EQ(json::Marshal(r.Checks[1]),
            R"({"name":"live_verification","status":"warn","summary":"runtime or firewall )"
            R"(policy changed; run doctor again to verify live checks"})");
}

TEST_F(DoctorTest, ARecoveringMonitorAddsNetworkMonitor) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start(WithDoctor(f)));
  // The protocol makes this a local proxy, which the summary below names, and kMonitorError gives
  // the fake the ability to report the error set on the next line.
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltosocks"; }, FakeRuntime::kMonitorError);
  f.runtime->monitor_error = netmon::ErrRecovering;
  state::DoctorReport r = f.svc->status().DoctorForCaller({});
  EXPECT_EQ(r.Overall, "warn");
  ASSERT_EQ(r.Checks.size(), 2u);
  EXPECT_EQ(r.Checks[1].Name, "network_monitor");
  EXPECT_EQ(r.Checks[1].Status, "warn");
  EXPECT_EQ(r.Checks[1].Summary, "degraded: local proxy network monitor is recovering");
}

TEST_F(DoctorTest, AnErrorOverallStays) {
  ServiceFixture f;
  ServiceOptions o = WithDoctor(f);
  // Takes the place of the builder set by WithDoctor. The recovering monitor below would turn "ok"
  // into "warn", so this shows that the service raises the overall but does not soften an "error".
  velto::testing::Scripted(o).buildDoctorReport = [](const config::Paths&, const state::DaemonStatus&) {
    return state::DoctorReport{.Overall = "error"};
  };
  ASSERT_TRUE(f.Start(std::move(o)));
  f.SetRuntime([](runtimeState&) {}, FakeRuntime::kMonitorError);
  f.runtime->monitor_error = netmon::ErrRecovering;
  EXPECT_EQ(f.svc->status().DoctorForCaller({}).Overall, "error");
}

// Without a seam the service builds the doctor's own report over its paths and status.
TEST(DoctorDefaultTest, TheServiceBuildsTheDoctorsReport) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  state::DoctorReport r = f.svc->status().DoctorForCaller({});
  // A lower bound, so further checks do not break the test. It has to be an ASSERT because the
  // lines below index into the list.
  ASSERT_GE(r.Checks.size(), 13u) << json::Marshal(r);
  EXPECT_EQ(r.Checks[0].Name, "config_dir");
  EXPECT_EQ(r.Checks[0].Summary, "ready: " + f.svc->Paths().ConfigDir);
  EXPECT_EQ(r.Checks[2].Summary, "running pid=4242");
  // Found by name because its position is not part of what the test fixes, unlike the checks at 0
  // and 2.
  auto agent = std::find_if(r.Checks.begin(), r.Checks.end(), [](const state::DoctorCheck& c) {
    return c.Name == "system_proxy_state";
  });
  ASSERT_NE(agent, r.Checks.end()) << json::Marshal(r);
  EXPECT_EQ(agent->Summary, "agent=missing");
  // A missing agent is enough to keep the overall from "ok"; the exact level is left open.
  EXPECT_NE(r.Overall, "ok") << "no agent has reported";
}

}  // namespace
}  // namespace velto::control
