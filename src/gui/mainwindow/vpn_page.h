// The VPN page, the main window's first page: the status card (dot, title, flag and detail
// line, exit addresses, the primary button and the service error line), four summary cards
// (location, mode, kill switch, local network), the traffic graph and, below the scrolling part,
// the quick search field.
//
// The page does no daemon work: the main window pushes the state in (updateFromState,
// setCatalog, setPendingConnection, setShowExitIP, setTraffic) and relays or handles its signals.
// The quick search: while the search field has focus the quick-entry popup opens above it (120 ms
// after the last keystroke, or at once on focus), offering the recent items or the ten best
// matches of the typed text; the page keeps the focus in the field, forwards Up, Down and Return,
// and closes the popup on Escape, clicks and focus elsewhere in the application and when its
// window moves. After a hand-off (a search or a connection) keyboard focus alone does not reopen
// it; a click into the field or typing does. While open, the page filters the application's
// events and its window's.
//
// Ownership: widgets through Qt parenting; the recent activity store is the window's. GUI thread
// only.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "gui/catalog/node_labels.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"
#include "gui/control/traffic_repair.h"
#include "gui/mainwindow/quick_entry_popup.h"
#include "gui/mainwindow/quick_search.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/widgets/theme_palette.h"
#include "gui/worker/service_state.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVariantAnimation;

namespace velto::gui {

class ElidedLabel;
class TrafficWidget;
class VpnSummaryCard;
namespace VeltoSignalBars {
class Widget;
}

// Auto-connect is queued, connecting or retrying while not connected.
bool isAutoConnectInProgress(const RuntimeInfo& runtime);

// The expanding, fading ring over the primary button while an operation is pending. It lets
// clicks through to the button.
class PrimaryActionProgressOverlay : public QWidget {
 public:
  explicit PrimaryActionProgressOverlay(QWidget* target);
  ~PrimaryActionProgressOverlay() override;

  void setRunning(bool running);
  bool isRunning() const { return running_; }
  double progress() const { return progress_; }
  QVariantAnimation* animation() const { return animation_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<QWidget> target_;
  QVariantAnimation* animation_;
  bool running_ = false;
  double progress_ = 0.0;
};

class VpnPage : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;

  // now: the current UTC time for the connection duration; empty for the system clock.
  VpnPage(RecentActivityStore* store, QWidget* parent, Clock now = {});
  ~VpnPage() override;

  void applyTheme(const ThemePalette& palette);
  // What the window applies to its whole tree when it themes (palette, switch and scroll-bar
  // colours), for a widget the page builds later: the quick-entry popup, built on first use.
  void setLateWidgetTheming(std::function<void(QWidget*)> theming);
  int verticalScrollMaximum() const;
  QSize sizeHint() const override;

  void updateFromState(const RuntimeInfo& runtime, const NodesInfo& nodes,
                       const NodeGroupsInfo& groups, const KillSwitchInfo& killSwitch, bool busy,
                       bool disconnecting, bool canceling, const DaemonServiceRecovery& recovery);
  void setCatalog(const NodesInfo& nodes, const NodeGroupsInfo& groups);
  void setPendingConnection(const QString& nodeID, const QString& label, bool smart);
  void setShowExitIP(bool show);
  void setTraffic(const TrafficInfo& traffic);

  void hideQuickEntry();
  void dismissQuickEntry();
  void setPopularTags(const QStringList& tags);
  // What quickEntryTimer's timeout runs (and focus-in, at once): opens or refreshes the popup.
  void openQuickEntry();

  // Read by tests and the screenshots.
  QLabel* statusTitle() const { return statusTitle_; }
  ElidedLabel* statusDetail() const { return statusDetail_; }
  QFrame* statusDot() const { return statusDot_; }
  QLabel* statusFlag() const { return statusFlag_; }
  QLabel* serviceError() const { return serviceError_; }
  QWidget* exitIPColumn() const { return exitIPColumn_; }
  QLabel* exitIPTitle() const { return exitIPTitle_; }
  QLabel* exitIPv4() const { return exitIPv4_; }
  QLineEdit* exitIPv6() const { return exitIPv6_; }
  QPushButton* primaryButton() const { return primaryButton_; }
  PrimaryActionProgressOverlay* progressOverlay() const { return progressOverlay_; }
  QLineEdit* searchField() const { return searchField_; }
  QScrollArea* scrollArea() const { return scrollArea_; }
  TrafficWidget* trafficWidget() const { return trafficWidget_; }
  VpnSummaryCard* locationCard() const { return locationCard_; }
  VpnSummaryCard* modeCard() const { return modeCard_; }
  VpnSummaryCard* killSwitchCard() const { return killSwitchCard_; }
  VpnSummaryCard* localNetworkCard() const { return localNetworkCard_; }
  QTimer* statusTicker() const { return statusTicker_; }
  QStringList popularTags() const { return popularTags_; }
  // The popup, built here when it does not exist yet (it is built when first needed: a search
  // field that takes the focus, a search submitted, a test or the screenshots).
  VpnQuickEntryPopup* quickEntry();
  QTimer* quickEntryTimer() const { return quickEntryTimer_; }
  const QuickSearch& quickSearch() const { return quickSearch_; }
  bool quickEntrySuppressed() const { return suppressQuickEntry_; }
  QString pendingNodeID() const { return pendingNodeID_; }
  QString pendingLabel() const { return pendingLabel_; }
  bool pendingSmart() const { return pendingSmart_; }
  bool serviceActionAvailable() const { return serviceActionAvailable_; }

