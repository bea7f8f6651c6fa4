// The application state's runtime and user rules: what a runtime update ignores, clears and
// resets, in which order the signals come, and when a user counts as another account; the plain
// setters and the nodes-refresh cooldown.
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "gui/appstate/app_state.h"
#include "signal_log.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using appstatetest::SignalLog;
using testing::gui::groupsOf;
using testing::gui::runtimeOf;
using testing::gui::tabOf;
using testing::gui::userOf;

TrafficInfo someTraffic() {
  TrafficInfo t;
  t.available = true;
  t.session = "s1";
  t.uploaded = 10;
  return t;
}

TEST(GuiAppState, RuntimeUpdateIgnoresClearsAndOrdersSignals) {
  const QString since = "2024-05-01T10:00:00Z";
  RuntimeInfo connected = runtimeOf("logged_in", since);
  RuntimeInfo sameSince = connected;
  sameSince.tunnelKind = "wireguard";
  RuntimeInfo otherSince = runtimeOf("logged_in", "2024-05-01T11:00:00Z");
  RuntimeInfo invalid = connected;
  invalid.valid = false;
  RuntimeInfo disconnected = runtimeOf("logged_in");
  const struct {
    const char* name;
    bool recovering;
    RuntimeInfo next;
    QStringList signals_;
    bool trafficKept;
  } cases[] = {
      {"recovery in progress", true, runtimeOf("logged_out"), {}, true},
      {"same connectedSince", false, sameSince, {"runtimeChanged"}, true},
      {"changed connectedSince", false, otherSince, {"trafficChanged", "runtimeChanged"}, false},
      {"invalid", false, invalid, {"trafficChanged", "runtimeChanged"}, false},
      {"disconnected", false, disconnected, {"trafficChanged", "runtimeChanged"}, false},
      {"equal runtime", false, connected, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.setRuntime(connected);
    state.setTraffic(someTraffic());
    const quint64 generation = state.catalogRequestToken().generation;
    if (c.recovering) {
      state.setDaemonServiceRecovery(
          {.state = DaemonServiceRecovery::Starting, .inProgress = true});
    }
    SignalLog log(&state);
    // A trafficChanged receiver still reads the previous runtime; later ones read the new one.
    QStringList seenSince;
    QObject::connect(&state, &AppState::trafficChanged,
                     [&] { seenSince.append(state.runtime().connectedSince); });
    state.setRuntime(c.next);
    EXPECT_EQ(log.names, c.signals_);
    EXPECT_EQ(state.traffic() == someTraffic(), c.trafficKept);
    EXPECT_EQ(state.runtime(), c.recovering ? connected : c.next);
    EXPECT_EQ(state.catalogRequestToken().generation, generation);
    if (!c.trafficKept) EXPECT_EQ(seenSince, QStringList{since});
  }
}

TEST(GuiAppState, GenerationAdvancesOnSignInChanges) {
  const struct {
    const char* name;
    QStringList authStates;
    QList<quint64> generations;  // after each runtime
  } cases[] = {
      {"first logged_out", {"logged_out"}, {1}},
      {"first logged_in", {"logged_in"}, {0}},
      {"logged_in to cached", {"logged_in", "cached"}, {0, 0}},
      {"in, out, in", {"logged_in", "logged_out", "logged_in"}, {0, 1, 2}},
      {"out, out, cached", {"logged_out", "expired", "cached"}, {1, 1, 2}},
      {"empty word leaves it unknown", {"", "logged_out"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    for (qsizetype i = 0; i < c.authStates.size(); ++i) {
      RuntimeInfo r = runtimeOf(c.authStates[i]);
      r.daemonVersion = QString::number(i);  // every runtime differs from the last
      state.setRuntime(r);
      EXPECT_EQ(state.catalogRequestToken().generation, c.generations[i]) << i;
    }
  }
}

TEST(GuiAppState, EmptyAuthStateClearsTheUserOnly) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  state.setUser(userOf("7", "a@example.test"));
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"n1"})}, {}, 3));
  SignalLog log(&state);
  RuntimeInfo seenInHandler;
  QObject::connect(&state, &AppState::userChanged, [&] { seenInHandler = state.runtime(); });
  const RuntimeInfo next = runtimeOf("");
  state.setRuntime(next);
  EXPECT_EQ(log.names, (QStringList{"trafficChanged", "userChanged", "runtimeChanged"}));
  EXPECT_EQ(seenInHandler, next);
  EXPECT_EQ(state.user(), UserInfo{});
  EXPECT_EQ(state.catalogRequestToken().generation, 0u);
  // Still known as signed in: the favourites tab survives a new groups record.
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"n2"})}, {}, 4));
  EXPECT_EQ(state.nodeGroups().tabs.size(), 1);
}

TEST(GuiAppState, SignedOutRuntimeResetsBeforeItsSignalAndStripsFavourites) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  state.setUser(userOf("7", "a@example.test"));
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"n1"}), tabOf("ALL", {"n1"})}, {}, 3));
  SignalLog log(&state);
  state.setRuntime(runtimeOf("logged_out"));
  EXPECT_EQ(log.names,
            (QStringList{"trafficChanged", "nodeGroupsChanged", "userChanged", "runtimeChanged"}));
  EXPECT_EQ(state.nodeGroups().tabs, QList<CatalogTabInfo>{tabOf("ALL", {"n1"})});
  EXPECT_EQ(state.nodeGroups().favorite_revision, 0);
  state.setNodeGroups(groupsOf({tabOf("favorite ", {"n1"}), tabOf("ALL", {"n1"})}, {}, 5));
  EXPECT_EQ(state.nodeGroups().tabs.size(), 1);
}

