// The local-network preference on its own: stored first, then applied to the live runtime in
// place; a failed guard reconcile or reload stores the previous value again. While the kill
// switch guards a VPN runtime, a change to "direct" goes through the guarded direct-LAN commit.
// A change to "protected" that a live VPN runtime did not apply is an error (the tunnel would
// keep the LAN direct while the status says protected); the value stays stored for the next
// connect. An unapplied "direct" leaks nothing and succeeds.
#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/connections.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_switch.h"
#include "control/connect/mode_words.h"

namespace velto::control {

namespace {

// Bounds the wait for earlier runtime teardowns and the guarded direct-LAN commit, which share one
// context. The clock starts once both locks are held, so time spent queuing for them does not
// count. The plain save and the reload are not given this context.
constexpr Duration kLocalNetworkTimeout = std::chrono::seconds(5);

Error invalidLocalNetwork() {
  return errors::Errorf("%w: local_network value must be direct or protected", ErrInvalidInput);
}

}  // namespace

// Takes the mode-write lock and leaves the work to the Locked variant, which expects that lock to
// be held already. The runtime command lock is taken later, inside
// setLocalNetworkPreferenceLocked, so the order is mode write first, then command.
boost::asio::awaitable<Result<state::ModeState>> modePolicy::SetLocalNetworkPreference(
    std::string word) {
  AsyncMutex::Guard mode_write = co_await conn_.service().killSwitch().modeWrite();
  co_return co_await setLocalNetworkWordLocked(std::move(word));
}

boost::asio::awaitable<Result<state::ModeState>> modePolicy::SetProxyLANPreference(bool enabled) {
  AsyncMutex::Guard mode_write = co_await conn_.service().killSwitch().modeWrite();
  co_return co_await setProxyLANLocked(enabled);
}

// Normalizes the word before the command lock is taken, so an unknown value fails without waiting
// for a running command or touching the store.
boost::asio::awaitable<Result<state::ModeState>> modePolicy::setLocalNetworkWordLocked(
    std::string word) {
  auto [mode, ok] = state::NormalizeLocalNetworkMode(word);
  if (!ok) co_return Fail(invalidLocalNetwork());
  co_return co_await setLocalNetworkPreferenceLocked(
      mode.str(), "set-local-network", Sprintf("saved local_network=%s", mode.str()), false);
}

// Maps the switch onto the same stored preference: true becomes "protected", false becomes
// "direct". There is no separate proxy-LAN value to keep in step.
boost::asio::awaitable<Result<state::ModeState>> modePolicy::setProxyLANLocked(bool enabled) {
  co_return co_await setLocalNetworkPreferenceLocked(enabled ? "protected" : "direct",
                                                     "set-proxy-lan",
                                                     Sprintf("saved proxy_lan=%v", enabled), false);
}

// With require_applied set, any live runtime that was not reloaded makes the call fail, whatever
// its protocol; both callers above pass false.
boost::asio::awaitable<Result<state::ModeState>> modePolicy::setLocalNetworkPreferenceLocked(
    std::string word, std::string reason, std::string log_text, bool require_applied) {
  ConnectHost& svc = conn_.service();
  runtimeCommandLock::Guard command = co_await svc.runtimeCommands().command();
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), kLocalNetworkTimeout, svc.daemon().clock());
  CancelOnExit end_ctx(cancel);
  if (Status st = co_await svc.runtimes().waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  // Platform: the store's file, the packet filter (the guard) and the live runtime's reload.
  std::optional<directLANClose> close;
  Result<state::ModeState> out = co_await conn_.blocking([&] {
    return applyLocalNetworkPreferenceLocked(ctx, word, reason, log_text, require_applied, &close);
  });
  // The blocking step cannot await, so it only hands out what the direct-LAN commit left to close.
  // The teardown is awaited here, with both locks still held, and the commit's error goes along
  // with it.
  if (close) {
    Error err = out ? Error() : out.error();
    co_return Fail(co_await closeDirectLANRollback(conn_.service(), std::move(close), err));
  }
  co_return out;
}

