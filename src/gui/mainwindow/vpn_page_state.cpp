// How the VPN page shows the state it is given: status title, dot, detail line and flag, the
// primary button's text, role and state, the service error line, the location card (also while
// a connection is being made), the exit addresses and the mode, kill-switch and local-network
// cards.
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/node_in_use.h"
#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/mainwindow/vpn_summary_card.h"
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/signal_bars.h"
#include "gui/widgets/traffic_widget.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// Unpolish, then polish, so the style sheet sees a changed dynamic property.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

QString trFrom(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

ProfileInfo currentConnectionProfile(const RuntimeInfo& runtime) {
  if (isRuntimeConnected(runtime)) return runtime.connectedProfile;
  if (isProfileConnection(runtime)) {
    return runtime.reconnectProfile.id.isEmpty() ? runtime.selectedProfile
                                                 : runtime.reconnectProfile;
  }
  return {};
}

NodeInfo emptyNode() { return NodeInfo{}; }

NodeDisplayEntry locationEntryFromRuntime(const RuntimeInfo& runtime, const NodesInfo& nodes,
                                          const NodeGroupsInfo& groups) {
  const ProfileInfo profile = currentConnectionProfile(runtime);
  if (!runtime.valid || profile.id.isEmpty()) {
    NodeDisplayEntry entry = currentNodeDisplayEntry(runtime, nodes, groups);
    if (!isRuntimeConnected(runtime) && !runtime.reconnectTargetCleared) {
      const QString sel = smartSelectorLabel(runtime.reconnectMatch, groups);
      if (!sel.isEmpty() || entry.text == noneLabel()) {
        entry = NodeDisplayEntry{sel.isEmpty() ? autoNodeLabel() : sel, {}, emptyNode(), true};
      }
    }
    return entry;
  }
  return NodeDisplayEntry{profile.name, {}, emptyNode(), false};
}

QString statusDetailText(const RuntimeInfo& runtime, const NodesInfo& nodes,
                         const QString& reconnectLabel, const QDateTime& now) {
  if (!runtime.valid) {
    const QString error = runtime.lastError.trimmed();
    return error.isEmpty() ? trFrom("VpnPage", "Unavailable") : error;
  }
  const ProfileInfo profile = currentConnectionProfile(runtime);
  const QString label = !profile.id.isEmpty() ? profile.name : currentNodeLabel(runtime, nodes);
  const QString base = label == noneLabel() ? autoNodeLabel() : label;
  if (isRuntimeConnected(runtime)) {
    const QDateTime since = connectedSince(runtime);
    if (!since.isValid()) return base;
    QString uptime = formatUptime(since.secsTo(now));
    if (QApplication::layoutDirection() == Qt::RightToLeft) uptime = isolatedText(uptime);
    return QStringLiteral("%1 · %2").arg(base, uptime);
  }
  const QString reason = runtime.tunnelReason.trimmed();
  if (!reason.isEmpty()) return reason;
  if (!reconnectLabel.isEmpty()) return reconnectLabel;
  return base;
}

}  // namespace

bool isAutoConnectInProgress(const RuntimeInfo& runtime) {
  if (isRuntimeConnected(runtime)) return false;
  const QString& s = runtime.autoConnectState;
  return s == "queued" || s == "connecting" || s == "retrying";
}

// What the status line and the primary button say, and the button's role.
struct VpnPage::PrimaryStatus {
  QString title;
  QString button;
  bool enabled = true;
  QString dot = "disconnected";
  QString role = "connect";
};