TEST(GuiAppState, SetUserResetsOnlyForAnotherAccount) {
  const UserInfo invalid;
  const struct {
    const char* name;
    UserInfo first;
    UserInfo second;
    bool reset;
  } cases[] = {
      {"invalid to valid", invalid, userOf("7", "a@example.test"), false},
      {"same number, other e-mail", userOf("7", "a@example.test"), userOf("7", "b@example.test"),
       false},
      {"other number", userOf("7", "a@example.test"), userOf("8", "a@example.test"), true},
      {"no numbers, other e-mails", userOf("", "a@example.test"), userOf("", "b@example.test"),
       true},
      {"one number missing, same e-mail", userOf("7", "a@example.test"),
       userOf("", "a@example.test"), false},
      {"nothing to compare", userOf("", ""), userOf("", "b@example.test"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.setUser(c.first);
    SignalLog log(&state);
    state.setUser(c.second);
    const QStringList want =
        c.reset ? QStringList{"favoriteChangesChanged", "catalogAccountChanged", "userChanged"}
                : QStringList{"userChanged"};
    EXPECT_EQ(log.names, want);
    EXPECT_EQ(state.catalogRequestToken().generation, c.reset ? 1u : 0u);
    EXPECT_EQ(state.user(), c.second);
  }
}

TEST(GuiAppState, ClearUserEmitsOnlyWhenAUserWasStored) {
  AppState state;
  SignalLog log(&state);
  state.clearUser();
  EXPECT_TRUE(log.names.isEmpty());
  state.setUser(userOf("7", "a@example.test"));
  log.clear();
  state.clearUser();
  state.clearUser();
  EXPECT_EQ(log.names, QStringList{"userChanged"});
  EXPECT_EQ(state.catalogRequestToken().generation, 0u);
}

TEST(GuiAppState, SettersSignalOnlyChanges) {
  AppState state;
  SignalLog log(&state);
  KillSwitchInfo ks;
  ks.valid = true;
  ks.enabled = true;
  state.setKillSwitch(ks);
  state.setKillSwitch(ks);
  VersionInfo version;
  state.setVersion(version);  // equal to the initial value
  state.setTraffic(TrafficInfo{});
  state.setTraffic(TrafficInfo{});  // traffic is signalled every time
  state.setDaemonServiceRecovery({.state = DaemonServiceRecovery::Stopped});
  state.setDaemonServiceRecovery({.state = DaemonServiceRecovery::Stopped});
  EXPECT_EQ(log.names, (QStringList{"killSwitchChanged", "trafficChanged", "trafficChanged",
                                    "daemonServiceRecoveryChanged"}));
  EXPECT_EQ(state.killSwitch(), ks);
}

TEST(GuiAppState, SignalsCarryACopyThatAReentrantHandlerCannotChange) {
  AppState state;
  const NodeGroupsInfo first = groupsOf({tabOf("ALL", {"a"})}, {}, 1);
  const NodeGroupsInfo second = groupsOf({tabOf("ALL", {"b"})}, {}, 2);
  QList<NodeGroupsInfo> seen;
  QObject::connect(&state, &AppState::nodeGroupsChanged, [&](const NodeGroupsInfo& groups) {
    if (groups == first) state.setNodeGroups(second);
    seen.append(groups);
  });
  state.setNodeGroups(first);
  EXPECT_EQ(seen, (QList<NodeGroupsInfo>{second, first}));
  EXPECT_EQ(state.nodeGroups(), second);
}

TEST(GuiAppState, NodesRefreshCooldown) {
  AppState state;
  auto* timer = state.findChild<QTimer*>(kNodesRefreshCooldownTimerName);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 1000);
  EXPECT_FALSE(timer->isActive());
  QSignalSpy spy(&state, &AppState::nodesRefreshCooldownChanged);
  const auto tick = [&] {
    ASSERT_TRUE(QMetaObject::invokeMethod(&state, "tickNodesRefreshCooldown"));
  };

  state.startNodesRefreshCooldown(-5);  // as 0, the current value
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(timer->isActive());

  state.startNodesRefreshCooldown();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toInt(), 60);
  EXPECT_TRUE(timer->isActive());
  timer->stop();
  state.startNodesRefreshCooldown(60);  // the current value: restarts the timer, no signal
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(timer->isActive());

  state.startNodesRefreshCooldown(2);
  tick();
  EXPECT_TRUE(timer->isActive());
  tick();
  EXPECT_FALSE(timer->isActive());
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(1).at(0).toInt(), 1);
  EXPECT_EQ(spy.at(2).at(0).toInt(), 0);
  EXPECT_EQ(state.nodesRefreshCooldownSeconds(), 0);
  tick();  // already 0: nothing more
  EXPECT_EQ(spy.count(), 3);

  state.startNodesRefreshCooldown(5);
  state.startNodesRefreshCooldown(0);
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(spy.count(), 5);
  EXPECT_EQ(spy.at(4).at(0).toInt(), 0);
}

}  // namespace
}  // namespace velto::gui
