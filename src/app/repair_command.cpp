// The "repair" command: the system state the program owns for the current runtime, repaired in
// one go (the user's system proxy, the kill-switch guard, the control-plane helper and the VPN's
// network state) and folded into one result word. It needs the daemon; there is no local path.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/sentinels.h"

namespace velto::app {

Status App::runRepair(const Context& ctx, const std::vector<std::string>& words) {
  // Help exits 0 here as everywhere else.
  if (hasHelpWord(words)) return runHelp({"repair"}, invocationInteractive_);
  mixedWords split = splitMixedWords(words);
  bool json = false, force = false;
  FlagSet fs;
  fs.Bool("json", &json);
  fs.Bool("force", &force);
  if (Status st = fs.Parse(split.options); !st) return Fail(usageError("repair: %v", st.error()));
  split.positional.insert(split.positional.end(), fs.Args().begin(), fs.Args().end());
  if (!split.positional.empty()) {
    return Fail(usageError("repair does not accept positional arguments"));
  }
  Result<repairResult> r = deps_.seams->repair(*this, ctx, force);
  if (!r) return Fail(mapError(r.error()));
  BlockWriter out(stdout_);
  if (json) {
    if (Status st = writeJSON(out, *r); !st) return st;
    return out.Flush();
  }
  writeRepairText(out, r->Result, r->Proxy ? &*r->Proxy : nullptr, r->VPN ? &*r->VPN : nullptr,
                  r->KillSwitch ? &*r->KillSwitch : nullptr,
                  r->ControlPlaneHelper ? &*r->ControlPlaneHelper : nullptr);
  return {};
}

Result<repairResult> App::repair(const Context& ctx, bool force) {
  // In this order; the first error ends the repair and what came before is dropped.
  Result<state::ProxyRepairResult> proxy = repairProxy(ctx, force);
  if (!proxy) return Fail(proxy.error());
  auto kill_switch = repairKillSwitch(ctx);
  if (!kill_switch) return Fail(kill_switch.error());
  auto helper = repairControlPlaneHelper(ctx);
  if (!helper) return Fail(helper.error());
  Result<state::VPNRepairResult> vpn = repairVPN(ctx);
  if (!vpn) return Fail(vpn.error());

  repairResult out;
  out.Result = repairOverallResult({*proxy}, {*vpn});
  out.Result =
      repairOverallResultWithKillSwitch(out.Result, *kill_switch ? &**kill_switch : nullptr);
  out.Result = repairOverallResultWithControlPlaneHelper(out.Result, *helper ? &**helper : nullptr);
  out.Proxy = std::move(*proxy);
  out.VPN = std::move(*vpn);
  out.KillSwitch = std::move(*kill_switch);
  out.ControlPlaneHelper = std::move(*helper);
  return out;
}

namespace {

// A platform without the area's route has nothing there to repair: absent, no error.
template <typename T>
Result<std::optional<T>> absentWhenNotImplemented(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (errors::Is(r.error(), ErrControlRouteNotImplemented)) return std::optional<T>();
  return Fail(r.error());
}

}  // namespace

Result<std::optional<state::KillSwitchStatus>> App::repairKillSwitch(const Context& ctx) {
  return absentWhenNotImplemented(callDaemon(
      *this, [&](control::client::Client& c) { return c.killSwitch().RepairKillSwitch(ctx); }));
}

Result<std::optional<state::ControlPlaneHelperRepairResult>> App::repairControlPlaneHelper(
    const Context& ctx) {
  return absentWhenNotImplemented(callDaemon(*this, [&](control::client::Client& c) {
    return c.diagnostics().RepairControlPlaneHelper(ctx);
  }));
}

Result<state::VPNRepairResult> App::repairVPN(const Context& ctx) {
  return callDaemon(*this,
                    [&](control::client::Client& c) { return c.diagnostics().RepairVPN(ctx); });
}

}  // namespace velto::app