void VpnPage::updateFromState(const RuntimeInfo& runtime, const NodesInfo& nodes,
                              const NodeGroupsInfo& groups, const KillSwitchInfo& killSwitch,
                              bool busy, bool disconnecting, bool canceling,
                              const DaemonServiceRecovery& recovery) {
  runtime_ = runtime;
  trafficWidget_->setConnected(runtime.valid && isRuntimeConnected(runtime));
  const bool unchanged = catalogSearchInputsEqual(nodes_, nodeGroups_, nodes, groups);
  nodes_ = nodes;
  nodeGroups_ = groups;
  if (!unchanged) rebuildSearchIndex();
  killSwitch_ = killSwitch;
  busy_ = busy;
  disconnecting_ = disconnecting;
  canceling_ = canceling;

  const int state = runtime.valid ? DaemonServiceRecovery::None : recovery.state;
  const bool transitional = !runtime.valid && (state == 2 || state == 4 || state == 7);
  serviceActionAvailable_ = !runtime.valid && !recovery.inProgress &&
                            (state == 1 || state == 3 || state == 9 || state == 10);
  const bool messageShown = !runtime.valid && !recovery.message.isEmpty();
  const bool connected = isRuntimeConnected(runtime);
  const bool pendingFromRuntime =
      runtime.valid && (busy || (!connected && isAutoConnectInProgress(runtime)));
  const bool pending = pendingFromRuntime || transitional;

  serviceError_->setText(messageShown ? recovery.message : QString());
  serviceError_->setVisible(messageShown);

  PrimaryStatus s =
      primaryStatusFor(runtime, connected, state, messageShown, transitional, recovery);
  if (pendingFromRuntime) pendingPrimaryStatus(s, disconnecting, canceling, connected);
  statusTitle_->setText(s.title);
  primaryButton_->setText(s.button);
  primaryButton_->setEnabled(s.enabled);
  statusDot_->setProperty("veltoStatusState", s.dot);
  repolish(statusDot_);
  primaryButton_->setProperty("veltoPrimaryRole", s.role);
  primaryButton_->setProperty("veltoPrimaryState", pending ? "pending" : "idle");
  repolish(primaryButton_);
  progressOverlay_->setRunning(pending);

  if (pendingFromRuntime && !disconnecting) {
    exitIPColumn_->hide();
    showPendingLocation();
  } else {
    refreshStatusDetail();
    applyLocationCard(locationEntryFromRuntime(runtime_, nodes_, nodeGroups_));
  }

  refreshSummaryCards(runtime, killSwitch);
}

VpnPage::PrimaryStatus VpnPage::primaryStatusFor(const RuntimeInfo& runtime, bool connected,
                                                 int state, bool messageShown, bool transitional,
                                                 const DaemonServiceRecovery& recovery) const {
  PrimaryStatus s;
  if (runtime.valid && connected) {
    s.title = tr("Connected");
    s.button = tr("Disconnect");
    s.dot = "connected";
    s.role = "disconnect";
  } else if (runtime.valid && runtime.reconnectTargetCleared) {
    s.title = tr("Not connected");
    s.button = tr("Connect");
    s.enabled = false;
  } else if (runtime.valid && (isRuntimeLoggedIn(runtime) || isProfileConnection(runtime))) {
    s.title = tr("Not connected");
    s.button = tr("Connect");
  } else if (runtime.valid) {
    s.title = tr("Not connected");
    s.button = tr("Sign In");
  } else {
    s.enabled = serviceActionAvailable_;
    s.dot = "unavailable";
    if (state == 7) {
      s.title = tr("Stopping Velto service...");
    } else if (state == 8) {
      s.title = tr("Velto service is paused");
    } else if (state == 9) {
      s.title = tr("Could not check Velto service");
    } else if (state == 10) {
      s.title = tr("Velto service access denied");
    } else if (messageShown && recovery.recoveryFailed && !transitional) {
      s.title = tr("Could not recover Velto service");
    } else {
      s.title = tr("Daemon unavailable");
    }
    if (state == 7) {
      s.button = tr("Stopping Velto service...");
    } else if (state == 4) {
      s.button = tr("Restarting Velto service...");
    } else if (state == 2) {
      s.button = tr("Starting Velto service...");
    } else if (!recovery.inProgress && (state == 9 || state == 10)) {
      s.button = trFrom("UpdateDialog", "Retry");
    } else if (state == 8) {
      s.button = tr("Velto service is paused");
    } else if (state == 3) {
      s.button = tr("Restart Velto service");
    } else if (state == 1) {
      s.button = tr("Start Velto service");
    } else {
      s.button = tr("Connect");
    }
  }
  return s;
}

// A connect or disconnect under way: its own words, whatever the runtime said.
void VpnPage::pendingPrimaryStatus(PrimaryStatus& s, bool disconnecting, bool canceling,
                                   bool connected) const {
  if (disconnecting) {
    s.title = s.button = tr("Disconnecting...");
    s.enabled = false;
    s.dot = "connected";
    s.role = "disconnect";
  } else if (canceling) {
    s.title = s.button = trFrom("UpdateDialog", "Canceling...");
    s.enabled = false;
    s.dot = connected ? "connected" : "disconnected";
    s.role = "connect";
  } else {
    s.title = tr("Connecting...");
    s.button = trFrom("SettingsPage", "Cancel");
    s.enabled = true;
    s.dot = connected ? "connected" : "disconnected";
    s.role = "connect";
  }
}

