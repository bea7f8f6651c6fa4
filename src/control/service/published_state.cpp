/*
 * Answers lookups and status queries from one fixed state snapshot, building each derived piece on
 * first use and keeping it. Node searches go through FindNode, whose index both the target display
 * and the status base rely on. StatusBase runs under its own once flag and reaches FindNode's flag
 * from inside; the two must stay separate, since entering one flag again from its own initializer
 * deadlocks. The runtime target's text sits behind a mutex instead, because its key can change
 * between calls.
 */
#include "control/service/published_state.h"

#include "base/unicode.h"
#include "control/runtime/killswitch_views.h"
#include "control/service/service.h"
#include "control/service/status_fields.h"
#include "sensitive/sensitive.h"
#include "state/lookup.h"

namespace velto::control {

// Keeps the result a front-to-back scan would give: both maps hold first positions and the smaller
// one wins. If a key is the name of node 1 and the ID of node 4, node 1 is returned. The value
// nodes.size() stands for no match.
const state::Node* publishedState::FindNode(std::string_view key) const {
  const std::vector<state::Node>& nodes = st_.Catalog.Nodes;
  std::call_once(once_, [&] {
    by_id_.reserve(nodes.size());
    by_name_.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      by_id_.emplace(nodes[i].ID, i);  // emplace keeps the first of equal keys
      by_name_.emplace(nodes[i].Name, i);
    }
  });
  size_t best = nodes.size();
  if (auto it = by_id_.find(key); it != by_id_.end()) best = it->second;
  if (auto it = by_name_.find(key); it != by_name_.end() && it->second < best) best = it->second;
  return best < nodes.size() ? &nodes[best] : nullptr;
}

std::string publishedState::ConnectTargetDisplay(const state::LastConnectKind& kind,
                                                 std::string_view value) const {
  if (kind != "node") return st_.ConnectTargetDisplay(kind, value);
  std::string v = unicode::TrimSpace(value);
  if (const state::Node* n = FindNode(v)) return state::formatNodeTargetDisplay(*n);
  return v;
}

std::string publishedState::RuntimeTargetDisplay(std::string_view kind,
                                                 std::string_view value) const {
  std::lock_guard lk(runtime_target_mu_);
  if (!runtime_target_ || runtime_target_->first != kind || runtime_target_->second != value) {
    runtime_target_text_ = ConnectTargetDisplay(state::LastConnectKind(kind), value);
    runtime_target_.emplace(std::string(kind), std::string(value));
  }
  return runtime_target_text_;
}

const publishedState::statusBase& publishedState::StatusBase(const statusIdentity& identity) const {
  std::call_once(base_once_, [&] {
    state::DaemonStatus& out = base_.record;
    out.DaemonState = "running";
    out.DaemonVersion = identity.version;
    out.DaemonLifecycle = state::NormalizeDaemonLifecycle(identity.lifecycle.str());
    out.DaemonPID = identity.pid;
    out.StartedAt = identity.startedAt;
    out.AuthState = st_.AuthState;
    if (!st_.SelectedNodeID.empty()) {
      if (const state::Node* n = FindNode(st_.SelectedNodeID)) out.SelectedNode = *n;
      // Looked up even when FindNode found nothing, so a selected ID that left the catalog leaves
      // SelectedNode at its default while the group is still asked for.
      out.SelectedNodeGroup = st_.CatalogGroupForNodeID(st_.SelectedNodeID);
    }
    if (!st_.SelectedProfileID.empty()) {
      if (const state::Profile* p = st_.LookupProfileByID(st_.SelectedProfileID)) {
        out.SelectedProfile = *p;
      }
    }
    state::LastConnectTarget reconnect = st_.EffectiveReconnectTarget();
    out.ReconnectSource = reconnect.Kind.str();
    out.ReconnectTarget = ConnectTargetDisplay(reconnect.Kind, reconnect.Value);
    out.ReconnectMatch = reconnect.Match;
    // Only a profile target gets a record of its own here; other kinds leave ReconnectProfile at
    // its default.
    if (reconnect.Kind == "profile") {
      if (const state::Profile* p = st_.LookupProfileByID(reconnect.Value)) {
        out.ReconnectProfile = *p;
      }
    }
    out.Mode = st_.Mode;
    out.AutoConnect = st_.AutoConnect;
    out.Language = st_.Language;
    out.LanguageSource = st_.LanguageSource;
    out.EffectiveLanguage = st_.EffectiveLanguage();
    out.APIBaseURL = statusAPIBaseURL(st_);
    out.CatalogLastUpdated = st_.Catalog.LastUpdated;
    out.CatalogStale = st_.Catalog.Stale;
    out.ProxyListeners = st_.ProxyListeners;
    out.LastError = sensitive::RedactText(st_.LastError);
    base_.killSwitch = effectiveKillSwitchStateForMode(st_.KillSwitch, st_.Mode);
    base_.localNetwork = st_.Mode.EffectiveLocalNetwork();
  });
  return base_;
}

}  // namespace velto::control
