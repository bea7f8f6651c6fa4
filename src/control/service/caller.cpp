/*
 * Carries a control caller's identity through the request context, turns it into access decisions,
 * and filters the stored system-proxy reports by it. A caller whose Err is set gets no uid and no
 * profile access here. Reports are stored as they came in and copied out under `mu_`; staleness is
 * worked out on the copies at read time.
 */
#include "control/service/caller.h"

#include <any>
#include <charconv>

#include "base/unicode.h"

namespace velto::control {

namespace {
const ContextKey kCallerKey{"control caller"};
}  // namespace

Context contextWithControlCaller(const Context& ctx, controlCaller caller) {
  return Context::WithValue(ctx, kCallerKey, std::move(caller));
}

std::optional<controlCaller> controlCallerFromContext(const Context& ctx) {
  if (const std::any* v = ctx.Value(kCallerKey)) {
    // The pointer form of any_cast gives null for another type instead of throwing, so such a
    // value reads as no caller.
    if (const controlCaller* c = std::any_cast<controlCaller>(v)) return *c;
  }
  return std::nullopt;
}

std::optional<uint32_t> controlCallerUID(const controlCaller& caller) {
  if (caller.Err) return std::nullopt;
  uint32_t uid = 0;
  const std::string& text = caller.UID;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be one decimal number that fits 32 bits: "1000" gives 1000, while "1000x",
  // "-1" and "4294967296" give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

std::function<bool(std::string_view owner)> mayEditProfileContent(const controlCaller& caller,
                                                                  bool service_daemon) {
  const bool on_service = caller.IsServicePipe || service_daemon;
  // The test holds its own copy of caller, so it may outlive the reference it was made from.
  return [caller, on_service](std::string_view owner) {
    if (caller.Err) return false;
    if (caller.IsSystem || caller.IsAdmin) return true;
    // Without the empty check, a caller with an empty SID would match an ownerless profile even on
    // the service.
    if (!owner.empty() && owner == caller.SID) return true;
    return owner.empty() && !on_service;
  };
}

void systemProxyAgents::Put(const std::string& sid, state::SystemProxyAgentStatus report) {
  std::lock_guard lk(mu_);
  reports_[sid] = std::move(report);
}

state::SystemProxyAgentStatus normalizeSystemProxyAgentStatus(Time now,
                                                              state::SystemProxyAgentStatus s) {
  // An age of exactly 120 s keeps the state and 121 s turns it stale; a report without a heartbeat
  // time keeps its state.
  if (!s.LastHeartbeatAt.IsZero() && now.Sub(s.LastHeartbeatAt) > std::chrono::seconds(120)) {
    s.State = "stale";
  }
  return s;
}

std::map<std::string, state::SystemProxyAgentStatus> systemProxyAgents::StatusesForCaller(
    const controlCaller& caller, Time now) {
  std::lock_guard lk(mu_);
  std::map<std::string, state::SystemProxyAgentStatus> out;
  if (reports_.empty()) return out;
  const bool sees_all =
      !caller.IsServicePipe || ((caller.IsAdmin || caller.IsSystem) && !caller.Err);
  const std::string own = unicode::TrimSpace(caller.SID);
  for (const auto& [sid, report] : reports_) {
    if (sees_all || (!own.empty() && sid == own)) {
      out.emplace(sid, normalizeSystemProxyAgentStatus(now, report));
    }
  }
  return out;
}

std::vector<std::string> systemProxyAgents::SIDs() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [sid, report] : reports_) {
    std::string s = unicode::TrimSpace(sid);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// `mu_` is not taken here, since StatusesForCaller locks it and it is not recursive. With only
// "1000" reported, a per-user caller "1002" gets that report; with "1001" there too, it gets none.
std::optional<state::SystemProxyAgentStatus> systemProxyAgents::StatusForCaller(
    const controlCaller& caller, Time now) {
  std::map<std::string, state::SystemProxyAgentStatus> visible = StatusesForCaller(caller, now);
  std::string sid = unicode::TrimSpace(caller.SID);
  if (!sid.empty()) {
    if (auto it = visible.find(sid); it != visible.end()) return it->second;
  }
  if (visible.size() == 1) return visible.begin()->second;
  return std::nullopt;
}

}  // namespace velto::control