 signals:
  void verticalOverflowChanged();
  void connectRuntimeRequested();
  void recoverDaemonServiceRequested();
  void cancelConnectRequested();
  void disconnectRuntimeRequested();
  void openLocationsSearchRequested(const QString& query);
  void connectNodeRequested(const QString& nodeID, const QString& label);
  void recentConnectionsCleared();
  void recentHistoryClearFailed();
  void locationsRequested();
  void modeRequested();
  void settingsRequested();
  void localNetworkSettingsRequested();
  void accountRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct PrimaryStatus;
  void buildStatusCard(QWidget* content);
  void enableSearchClearButton();
  PrimaryStatus primaryStatusFor(const RuntimeInfo& runtime, bool connected, int state,
                                 bool messageShown, bool transitional,
                                 const DaemonServiceRecovery& recovery) const;
  void pendingPrimaryStatus(PrimaryStatus& s, bool disconnecting, bool canceling,
                            bool connected) const;
  void refreshSummaryCards(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch);
  QWidget* buildCards(QWidget* content);
  void alignExitIPColumn();
  void refreshStatusDetail();
  void applyLocationCard(const NodeDisplayEntry& entry);
  void showPendingLocation();
  void updateExitIPs();
  void onPrimaryActionClicked();
  QDateTime nowUtc() const;
  // The quick search.
  void rebuildSearchIndex();
  void refreshQuickEntry();
  void submitSearch();
  void onSearchTextChanged();
  void connectQuickEntryNode(const QString& id, const QString& label);
  void scheduleQuickEntryRefocus();
  void setPopupOpen(bool open);
  void onQuickEntryHidden();
  void clearSearchText();
  bool quickEntryEvent(QObject* watched, QEvent* event);
  bool quickEntryVisible() const { return quickEntry_ != nullptr && quickEntry_->isVisible(); }

  RecentActivityStore* store_;
  Clock now_;
  QFrame* statusCard_ = nullptr;
  QLabel* statusTitle_ = nullptr;
  QFrame* statusDot_ = nullptr;
  QLabel* statusFlag_ = nullptr;
  ElidedLabel* statusDetail_ = nullptr;
  QLabel* serviceError_ = nullptr;
  QWidget* exitIPColumn_ = nullptr;
  QLabel* exitIPTitle_ = nullptr;
  QLabel* exitIPv4_ = nullptr;
  QLineEdit* exitIPv6_ = nullptr;
  QPushButton* primaryButton_ = nullptr;
  bool serviceActionAvailable_ = false;
  PrimaryActionProgressOverlay* progressOverlay_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QScrollArea* scrollArea_ = nullptr;
  QWidget* scrollContent_ = nullptr;
  TrafficWidget* trafficWidget_ = nullptr;
  VpnSummaryCard* locationCard_ = nullptr;
  VpnSummaryCard* modeCard_ = nullptr;
  VpnSummaryCard* killSwitchCard_ = nullptr;
  VpnSummaryCard* localNetworkCard_ = nullptr;
  VeltoSignalBars::Widget* locationSignal_ = nullptr;
  QLabel* locationPing_ = nullptr;
  QLabel* locationFavorite_ = nullptr;
  QTimer* statusTicker_ = nullptr;
  QTimer* quickEntryTimer_ = nullptr;
  VpnQuickEntryPopup* quickEntry_ = nullptr;
  std::function<void(QWidget*)> lateWidgetTheming_;
  std::optional<ThemePalette> palette_;
  QuickSearch quickSearch_;
  QPointer<QWidget> watchedWindow_;
  bool clearingSearch_ = false;
  RuntimeInfo runtime_;
  NodesInfo nodes_;
  NodeGroupsInfo nodeGroups_;
  QSet<QString> favoriteIds_;
  KillSwitchInfo killSwitch_;
  QStringList popularTags_;
  QString pendingNodeID_;
  QString pendingLabel_;
  bool pendingSmart_ = false;
  bool busy_ = false;
  bool disconnecting_ = false;
  bool canceling_ = false;
  bool showExitIP_ = true;
  bool suppressQuickEntry_ = false;
};

}  // namespace velto::gui
