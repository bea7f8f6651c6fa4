#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "control/service/service.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::Eventually;
using testing::ServiceFixture;

// Waits (on the service's own flag) until no background observation runs.
void WaitIdle(Service& svc) {
  while (svc.observer().statusSampling()) std::this_thread::yield();
}

// One background observation published at the clock's current time.
void PublishOne(ServiceFixture& f) {
  (void)f.svc->status().StatusForCaller({});
  WaitIdle(*f.svc);
  ASSERT_NE(f.svc->observer().publishedObservation(), nullptr);
}

// A gate the fake guard's Status waits at, so a test can act while an observation runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void Hold() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ObservationKeyTest, MatchRules) {
  statusObservationInput in;
  in.runtimeRevision = 3;
  in.guardRevision = 4;
  in.transport = "veltovpn";
  state::ModeState mode;
  mode.Policy = "global";
  mode.PACPort = 7070;
  mode.PACVersion = "12";
  in.mode = std::make_shared<const state::ModeState>(mode);
  in.killSwitch = std::make_shared<const state::KillSwitchState>(
      state::KillSwitchState{.Enabled = true, .AllowLAN = false, .UpdatedAt = Time::FromUnix(10)});
  in.listeners = std::make_shared<const std::vector<state::Listener>>(
      std::vector<state::Listener>{{"local-socks", "socks5", "127.0.0.1:1080"}});
  const statusObservationKey base = in.key();
  struct Case {
    std::string name;
    std::function<void(statusObservationKey&)> change;
    bool matches;
  } cases[] = {
      {"unchanged", [](statusObservationKey&) {}, true},
      {"only the kill switch's UpdatedAt",
       [](statusObservationKey& k) { k.killSwitch.UpdatedAt = Time::FromUnix(10, 1); }, false},
      {"LAN policy and discovery are not compared",
       [](statusObservationKey& k) {
         k.killSwitch.LANPolicy = "other";
         k.killSwitch.LANDiscovery = {"x"};
       },
       true},
      {"runtime revision", [](statusObservationKey& k) { ++k.runtimeRevision; }, false},
      {"guard revision", [](statusObservationKey& k) { ++k.guardRevision; }, false},
      {"a listener's address",
       [](statusObservationKey& k) { k.listeners[0].Address = "127.0.0.1:1081"; }, false},
      {"PAC version", [](statusObservationKey& k) { k.pacVersion = "13"; }, false},
      {"allow-LAN", [](statusObservationKey& k) { k.killSwitch.AllowLAN = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statusObservationKey k = base;
    c.change(k);
    EXPECT_EQ(base.matches(k), c.matches);
    EXPECT_EQ(k.matches(in), c.matches);  // against the input, without making its key
  }
}

TEST(ObservationCacheTest, ReusedForExactlyTenSeconds) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  // Before anything is published: the default observation (no guard platform).
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Platform, "");
  WaitIdle(*f.svc);
  ASSERT_NE(f.svc->observer().publishedObservation(), nullptr);
  const Time sampled = f.svc->observer().publishedObservation()->sampledAt;

  f.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Platform, "fake");  // reused
  WaitIdle(*f.svc);
  ASSERT_EQ(f.svc->observer().publishedObservation()->sampledAt,
            sampled.Add(std::chrono::seconds(10)));

  f.clock.Advance(std::chrono::seconds(10) + std::chrono::nanoseconds(1));
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_EQ(st.KillSwitch->Platform, "");  // too old: the default again
  EXPECT_EQ(st.KillSwitch->Guard, "inactive");
  WaitIdle(*f.svc);
}

TEST(ObservationCacheTest, GuardChangeInFlightGivesPending) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) { st.KillSwitch.Enabled = true; });
  ASSERT_TRUE(f.Start());
  PublishOne(f);
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Guard, "active");
  WaitIdle(*f.svc);

  std::function<void()> end = f.svc->observer().beginStatusGuardChange();
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_EQ(st.KillSwitch->Guard, "pending");
  EXPECT_EQ(st.KillSwitch->LastError, "");
  EXPECT_TRUE(st.KillSwitch->Enabled);
  WaitIdle(*f.svc);
  // Nothing taken during the change was published.
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Guard, "pending");
  WaitIdle(*f.svc);
  end();
  // The revision moved on: the held observation no longer matches until a new one is taken.
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Guard, "pending");
  WaitIdle(*f.svc);
  EXPECT_EQ(f.svc->status().StatusForCaller({}).KillSwitch->Guard, "active");
  WaitIdle(*f.svc);
}

TEST(ObservationCacheTest, TwoPollsDuringOneObservationStartOneWorker) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  Gate gate;
  f.guard.on_status = [&](const Context&) { gate.Hold(); };
  (void)f.svc->status().StatusForCaller({});
  gate.WaitEntered();
  (void)f.svc->status().StatusForCaller({});
  (void)f.svc->status().StatusForCaller({});
  EXPECT_TRUE(f.svc->observer().statusSampling());
  gate.Open();
  WaitIdle(*f.svc);
  EXPECT_EQ(f.guard.log.Count("Status"), 1);
  EXPECT_NE(f.svc->observer().publishedObservation(), nullptr);
}