Result<state::ModeState> modePolicy::applyLocalNetworkPreferenceLocked(
    const Context& ctx, const std::string& word, const std::string& reason,
    const std::string& log_text, bool require_applied, std::optional<directLANClose>* close) {
  ConnectHost& svc = conn_.service();
  svc.syncStateFromStoreBestEffort();
  state::ModeState previous;
  state::KillSwitchState ks;
  // Mode and kill switch are copied in one locked read, so the decisions below rest on a matching
  // pair.
  svc.runtimes().withRuntimeAndStateLocked(
      [&](const std::shared_ptr<runtimeState>&, const state::PersistentState& st) {
        previous = st.Mode;
        ks = st.KillSwitch;
      });
  const std::string ks_word = killSwitchModeName(state::NormalizeKillSwitchState(ks));
  const state::LocalNetworkMode previous_lan = previous.EffectiveLocalNetwork();
  const KillSwitch ks_mode = killSwitchOf(ks_word);
  const LocalNetwork lan = localNetworkOf(word);
  const bool was_proxy = transportOf(previous.Transport) == Transport::kProxy;
  // Refused before anything is stored, so lockdown never needs a rollback for this case.
  if (ks_mode == KillSwitch::kLockdown && lan != LocalNetwork::kProtected) {
    return Fail(errors::Errorf("%w: lockdown requires protected local network", ErrInvalidInput));
  }
  // Setting the value that is already in effect begins no guard change. The scope lives until the
  // function returns, so it also spans the restore paths.
  guardChangeScope end_guard_change(word != previous_lan.str()
                                        ? svc.killSwitch().beginStatusGuardChange()
                                        : std::function<void()>());

  // Lockdown was refused above, so a plain "on" is what gets here: with veltovpn, going from
  // protected to direct takes this branch, while direct to direct or a stored proxy transport
  // takes the ordinary save below.
  if (ks_mode != KillSwitch::kOff && !was_proxy &&
      localNetworkOf(previous_lan) == LocalNetwork::kProtected && lan == LocalNetwork::kDirect) {
    directLANCommit commit = commitDirectLANLocked(conn_, ctx, false, false, previous);
    *close = std::move(commit.close);
    if (commit.err) return Fail(commit.err);
    return commit.mode;
  }

  // The PAC version moves on only for a stored proxy transport, where the PAC file is what carries
  // the LAN handling.
  auto mutate = [&](state::PersistentState& st) -> Status {
    if (!st.Mode.SetLocalNetwork(word)) return Fail(invalidLocalNetwork());
    if (was_proxy) st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
    return {};
  };
  Result<state::PersistentState> saved;
  if (was_proxy) {
    saved = svc.updateStateWithPAC(mutate);
  } else {
    saved = svc.updateState(mutate);
    if (saved) svc.setState(*saved);
  }
  if (!saved) return Fail(saved.error());
  // Taken from the saved state, not from the earlier read, and reused below to decide whether a
  // restore must reconcile the guard again.
  const bool saved_ks = state::NormalizeKillSwitchState(saved->KillSwitch).Enabled;

  // The guard is reconciled before the runtime reloads. On failure the caller gets this error
  // joined with one from the restore, if that fails too.
  if (saved_ks && transportOf(saved->Mode.Transport) != Transport::kProxy) {
    if (Status st = reconcileModeKillSwitchLocked(svc, true); !st) {
      return Fail(errors::Join(
          {st.error(), ErrorOf(restoreLocalNetworkPreferenceAfterFailure(saved_ks, previous))}));
    }
  }
  if (was_proxy) {
    // The PAC file, rebuilt above from the new mode, carries the LAN handling of this transport.
    svc.requestSystemProxyReconcile(reason);
    return saved->Mode;
  }
  // An error means the reload was tried and failed, so the old value is restored. No error with
  // reloaded false means the change reached no runtime, and the checks below judge whether that is
  // acceptable.
  auto [reloaded, err] = reloadActiveLocalNetworkMode(conn_, reason, saved->Mode);
  if (err) {
    return Fail(errors::Join(
        {err, ErrorOf(restoreLocalNetworkPreferenceAfterFailure(saved_ks, previous))}));
  }
  if (reloaded) return saved->Mode;
  std::shared_ptr<runtimeState> rt = svc.runtimes().runtime();
  const bool vpn_runtime = rt && packetTransport(transportOf(rt->protocol));
  // With require_applied false: no runtime succeeds, an unreloaded VPN runtime succeeds for
  // "direct" and fails for "protected".
  if ((rt && require_applied) || (vpn_runtime && lan == LocalNetwork::kProtected)) {
    return Fail(errors::Errorf("%w: active VPN runtime did not apply protected local network",
                               ErrSafetyInvariant));
  }
  svc.daemon().Log("INFO", Sprintf("%s transport=%s", log_text, previous.Transport.str()));
  return saved->Mode;
}

// Writes back only the local-network value, as it was in effect before, and leaves the rest of the
// stored state as it now stands.
Status modePolicy::restoreLocalNetworkPreferenceAfterFailure(bool reconcile_guard,
                                                             const state::ModeState& previous) {
  ConnectHost& svc = conn_.service();
  const std::string lan = previous.EffectiveLocalNetwork().str();
  Result<state::PersistentState> saved =
      svc.updateState([&](state::PersistentState& st) -> Status {
        st.Mode.SetLocalNetwork(lan);
        return {};
      });
  if (!saved) {
    return Fail(
        errors::Errorf("restore local_network after failed runtime update: %w", saved.error()));
  }
  svc.setState(std::move(*saved));
  if (!reconcile_guard) return {};
  // The reconcile is passed no mode, so the restored state has to be published by setState first.
  return reconcileModeKillSwitchLocked(svc, true);
}

}  // namespace velto::control