// The mode, kill switch and local network cards.
void VpnPage::refreshSummaryCards(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch) {
  QString mode = activeModeName(runtime);
  if (mode.isEmpty()) mode = runtimeModeSummary(runtime, "VpnPage");
  const QStringList parts = runtime.mode.valid ? splitSummaryParts(runtime.mode) : QStringList{};
  modeCard_->setContent(mode, parts);
  const QString modeText = joinDetailParts(QStringList{mode} + parts, Qt::LeftToRight);
  modeCard_->setAccessibleName(tr("Mode, %1").arg(modeText));
  setWrappedToolTip(modeCard_, modeText);

  QString kill = killSwitchStatusText(killSwitch, "VpnPage");
  if (killSwitch.valid && !killSwitch.enabled && runtime.mode.transport == "proxy") {
    kill = tr("%1 · Not available in Velto Proxy").arg(kill);
  }
  killSwitchCard_->valueLabel()->setText(kill);
  killSwitchCard_->setAccessibleName(tr("Kill Switch, %1").arg(kill));

  QString lan = tr("Unavailable");
  if (runtime.valid && runtime.mode.valid) {
    lan = localNetworkMode(runtime.mode) == "protected" ? tr("Protected") : tr("Direct");
  }
  localNetworkCard_->valueLabel()->setText(lan);
  localNetworkCard_->setAccessibleName(tr("Local Network, %1").arg(lan));
}

void VpnPage::refreshStatusDetail() {
  const bool connected = isRuntimeConnected(runtime_);
  const QString reconnectLabel = (connected || runtime_.reconnectTargetCleared)
                                     ? QString()
                                     : smartSelectorLabel(runtime_.reconnectMatch, nodeGroups_);
  statusDetail_->setText(statusDetailText(runtime_, nodes_, reconnectLabel, nowUtc()));
  const bool useNodeRegion = reconnectLabel.isEmpty() && runtime_.valid &&
                             (connected || runtime_.tunnelReason.trimmed().isEmpty()) &&
                             currentNodeLabel(runtime_, nodes_) != noneLabel();
  const ProfileInfo profile = currentConnectionProfile(runtime_);
  QString flag;
  if (runtime_.valid && !profile.id.isEmpty()) {
    flag = profile.region;
  } else if (useNodeRegion) {
    flag = currentNodeRegion(runtime_, nodes_);
  }
  const QPixmap pixmap = flagPixmap(flag);
  statusFlag_->setPixmap(pixmap);
  statusFlag_->setVisible(!pixmap.isNull());
  updateExitIPs();
  const bool tick = runtime_.valid && connected && connectedSince(runtime_).isValid();
  if (tick && !statusTicker_->isActive()) statusTicker_->start();
  if (!tick && statusTicker_->isActive()) statusTicker_->stop();
}

void VpnPage::applyLocationCard(const NodeDisplayEntry& entry) {
  locationCard_->setContent(entry.text, entry.badges);
  const bool favorite = !entry.node.id.isEmpty() && favoriteIds_.contains(entry.node.id.trimmed());
  const QString ping =
      entry.node.pingMs < 0 ? QString() : QStringLiteral("%1 ms").arg(entry.node.pingMs);
  locationSignal_->setLevel(entry.node.signalLevel);
  locationSignal_->setVisible(entry.node.signalLevel >= 0);
  locationPing_->setText(ping);
  locationPing_->setVisible(!ping.isEmpty());
  locationFavorite_->setVisible(favorite);
  QStringList access;
  if (!ping.isEmpty()) access << ping;
  if (entry.node.signalLevel >= 0) access << tr("Network quality %1%").arg(entry.node.signalLevel);
  if (favorite) access << trFrom("LocationsPage", "Favorite");
  QString text = joinDetailParts(QStringList{entry.text} + entry.badges, Qt::LeftToRight);
  if (entry.placeholder) {
    const QString smart = tr("Smart-select a server automatically");
    text = entry.text == autoNodeLabel() ? smart
                                         : joinDetailParts({entry.text, smart}, Qt::LeftToRight);
  }
  locationCard_->setAccessibleName(tr("Location, %1").arg(text));
  locationCard_->setAccessibleDescription(joinDetailParts(access, Qt::LeftToRight));
  setWrappedToolTip(locationCard_, joinDetailParts(QStringList{text} + access, Qt::LeftToRight));
}

