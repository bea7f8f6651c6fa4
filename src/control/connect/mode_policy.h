// The mode policy of connection orchestration: the commands that change how the daemon connects
// and what the kill switch lets through. A mode switch (transport, policy, region, split
// profiles), the local-network preference and its older proxy-LAN form, the kill switch's
// allow-LAN setting and its three modes ("off", "on", "lockdown"). Each persists first, keeps the
// kill-switch guard in step, then brings the live runtime in line (kept, reloaded in place, or
// torn down and restarted), and puts back what it changed when a later step fails, so that the
// stored mode is what a runtime runs and the guard never reports protection it does not give.
//
//   modePolicy& modes = conn.modes();
//   Result<state::ModeState> m = co_await modes.SetModeContext(ctx, request);   // POST /v1/mode
//   auto [status, err] = modes.SetKillSwitchMode(ctx, "lockdown");     // POST /v1/kill-switch/mode
//
// Locks, outermost first: the mode write lock (the service's, through the host), the runtime
// command lock, the state lock for snapshots only. No guard call, store write or runtime reload
// runs under the state lock. Every store write goes through the service's one update seam (or,
// for the proxy transport, the PAC host's update that rewrites the PAC file).
//
// Messages that begin with "%w: " wrap ErrInvalidInput for refused requests and
// ErrSafetyInvariant where a runtime or the guard did not do what protection needs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/connect/mode_words.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::control {

class connectionService;
struct runtimeState;
struct directLANClose;

// ---- the normalisation of a mode request (mode_input.cpp); pure ----

struct normalizedModeInput {
  state::ModePolicy policy;
  std::string region;
  state::LocalNetworkMode localNetwork;
  state::SplitProfileState splitProfile;
  state::ProxySplitProfileState proxySplitProfile;
};
// Checks every word of a request and returns the canonical values to store: the policy
// expanded into the profile it implies, a profile's LAN routing moved into the local network.
// `current_lan` is the stored mode's local network in effect.
Result<normalizedModeInput> normalizeModeInput(
    const state::ModeTransport& transport, const state::ModePolicy& policy, std::string_view region,
    std::string_view local_network, const state::SplitProfileState& split,
    const state::ProxySplitProfileState& proxy_split, const state::SplitProfileState& last_split,
    const state::ProxySplitProfileState& last_proxy_split, std::string_view current_lan);
// An explicit word wins, then the profile's LAN routing, then the current value, else "direct".
Result<state::LocalNetworkMode> normalizeModeLocalNetwork(std::string_view requested,
                                                          std::string_view lan_routing,
                                                          std::string_view current);
Result<std::pair<state::ModePolicy, std::string>> normalizeModePolicyInput(
    const state::ModeTransport& transport, const state::ModePolicy& policy,
    std::string_view region);
Result<state::SplitProfileState> validateVeltoVPNSplitProfile(const state::SplitProfileState& p);
Result<state::ProxySplitProfileState> validateProxySplitProfile(
    const state::ProxySplitProfileState& p);
// Comma-separated two-letter codes, lower-cased, first-seen order, no repeats.
Result<std::vector<std::string>> normalizeSplitProfileRegions(std::string_view field,
                                                              const std::vector<std::string>& in);
// Equal after normalisation, LAN routing not compared.
bool proxySplitProfilesEqual(const state::ProxySplitProfileState& a,
                             const state::ProxySplitProfileState& b);

// ---- how a torn-down connection comes back (mode_command.cpp); pure ----

bool runtimeMatchesReconnectTarget(const runtimeState* rt, const state::LastConnectTarget& target);
// The same node reconnected directly when the old record came from a node or smart connect.
state::LastConnectTarget modeSwitchReconnectTarget(const runtimeState* old,
                                                   const state::LastConnectTarget& target);
bool setModeCanRestartVeltosocksLocally(std::string_view from, std::string_view to,
                                        const runtimeState* old,
                                        const state::LastConnectTarget& target);

class modePolicy {
 public:
  explicit modePolicy(connectionService& conn) : conn_(conn) {}
  modePolicy(const modePolicy&) = delete;
  modePolicy& operator=(const modePolicy&) = delete;

  // The commands' thread forms take the mode write lock themselves (lockModeWrite); the
  // coroutine forms (connectionService) await it and call the forms named "Locked".

  // ---- mode switching (mode_command.cpp) ----
  // A coroutine: it awaits the mode write lock itself, and under it the runtime command lock;
  // its blocking steps run on the pool's blocking side, its reconnects await the launch.
  boost::asio::awaitable<Result<state::ModeState>> SetModeContext(Context ctx,
                                                                  state::ModeState request);
  // What comes before the mode write lock: the start-up auto-connect cancelled, the teardown
  // of an earlier switch awaited.
  boost::asio::awaitable<Status> beforeModeSwitch(Context ctx);
  // The mode write lock held. Its steps: the checks (planModeSwitchLocked), the store
  // (storeModeSwitchLocked), the runtime kept, reloaded or restarted (applyModeSwitch), and for
  // a guarded switch the direct-LAN commit or the restores (finishGuardedModeSwitchLocked).
  boost::asio::awaitable<Result<state::ModeState>> setModeContextLocked(Context ctx,
                                                                        state::ModeState request);
  boost::asio::awaitable<Status> restartRuntimeAfterModeSwitch(std::shared_ptr<runtimeState> old,
                                                               state::LastConnectTarget target,
                                                               state::ModeState mode);

