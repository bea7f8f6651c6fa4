// The read-only views: the node catalog, its groups, one group, the profiles, and the doctor.
#include "base/format.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

state::NodesResponse Service::Parts::nodesResponse(const std::optional<state::Node>& connected,
                                                   const state::PersistentState& st) {
  state::NodesResponse out;
  out.Nodes = st.Catalog.Nodes;
  out.LastUpdated = st.Catalog.LastUpdated;
  out.Stale = st.Catalog.Stale;
  out.PingRunning = node_ping_running_ && node_ping_running_();
  if (!st.SelectedNodeID.empty()) {
    for (const state::Node& n : st.Catalog.Nodes) {
      if (n.ID == st.SelectedNodeID || n.Name == st.SelectedNodeID) {
        out.Selected = n;
        break;
      }
    }
  }
  out.Connected = connected;
  return out;
}

state::NodesResponse Service::Nodes() {
  syncStateFromStoreBestEffort();
  std::shared_ptr<const publishedState> st;
  std::optional<state::Node> connected;
  {
    std::shared_lock lk(parts_->mu_);
    st = parts_->state_;
    connected = parts_->connectedNodeLocked();
  }
  return parts_->nodesResponse(connected, st->st());
}

state::CatalogGroupsResponse Service::NodeGroups() {
  syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = stateSnapshot();
  return state::CatalogGroupsResponse{
      .Tabs = state::normalizeCatalogTabsForDisplay(st->Catalog.Tabs, st->Catalog.Nodes),
      .LastUpdated = st->Catalog.LastUpdated,
      .Stale = st->Catalog.Stale,
      .FavoriteRevision = st->Catalog.FavoriteRevision};
}

Result<state::CatalogGroupMatch> Service::ShowNodeGroup(std::string_view group) {
  syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = stateSnapshot();
  std::vector<state::CatalogGroupMatch> found = st->FindCatalogGroups(group);
  if (found.empty()) {
    return std::unexpected(errors::Errorf("group %q not found in cached catalog", group));
  }
  if (found.size() > 1) {
    return std::unexpected(errors::Errorf("group %q is ambiguous in cached catalog", group));
  }
  return std::move(found.front());
}

state::DoctorReport Service::DoctorForCaller(const controlCaller& caller) {
  syncStateFromStoreBestEffort();
  auto [status, second] = statusAndMonitorErrorForCaller(true, caller);
  state::DoctorReport report = parts_->seams_.buildDoctorReport(parts_->paths_, status);
  bool appended = false;
  if (errors::Is(second, ErrRuntimeChangedDuringLiveStatus)) {
    report.Checks.push_back(
        {"live_verification", "warn",
         "runtime or firewall policy changed; run doctor again to verify live checks"});
    appended = true;
  } else if (second) {
    report.Checks.push_back(
        {"network_monitor", "warn", "degraded: " + networkMonitorFailureReason(second)});
    appended = true;
  }
  if (appended && report.Overall == "ok") report.Overall = "warn";
  return report;
}

}  // namespace velto::control