void VpnPage::showPendingLocation() {
  QString status;
  NodeDisplayEntry entry;
  QString flag;
  if (pendingNodeID_.isEmpty() && !pendingLabel_.isEmpty()) {
    status = pendingLabel_;
    entry = {pendingLabel_, {}, emptyNode(), pendingSmart_};
  } else if (pendingNodeID_.isEmpty() && isAutoConnectInProgress(runtime_) &&
             !runtime_.reconnectMatch.isEmpty()) {
    status = autoNodeLabel();
    entry = {autoNodeLabel(), {}, emptyNode(), false};
  } else if (pendingNodeID_.isEmpty()) {
    entry = locationEntryFromRuntime(runtime_, nodes_, nodeGroups_);
    if (entry.placeholder) {
      status = entry.text;
    } else {
      status = currentNodeLabel(runtime_, nodes_);
      if (status == noneLabel()) status = entry.text;
      flag = currentNodeRegion(runtime_, nodes_);
    }
  } else {
    const NodeInfo* found = nullptr;
    for (const NodeInfo& node : nodes_.nodes) {
      if (node.valid && node.id.trimmed() == pendingNodeID_) {
        found = &node;
        break;
      }
    }
    if (!found) {
      status = pendingLabel_.isEmpty() ? pendingNodeID_ : pendingLabel_;
      entry = {status, {}, emptyNode(), false};
    } else {
      const NodeLabelParts parts = nodeLabelParts(*found, pendingNodeID_);
      status = parts.title.isEmpty() ? pendingNodeID_ : parts.title;
      entry = nodeDisplayEntry(*found, pendingNodeID_, nodeGroups_);
      flag = parts.regionCode.isEmpty() ? QStringLiteral("unknown") : parts.regionCode;
    }
  }
  statusDetail_->setText(status);
  const QPixmap pixmap = flagPixmap(flag);
  statusFlag_->setPixmap(pixmap);
  statusFlag_->setVisible(!pixmap.isNull());
  if (statusTicker_->isActive()) statusTicker_->stop();
  applyLocationCard(entry);
}

void VpnPage::updateExitIPs() {
  const QString v4 = runtime_.vpnExitIPv4.trimmed();
  const QString v6 = runtime_.vpnExitIPv6.trimmed();
  const bool shown = showExitIP_ && runtime_.valid && runtime_.tunnelState == "connected" &&
                     !busy_ && runtime_.vpnExitIPsPresent && (!v4.isEmpty() || !v6.isEmpty());
  exitIPv4_->setText(v4);
  if (exitIPv6_->text() != v6) {
    exitIPv6_->setText(v6);
    exitIPv6_->setCursorPosition(exitIPColumn_->layoutDirection() == Qt::RightToLeft ? 0
                                                                                     : v6.size());
  }
  exitIPv6_->setToolTip(v6);
  exitIPv4_->setAccessibleName(v4.isEmpty() ? QString() : QStringLiteral("IPv4 %1").arg(v4));
  exitIPv6_->setAccessibleName(v6.isEmpty() ? QString() : QStringLiteral("IPv6 %1").arg(v6));
  exitIPv4_->setVisible(!v4.isEmpty());
  exitIPv6_->setVisible(!v6.isEmpty());
  exitIPColumn_->setVisible(shown);
}

void VpnPage::setCatalog(const NodesInfo& nodes, const NodeGroupsInfo& groups) {
  if (nodes == nodes_ && groups == nodeGroups_) return;
  const bool unchanged = catalogSearchInputsEqual(nodes_, nodeGroups_, nodes, groups);
  nodes_ = nodes;
  nodeGroups_ = groups;
  if (!unchanged) rebuildSearchIndex();
  if (runtime_.valid && !disconnecting_ &&
      (busy_ || (!isRuntimeConnected(runtime_) && isAutoConnectInProgress(runtime_)))) {
    showPendingLocation();
  } else {
    refreshStatusDetail();
    applyLocationCard(locationEntryFromRuntime(runtime_, nodes_, nodeGroups_));
  }
  if (quickEntryVisible()) refreshQuickEntry();
}

void VpnPage::setPendingConnection(const QString& nodeID, const QString& label, bool smart) {
  pendingNodeID_ = nodeID.trimmed();
  pendingLabel_ = label.trimmed();
  pendingSmart_ = smart;
  if (busy_ && !disconnecting_ && runtime_.valid) showPendingLocation();
}

void VpnPage::setShowExitIP(bool show) {
  if (show == showExitIP_) return;
  showExitIP_ = show;
  updateExitIPs();
}

}  // namespace velto::gui
