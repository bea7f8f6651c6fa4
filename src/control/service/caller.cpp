#include "control/service/caller.h"

#include <any>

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
    if (const controlCaller* c = std::any_cast<controlCaller>(v)) return *c;
  }
  return std::nullopt;
}

std::function<bool(std::string_view owner)> mayEditProfileContent(const controlCaller& caller,
                                                                  bool service_daemon) {
  const bool on_service = caller.IsServicePipe || service_daemon;
  return [caller, on_service](std::string_view owner) {
    if (caller.Err) return false;
    if (caller.IsSystem || caller.IsAdmin) return true;
    if (!owner.empty() && owner == caller.SID) return true;
    return owner.empty() && !on_service;
  };
}

void systemProxyAgents::Put(const std::string& sid, state::SystemProxyAgentStatus report) {
  std::lock_guard lk(mu_);
  reports_[sid] = std::move(report);
}

std::map<std::string, state::SystemProxyAgentStatus> systemProxyAgents::StatusesForCaller(
    const controlCaller& caller) {
  std::lock_guard lk(mu_);
  if (reports_.empty()) return {};
  const bool sees_all =
      !caller.IsServicePipe || ((caller.IsAdmin || caller.IsSystem) && !caller.Err);
  if (sees_all) return reports_;
  std::map<std::string, state::SystemProxyAgentStatus> out;
  std::string sid = unicode::TrimSpace(caller.SID);
  if (auto it = reports_.find(sid); !sid.empty() && it != reports_.end()) out.insert(*it);
  return out;
}

std::optional<state::SystemProxyAgentStatus> systemProxyAgents::StatusForCaller(
    const controlCaller& caller) {
  std::map<std::string, state::SystemProxyAgentStatus> visible = StatusesForCaller(caller);
  std::string sid = unicode::TrimSpace(caller.SID);
  if (!sid.empty()) {
    if (auto it = visible.find(sid); it != visible.end()) return it->second;
  }
  if (visible.size() == 1) return visible.begin()->second;
  return std::nullopt;
}

}  // namespace velto::control
