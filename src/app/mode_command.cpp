// The "mode" command: shows the connection mode or sends a complete mode request; when no daemon
// answers, makes the same change in the state file, remembering each transport's last policy and
// split profile and keeping the PAC file in step for the proxy transport.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/mode_policy.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

// What a change stores, beside the request the daemon gets.
struct modeChange {
  control::api::modeRequest Request;
  // From the LAN words of a split form: "direct", "protected" or none.
  std::string LocalNetwork;
};

// The profile for the state: the request's, else for a bare "split" the remembered one or the
// transport's default; never with a LAN routing, which the mode's local network stands for.
template <typename Profile>
Profile chosenProfile(const Profile& requested, const state::ModePolicy& policy,
                      const Profile& last, Profile (*fallback)()) {
  Profile p = requested;
  p.LANRouting = state::SplitRoute();
  if (policy == "split" && p.IsZero()) {
    p = last.Normalized();
    p.LANRouting = state::SplitRoute();
    if (p.IsZero()) p = fallback();
  }
  return p;
}

void applyLocalModeChange(state::ModeState& m, const modeChange& c) {
  const control::api::modeRequest& r = c.Request;
  const state::ModePolicy policy(r.Policy);
  m.Transport = r.Transport;
  if (r.Transport == "auto" || r.Transport == "wireguard") {
    m.Policy = "global";
    m.Region.clear();
    m.SplitProfile = {};
    m.ProxySplitProfile = {};
  } else if (r.Transport == "veltovpn") {
    const state::SplitProfileState p = chosenProfile(
        r.SplitProfile, policy, m.LastVeltoVPNSplitProfile, state::DefaultVeltoVPNSplitProfile);
    m.Policy = policy;
    m.Region = r.Region;
    m.SplitProfile = p;
    m.ProxySplitProfile = {};
    m.LastVeltoVPNPolicy = policy;
    if (policy == "split" && !p.IsZero()) m.LastVeltoVPNSplitProfile = p;
  } else {
    const state::ProxySplitProfileState p = chosenProfile(
        r.ProxySplitProfile, policy, m.LastProxySplitProfile, state::DefaultProxySplitProfile);
    m.Policy = policy;
    m.Region = r.Region;
    m.SplitProfile = {};
    m.ProxySplitProfile = p;
    m.LastProxyPolicy = state::LastProxyPolicyForInput(policy, r.ProxySplitProfile);
    if (m.LastProxyPolicy == "split" && !p.IsZero()) m.LastProxySplitProfile = p;
    m.PACVersion = state::NextPACVersion(m.PACVersion);
  }
  if (!c.LocalNetwork.empty()) m.SetLocalNetwork(c.LocalNetwork);
  if (m.LocalProxy.empty()) m.LocalProxy = "on";
}

}  // namespace

Result<state::ModeState> App::applyMode(const std::vector<std::string>& words) {
  if (words.empty()) return shownMode();
  auto transport = resolveCommandToken("mode transport", words[0], modeTransportSpecs);
  if (!transport) return Fail(usageError("%v", transport.error()));
  modeChange change;
  control::api::modeRequest& req = change.Request;
  if (*transport == "auto" || *transport == "wireguard") {
    if (words.size() > 1) {
      return Fail(usageError("mode %s does not accept proxy policy arguments", words[0]));
    }
    req.Transport = *transport;
  } else if (transport->empty()) {
    return Fail(usageError("unsupported mode transport %q", words[0]));
  } else {
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    Result<modePolicyArgs> parsed = parseModePolicyArgs(*transport, rest);
    if (!parsed) return Fail(parsed.error());
    req.Transport = *transport;
    req.Policy = parsed->Policy.str();
    req.Region = parsed->Region;
    req.SplitProfile = parsed->SplitProfile;
    req.ProxySplitProfile = parsed->ProxySplitProfile;
    const bool proxy = *transport == "proxy";
    const bool has_profile = proxy ? !req.ProxySplitProfile.IsZero() : !req.SplitProfile.IsZero();
    if (has_profile) {
      req.Policy = "split";
      req.Region.clear();
      // The LAN routing stays in the daemon's request, which derives the local network from it.
      const state::SplitRoute lan =
          proxy ? req.ProxySplitProfile.LANRouting : req.SplitProfile.LANRouting;
      if (lan == "proxy") change.LocalNetwork = "protected";
      if (lan == "direct") change.LocalNetwork = "direct";
    }
  }
  // No time limit and not the command's token: a mode switch may take its time.
  Result<state::ModeState> reply = callDaemon(*this, [&](control::client::Client& c) {
    return c.modes().SetMode(Context::Background(), req);
  });
  if (reply || !shouldFallbackLocally(reply.error())) return reply;
  auto mutate = [&](state::PersistentState& st) -> Status {
    applyLocalModeChange(st.Mode, change);
    return {};
  };
  Result<state::PersistentState> saved = req.Transport == "proxy"
                                             ? updateStateWithPAC(mutate)
                                             : store_->UpdateWithHooks(mutate, {}, {});
  if (!saved) return Fail(saved.error());
  return saved->Mode;
}

Status App::runMode(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"mode"}, invocationInteractive_);
  mixedWords split = splitMixedWords(words);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(split.options); !st) return Fail(usageError("mode: %v", st.error()));
  split.positional.insert(split.positional.end(), fs.Args().begin(), fs.Args().end());
  Result<state::ModeState> mode = applyMode(split.positional);
  if (!mode) return Fail(mapError(mode.error()));
  const bool changed = !split.positional.empty();
  if (changed) systemProxyRepair(ctx);
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeModeJSON(w, *mode); !st) return st;
    return w.Flush();
  }
  if (changed) {
    if (auto status = currentStatus(ctx); status) {
      writeModeResultText(w, *status);
    } else {
      writeModeResultFromModeText(w, *mode);
    }
  } else if (mode->Transport == "auto") {
    if (auto status = tryDaemonStatus(ctx); status) {
      writeModeText(w, &*status, *mode);
    } else {
      writeModeText(w, nullptr, *mode);
    }
  } else {
    writeModeText(w, nullptr, *mode);
  }
  (void)w.Flush();
  return {};
}

}  // namespace velto::app
