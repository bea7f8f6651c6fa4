// The mode policy's commands on the service with connection orchestration, over the shared fake
// guard, controller and runtimes and a real store: every state write goes through the service's
// update seam, which records "write <kill switch> <local network>" into the guard's log (so the
// order of guard changes and writes reads from one list) and fails the write a test names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/sentinels.h"
#include "connect_fixture.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_switch.h"
#include "support/scripted_connect_seams.h"
#include "support/scripted_seams.h"

namespace velto::control::connecttest {

namespace fakecap = velto::testing::fakecap;
using velto::testing::MakeFakeRuntime;

inline const Error kModeDiskFull = Error::New("disk full");

class ModePolicyFixture {
 public:
  void Start(const std::function<void(state::PersistentState&)>& stored) {
    velto::testing::Scripted(c.copts).onPrefetchSplitLists = [this](const state::ModeState&,
                                                                    const std::string& reason) {
      c.calls.Record("prefetch " + reason);
    };
    velto::testing::Scripted(c.copts).onBoundaryReconcile = [this](const std::string& reason) {
      c.calls.Record("boundary " + reason);
    };
    if (stored) c.f.WriteState(stored);
    ServiceOptions o = c.f.Options();
    velto::testing::Scripted(o).updateState =
        [this](state::Store& store, const std::function<Status(state::PersistentState&)>& mutate)
        -> Result<state::PersistentState> {
      const int n = ++writes;
      Result<state::PersistentState> out = n == fail_at
                                               ? Result<state::PersistentState>(Fail(kModeDiskFull))
                                               : store.UpdateWithHooks(mutate, nullptr, nullptr);
      c.f.guard.log.Record(out ? "write " + killSwitchWord(out->KillSwitch) + " " +
                                     out->Mode.EffectiveLocalNetwork().str()
                               : std::string("write failed"));
      return out;
    };
    ASSERT_TRUE(c.Start(std::move(o)));
  }

  static std::string killSwitchWord(const state::KillSwitchState& st) {
    return killSwitchModeName(state::NormalizeKillSwitchState(st));
  }

  // A live runtime record of `protocol` over `e` that applied `applied` (its local proxy
  // configuration kept for veltovpn).
  std::shared_ptr<runtimeState> Live(std::shared_ptr<FakeRuntime> e, const std::string& protocol,
                                     const state::ModeState& applied,
                                     const std::string& source = "node") {
    engine = std::move(e);
    std::shared_ptr<runtimeState> rt = LivePacketRecord(engine, protocol, applied, source);
    c.f.svc->runtimes().setRuntime(rt);
    return rt;
  }

  modePolicy& modes() { return c.conn().modes(); }
  state::PersistentState Saved() { return c.f.store.Load().value(); }
  // The guard's changes and the writes, in order (the observer's Status reads left out).
  std::vector<std::string> GuardAndWrites() {
    std::vector<std::string> out;
    for (const std::string& call : c.f.guard.log.Calls()) {
      if (call == "Enable" || call == "Disable" || call.starts_with("write")) out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> Calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& call : c.calls.Calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> EngineCalls(std::string_view prefix) {
    std::vector<std::string> out;
    if (!engine) return out;
    for (const std::string& call : engine->log.Calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> ControllerCalls() {
    std::vector<std::string> out;
    for (const std::string& call : c.f.controller->log.Calls()) {
      if (call != "Status" && call != "StatusSnapshot" && call != "Backend" &&
          call != "PendingDNSRecoveryStatus") {
        out.push_back(call);
      }
    }
    return out;
  }

  ConnectFixture c;
  std::shared_ptr<FakeRuntime> engine;
  std::atomic<int> writes{0};
  int fail_at = 0;  // the write that fails (1 is the first); 0: none
};

inline std::shared_ptr<FakeRuntime> ReloadingVeltoVPN(bool applies = true) {
  auto e = MakeFakeRuntime<fakecap::VeltoVPNReload>();
  e->reload_result = {applies, Error()};
  return e;
}

inline state::ModeState ModeOf(std::string transport, std::string lan = "protected",
                               std::string policy = "global") {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.LocalNetwork = lan;
  return m;
}

}  // namespace velto::control::connecttest