  // ---- the local network (local_network.cpp) ----
  // Coroutines: the locks and the teardown wait are awaited, the rest runs on the blocking side.
  boost::asio::awaitable<Result<state::ModeState>> SetLocalNetworkPreference(std::string word);
  boost::asio::awaitable<Result<state::ModeState>> SetProxyLANPreference(bool enabled);
  // The mode write lock held.
  boost::asio::awaitable<Result<state::ModeState>> setLocalNetworkWordLocked(std::string word);
  boost::asio::awaitable<Result<state::ModeState>> setProxyLANLocked(bool enabled);
  // The mode write lock held; with require_applied a live runtime that does not apply the word
  // fails the call (the word stays stored). It takes the runtime command lock and waits for
  // earlier teardowns, then applies the word (applyLocalNetworkPreferenceLocked, blocking).
  boost::asio::awaitable<Result<state::ModeState>> setLocalNetworkPreferenceLocked(
      std::string word, std::string reason, std::string log_text, bool require_applied);
  // A direct commit's failed rollback leaves its runtime's close in *close.
  Result<state::ModeState> applyLocalNetworkPreferenceLocked(
      const Context& ctx, const std::string& word, const std::string& reason,
      const std::string& log_text, bool require_applied, std::optional<directLANClose>* close);
  Status restoreLocalNetworkPreferenceAfterFailure(bool reconcile_guard,
                                                   const state::ModeState& previous);

  // ---- the kill switch's allow-LAN (killswitch_lan.cpp) ----
  // Coroutines: the locks are awaited, the rest runs on the blocking side.
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchAllowLAN(
      Context ctx, bool allow);
  // The mode write lock held; it takes the runtime command lock, then applies the setting
  // (applyKillSwitchAllowLANLocked, blocking).
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> setKillSwitchAllowLANLocked(
      Context ctx, bool allow);
  // A direct commit's failed rollback leaves its runtime's close in *close.
  std::pair<state::KillSwitchStatus, Error> applyKillSwitchAllowLANLocked(
      const Context& ctx, bool allow, std::optional<directLANClose>* close);

  // ---- the kill switch's modes and lockdown (lockdown.cpp) ----
  // Coroutines (a lockdown may switch the mode); the guard's and the store's steps run on the
  // pool's blocking side.
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchMode(
      Context ctx, std::string mode);
  // The mode write lock held.
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> setKillSwitchModeLocked(
      Context ctx, std::string mode);
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> enableKillSwitchLockdown(
      Context ctx);
  Status preflightLockdownRuntime();
  // The runtime command lock held: the live runtime reloaded for lockdown (blocking).
  Status reconcileActiveLockdownRuntimeLocked(const Context& ctx, const state::ModeState& mode);

 private:
  // The steps of enableKillSwitchLockdown around its mode switch: the checks (blocking), the
  // guard's enable and the protected local network, each under the runtime command lock it
  // awaits (an answer when it ends there); after the reload, the guard's status and the store
  // (blocking).
  std::optional<std::pair<state::KillSwitchStatus, Error>> checkLockdownLocked(
      const Context& ctx, state::ModeState& mode);
  boost::asio::awaitable<std::optional<std::pair<state::KillSwitchStatus, Error>>>
  beginLockdownLocked(Context ctx, state::ModeState* mode, bool* changed);
  std::pair<state::KillSwitchStatus, Error> commitLockdownLocked(const Context& ctx);
  std::pair<state::KillSwitchStatus, Error> lockdownStatusNow(const Context& ctx);

  struct modeSwitch;
  // The steps of setModeContextLocked; the plain ones block (the store, the packet filter, the
  // runtime's reload or close) and run on the blocking side. The plan follows the teardown wait,
  // which setModeContextLocked awaits.
  Result<state::ModeState> planModeSwitchLocked(modeSwitch& sw);
  Status storeModeSwitchLocked(modeSwitch& sw);
  // The guard reconciled, the runtime kept or reloaded in place: the switch's result, or none
  // when the runtime is to be restarted.
  std::optional<Result<state::ModeState>> keepOrReloadForModeSwitchLocked(const Context& ctx,
                                                                          const modeSwitch& sw);
  // A coroutine: the slot's clearing and the packet backend's stop run on the blocking side, the
  // old runtime's teardown and the wait for it are awaited.
  boost::asio::awaitable<Status> retireForModeSwitchLocked(Context ctx, const modeSwitch* sw,
                                                           std::shared_ptr<runtimeState>* old,
                                                           state::LastConnectTarget* target);
  Status prepareControllerForModeSwitch(const modeSwitch& sw);
  boost::asio::awaitable<Result<state::ModeState>> applyModeSwitch(Context ctx, modeSwitch* sw);
  // The direct commit and the restores: their platform steps on the blocking side, a rollback's
  // close awaited.
  boost::asio::awaitable<Result<state::ModeState>> finishGuardedModeSwitchLocked(
      Context ctx, const modeSwitch* sw, Result<state::ModeState> result);

  std::pair<state::KillSwitchStatus, Error> restoreKillSwitchAllowLANAfterFailure(
      const std::shared_ptr<runtimeState>& rt, const state::ModeState& previous_mode,
      const state::KillSwitchState& previous_state);

  connectionService& conn_;
};

}  // namespace velto::control
