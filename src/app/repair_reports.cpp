// The repair, proxy repair and proxy listen reports, and the fold of the repair areas' result
// words into one.
#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"

namespace velto::app {

// A lower rank is a worse result. An unknown or empty word ranks 6, behind even "noop", so it can
// never displace another word in the folds below.
int repairResultRank(std::string_view word) {
  if (word == "failed") return 0;
  if (word == "verify_failed") return 1;
  // These words share one rank, so between "repaired" and "triggered" the one seen first is kept.
  if (word == "released" || word == "repaired" || word == "triggered" ||
      word == "forced_released" || word == "forced_repaired") {
    return 2;
  }
  if (word == "externally_managed") return 3;
  if (word == "already_ok") return 4;
  if (word == "noop") return 5;
  return 6;
}

// Folds proxy results first, then each VPN result followed by its DNS part. With proxy
// "already_ok" (4), VPN "repaired" (2) and DNS "failed" (0), the word moves from "noop" through
// the first two to "failed". Empty lists give "noop".
std::string repairOverallResult(const std::vector<state::ProxyRepairResult>& proxy,
                                const std::vector<state::VPNRepairResult>& vpn) {
  std::string overall = "noop";
  // Only a strictly worse word replaces the current one: among equals the first stays.
  auto see = [&overall](const std::string& word) {
    if (repairResultRank(word) < repairResultRank(overall)) overall = word;
  };
  for (const state::ProxyRepairResult& r : proxy) see(r.Result);
  for (const state::VPNRepairResult& r : vpn) {
    see(r.Result);
    if (r.DNS) see(r.DNS->Result);
  }
  return overall;
}

// A kill switch that is on without an active guard turns the result into "verify_failed". The rank
// test keeps an overall "failed" (0) from being softened to it. A null or disabled kill switch
// changes nothing.
std::string repairOverallResultWithKillSwitch(std::string_view overall,
                                              const state::KillSwitchStatus* ks) {
  if (ks != nullptr && ks->Enabled && ks->Guard != "active" && repairResultRank(overall) >= 2) {
    return "verify_failed";
  }
  return std::string(overall);
}

// Here the helper's own word takes over, and only if it is strictly worse: "noop" leaves
// "repaired" standing, while "failed" replaces even a "verify_failed" from the kill-switch step.
std::string repairOverallResultWithControlPlaneHelper(
    std::string_view overall, const state::ControlPlaneHelperRepairResult* helper) {
  if (helper != nullptr && repairResultRank(helper->Result) < repairResultRank(overall)) {
    return helper->Result;
  }
  return std::string(overall);
}

// Result "noop", reason "not set" and hint "retry" give "noop (not set) hint=retry"; an empty
// reason or hint drops its part.
std::string repairAreaSummary(std::string_view result, std::string_view reason,
                              std::string_view hint) {
  std::string out = text::orNone(result);
  if (!reason.empty()) out.append(" (").append(reason).append(")");
  if (!hint.empty()) out.append(" hint=").append(hint);
  return out;
}

// Both counters are printed even when they are zero.
std::string dnsRepairAreaText(std::string_view result, int64_t transports_reset,
                              int64_t inflight_interrupted) {
  return Sprintf("%s (transports_reset=%d inflight_interrupted=%d)", text::orNone(result),
                 transports_reset, inflight_interrupted);
}

// Only the on/off word is certain to appear. Empty fields are left out, and allow_lan is mentioned
// only when it is on.
std::string killSwitchRepairAreaText(const state::KillSwitchStatus& ks) {
  std::vector<std::string> words{ks.Enabled ? "on" : "off"};
  if (!ks.Guard.empty()) words.push_back("guard=" + ks.Guard.str());
  if (!ks.Platform.empty()) words.push_back("platform=" + ks.Platform);
  if (ks.AllowLAN) words.push_back("allow_lan=on");
  if (!ks.LastError.empty()) words.push_back("last_error=" + ks.LastError);
  return text::joinWords(words);
}

// A null area gets no row, which is how an area absent on this platform shows. The DNS row depends
// on the VPN one, since its data hangs off the VPN result.
void writeRepairText(Writer& w, std::string_view overall, const state::ProxyRepairResult* proxy,
                     const state::VPNRepairResult* vpn, const state::KillSwitchStatus* kill_switch,
                     const state::ControlPlaneHelperRepairResult* helper) {
  kvWriter kv;
  kv.add("result:", text::orNone(overall));
  if (proxy != nullptr) {
    kv.add("proxy:", repairAreaSummary(proxy->Result, proxy->Reason, proxy->Hint));
  }
  if (vpn != nullptr) {
    kv.add("vpn:", repairAreaSummary(vpn->Result, vpn->Reason, vpn->Hint));
    if (vpn->DNS) {
      kv.add("dns:", dnsRepairAreaText(vpn->DNS->Result, vpn->DNS->TransportsReset,
                                       vpn->DNS->InflightInterrupted));
    }
  }
  if (kill_switch != nullptr) kv.add("kill_switch:", killSwitchRepairAreaText(*kill_switch));
  if (helper != nullptr) {
    // LastError is passed in the hint position, so a helper error prints after "hint=".
    kv.add("control_plane_helper:",
           repairAreaSummary(helper->Result, helper->Reason, helper->LastError));
  }
  kv.flush(w);
}

void writeProxyRepairText(Writer& w, const state::ProxyRepairResult& r) {
  kvWriter kv;
  kv.add("result:", text::orNone(r.Result));
  if (!r.Desired.empty()) kv.add("desired:", r.Desired);
  if (!r.Reason.empty()) kv.add("reason:", text::orNone(r.Reason));
  // For "noop" the actual proxy is left out even when it is known.
  if (!r.Actual.empty() && r.Result != "noop") kv.add("actual:", r.Actual);
  if (!r.Hint.empty()) kv.add("hint:", r.Hint);
  kv.flush(w);
}

// Takes the first listener of each scheme; later duplicates and other schemes are ignored, and a
// scheme that is missing leaves its field as constructed.
proxyListenOutput newProxyListenOutput(const std::vector<state::Listener>& listeners,
                                       bool applies_on_reconnect) {
  proxyListenOutput out;
  out.AppliesOnReconnect = applies_on_reconnect;
  bool socks = false, http = false;
  for (const state::Listener& l : listeners) {
    if (!socks && l.Scheme == "socks5") {
      out.SOCKS5 = "socks5://" + l.Address;
      socks = true;
    } else if (!http && l.Scheme == "http") {
      out.HTTP = "http://" + l.Address;
      http = true;
    }
  }
  return out;
}

// Unlike newProxyListenOutput, this prints every listener in the order given, duplicates and other
// schemes included.
void writeProxyListenText(Writer& w, const std::vector<state::Listener>& listeners,
                          bool applies_on_reconnect) {
  for (const state::Listener& l : listeners) writeLine(w, l.Scheme + "://" + l.Address);
  if (applies_on_reconnect) writeLine(w, "saved; reconnect to apply");
}

}  // namespace velto::app