TEST(ObservationCacheTest, ObservationsRunOneAfterAnotherOnOneWorker) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  // How many observations the thread running each one had run: a thread per observation (its
  // id may well be reused) would count 1 each time.
  std::mutex mu;
  std::vector<int> runs_on_thread;
  f.guard.on_status = [&](const Context&) {
    static thread_local int runs = 0;
    std::lock_guard lk(mu);
    runs_on_thread.push_back(++runs);
  };
  for (int i = 0; i < 3; ++i) {
    (void)f.svc->status().StatusForCaller({});
    WaitIdle(*f.svc);
  }
  EXPECT_EQ(runs_on_thread, (std::vector<int>{1, 2, 3}));
}

// The close ends the running observation's context and returns only after it ended; nothing of
// it is published.
TEST(ObservationCacheTest, CloseCancelsAndWaitsForTheRunningObservation) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  std::atomic<bool> entered = false, left = false;
  f.guard.on_status = [&](const Context& ctx) {
    entered = true;
    ctx.Wait();
    left = true;
  };
  (void)f.svc->status().StatusForCaller({});
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  ASSERT_TRUE(f.Close());
  EXPECT_TRUE(left.load());
  EXPECT_FALSE(f.svc->observer().statusSampling());
  EXPECT_EQ(f.svc->observer().publishedObservation(), nullptr);
}

// Once admission stopped (also after the close), a poll still answers, starts no observation and
// leaves the flag clear, though the observation worker already runs.
TEST(ObservationCacheTest, NoObservationStartsOnceAdmissionStopped) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "after Close" : "after stopWorkerAdmission");
    ServiceFixture f;
    ASSERT_TRUE(f.Start());
    PublishOne(f);
    if (close) {
      (void)f.Close();
    } else {
      f.svc->background().stopAdmission();
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.svc->status().StatusForCaller({}).DaemonState, "running");
      EXPECT_FALSE(f.svc->observer().statusSampling());
    }
    EXPECT_EQ(f.guard.log.Count("Status"), 1);
  }
}

// A poll just before the close: its observation, queued or running when admission stops, either
// runs or is dropped, and the close never waits on it for ever.
TEST(ObservationCacheTest, ClosingRightAfterAPollLeavesNoObservationBehind) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ServiceFixture f;
    ASSERT_TRUE(f.Start());
    if (round % 2 == 1) PublishOne(f);  // the worker runs already
    (void)f.svc->status().StatusForCaller({});
    ASSERT_TRUE(f.Close());
    EXPECT_FALSE(f.svc->observer().statusSampling());
  }
}

TEST(ObservationCacheTest, AnObservationFinishingAfterARuntimeChangeIsDropped) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  Gate gate;
  f.guard.on_status = [&](const Context&) { gate.Hold(); };
  (void)f.svc->status().StatusForCaller({});
  gate.WaitEntered();
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  gate.Open();
  WaitIdle(*f.svc);
  EXPECT_EQ(f.svc->observer().publishedObservation(), nullptr);
}

TEST(ObservationCacheTest, LiveObservationsAreNeverPublished) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  state::DaemonStatus live = f.svc->status().LiveStatus();
  EXPECT_EQ(live.KillSwitch->Platform, "fake");
  EXPECT_EQ(f.guard.log.Count("Status"), 1);
  EXPECT_FALSE(f.svc->observer().statusSampling());
  EXPECT_EQ(f.svc->observer().publishedObservation(), nullptr);
}

TEST(ObservationCacheTest, ProxyTransportHasNoTunnelFields) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "proxy"; });
  ASSERT_TRUE(f.Start());
  for (int round = 0; round < 2; ++round) {  // the default observation, then a published one
    SCOPED_TRACE(round);
    state::DaemonStatus st = f.svc->status().StatusForCaller({});
    EXPECT_EQ(st.TunnelState, "");
    EXPECT_EQ(st.TunnelKind, "");
    EXPECT_EQ(st.VPNAuthorizationState, "");
    EXPECT_EQ(st.HostAppState, "");
    WaitIdle(*f.svc);
  }
  EXPECT_EQ(f.controller->log.Count("Status"), 0);
  EXPECT_EQ(f.controller->log.Count("Backend"), 0);
}

TEST(ObservationCacheTest, FirstStatusWithoutRuntimeIsIdleForAPacketTransport) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "wireguard"; });
  ASSERT_TRUE(f.Start());
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_EQ(st.TunnelState, "idle");
  EXPECT_EQ(st.TunnelKind, "wireguard");
  WaitIdle(*f.svc);
}

TEST(ObservationCacheTest, TheCachedFormNeverAsksTheGuardOrTheController) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  // No background worker can start, so only the cached form's own work runs; its flag is
  // cleared again.
  f.svc->background().stopAdmission();
  for (int i = 0; i < 3; ++i) (void)f.svc->status().StatusForCaller({});
  EXPECT_FALSE(f.svc->observer().statusSampling());
  EXPECT_EQ(f.guard.log.Count("Status"), 0);
  EXPECT_EQ(f.controller->log.Count("Status"), 0);
  EXPECT_EQ(f.controller->log.Count("StatusSnapshot"), 3);  // the cheap snapshot only
}

}  // namespace
}  // namespace velto::control
