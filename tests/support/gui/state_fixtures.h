// Builders of the records the GUI's application state holds: runtimes, users, node lists and
// catalog tabs whose groups nest to any depth; and application states filled from the golden
// daemon replies of tests/fixtures/control through the transport's decoders (connected with exit
// addresses, connecting, disconnecting, signed out, service stopped, state 9, incompatible, a
// required and an optional update). Header-only.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "gui/appstate/app_state.h"
#include "gui/control/account.h"
#include "gui/control/update_requests.h"
#include "support/test_support.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"

namespace velto::testing::gui {

// A valid runtime of the given sign-in word; connected (tunnel "connected") when since is set.
inline ::velto::gui::RuntimeInfo runtimeOf(const QString& authState,
                                           const QString& connectedSince = {}) {
  ::velto::gui::RuntimeInfo r;
  r.valid = true;
  r.daemonState = "running";
  r.authState = authState;
  if (!connectedSince.isEmpty()) {
    r.tunnelState = "connected";
    r.connectedSince = connectedSince;
  }
  return r;
}

inline ::velto::gui::UserInfo userOf(const QString& number, const QString& email) {
  ::velto::gui::UserInfo u;
  u.valid = true;
  u.user_number = number;
  u.email = email;
  return u;
}

inline ::velto::gui::NodeInfo nodeOf(const QString& id) {
  ::velto::gui::NodeInfo n;
  n.valid = true;
  n.id = id;
  n.name = "node " + id;
  return n;
}

inline ::velto::gui::NodesInfo nodesOf(const QStringList& ids, const QString& lastUpdated) {
  ::velto::gui::NodesInfo nodes;
  nodes.valid = true;
  nodes.stale = false;
  nodes.last_updated = lastUpdated;
  for (const QString& id : ids) nodes.nodes.append(nodeOf(id));
  return nodes;
}

// A chain of groups depth levels deep whose innermost group holds ids.
inline ::velto::gui::NodeGroupInfo nestedGroup(const QString& name, int depth,
                                               const QStringList& ids) {
  ::velto::gui::NodeGroupInfo group;
  group.id = name + QString::number(depth);
  group.name = name;
  group.level = depth;
  if (depth <= 1) {
    group.node_ids = ids;
  } else {
    group.subgroups.append(nestedGroup(name, depth - 1, ids));
  }
  return group;
}

inline ::velto::gui::CatalogTabInfo tabOf(const QString& type, const QStringList& ids,
                                          const QList<::velto::gui::NodeGroupInfo>& groups = {}) {
  ::velto::gui::CatalogTabInfo tab;
  tab.group_type = type;
  tab.node_ids = ids;
  tab.groups = groups;
  return tab;
}

inline ::velto::gui::NodeGroupsInfo groupsOf(const QList<::velto::gui::CatalogTabInfo>& tabs,
                                             const QString& lastUpdated, qint64 revision) {
  ::velto::gui::NodeGroupsInfo groups;
  groups.valid = true;
  groups.stale = false;
  groups.tabs = tabs;
  groups.last_updated = lastUpdated;
  groups.favorite_revision = revision;
  return groups;
}

inline QByteArray goldenReply(const char* name) {
  return QByteArray::fromStdString(
      ::velto::testing::ReadFile(::velto::testing::SourceDir() / "tests/fixtures/control" / name));
}

inline ::velto::gui::RuntimeInfo goldenRuntime(const char* name = "status_full.json") {
  QString error;
  return ::velto::gui::ControlClient::parseRuntimeInfo(goldenReply(name), &error);
}

inline ::velto::gui::UpdateInfo goldenUpdate(bool required = false) {
  QString error;
  ::velto::gui::UpdateInfo update =
      ::velto::gui::ControlClient::parseUpdateInfo(goldenReply("update_status.json"), &error);
  update.forceUpgrade = required;
  return update;
}

inline ::velto::gui::GUIUpdateDownloadInfo goldenDownload(const QString& state) {
  QString error;
  const QByteArray name = "gui_download_" + state.toLatin1() + ".json";
  return ::velto::gui::ControlClient::parseGUIUpdateDownloadInfo(goldenReply(name.constData()),
                                                                 &error);
}

// The golden connected runtime with its connection taken away: signed in, not connected.
inline ::velto::gui::RuntimeInfo notConnected(::velto::gui::RuntimeInfo r) {
  r.tunnelState = "disconnected";
  r.daemonState = "running";
  r.connectedSource.clear();
  r.connectedTarget.clear();
  r.connectedNodeLabel.clear();
  r.connectedNodeId.clear();
  r.connectedMatch.clear();
  r.connectedSince.clear();
  r.connectedNode = {};
  r.connectedProfile = {};
  r.tunnelReason.clear();
  r.lastError.clear();
  return r;
}

// The application states the window is shown in. Busy flags (connecting, disconnecting) are the
// window controller's, not AppState's: the caller sets them on the window.
enum class StateFixture {
  Connected,       // golden status_full: connected, exit addresses, catalog and traffic
  Connecting,      // signed in, not connected (set connection busy)
  Disconnecting,   // connected (set connection busy and disconnecting)
  SignedOut,       // golden status_minimal
  ServiceStopped,  // no runtime, recovery state 1
  ServiceError,    // no runtime, recovery state 9
  Incompatible,    // no runtime, recovery state 6
};

inline void fillState(::velto::gui::AppState& state, StateFixture which) {
  using namespace ::velto::gui;
  QString error;
  state.setNodes(ControlClient::parseNodesInfo(goldenReply("nodes.json"), &error));
  state.setNodeGroups(ControlClient::parseNodeGroupsInfo(
      QJsonDocument::fromJson(goldenReply("node_groups.json")).object()));
  DaemonServiceRecovery recovery;
  switch (which) {
    case StateFixture::Connected:
    case StateFixture::Disconnecting:
      state.setRuntime(goldenRuntime());
      state.setKillSwitch(ControlClient::parseKillSwitch(goldenReply("kill_switch.json"), &error));
      state.setTraffic(ControlClient::parseTrafficInfo(goldenReply("traffic.json"), &error));
      break;
    case StateFixture::Connecting:
      state.setRuntime(notConnected(goldenRuntime()));
      break;
    case StateFixture::SignedOut:
      state.setRuntime(goldenRuntime("status_minimal.json"));
      break;
    case StateFixture::ServiceStopped:
      recovery.state = DaemonServiceRecovery::Stopped;
      recovery.message = "The Velto service is stopped.";
      state.setDaemonServiceRecovery(recovery);
      break;
    case StateFixture::ServiceError:
      recovery.state = DaemonServiceRecovery::Unknown;
      recovery.message = "Could not query the Velto service (error 5).";
      state.setDaemonServiceRecovery(recovery);
      break;
    case StateFixture::Incompatible:
      recovery.state = DaemonServiceRecovery::IncompatibleControl;
      state.setDaemonServiceRecovery(recovery);
      break;
  }
}

}  // namespace velto::testing::gui
