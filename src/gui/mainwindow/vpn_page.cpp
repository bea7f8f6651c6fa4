// The VPN page's widget tree, theming, size hint and the overflow signal.
#include "gui/mainwindow/vpn_page.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/mainwindow/vpn_summary_card.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/signal_bars.h"
#include "gui/widgets/traffic_widget.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

// Builds the whole page in its start state. The store may be null and is checked before use; an
// empty clock makes nowUtc() read the system time. buildStatusCard() and buildCards() must run
// before the layout and tab order lines, since they set statusCard_ and localNetworkCard_.
VpnPage::VpnPage(RecentActivityStore* store, QWidget* parent, Clock now)
    : QWidget(parent), store_(store), now_(std::move(now)) {
  scrollContent_ = new QWidget;
  scrollContent_->setObjectName("VeltoVPNScrollContent");
  auto* contentLayout = new QVBoxLayout(scrollContent_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(28);
  buildStatusCard(scrollContent_);
  QWidget* cards = buildCards(scrollContent_);
  trafficWidget_ = new TrafficWidget(scrollContent_);
  // The hint becomes the minimum, so a short window makes the content scroll instead of squeezing
  // the graph.
  trafficWidget_->setMinimumHeight(trafficWidget_->sizeHint().height());
  contentLayout->addWidget(statusCard_);
  contentLayout->addWidget(cards);
  // Takes the surplus height of a tall window, which keeps the cards at the top and the graph at
  // the bottom.
  contentLayout->addStretch(1);
  contentLayout->addWidget(trafficWidget_);

  scrollArea_ = new QScrollArea(this);
  scrollArea_->setObjectName("VeltoVPNScrollArea");
  scrollArea_->setWidgetResizable(true);
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  installThemedScrollBars(scrollArea_);
  scrollArea_->setWidget(scrollContent_);
  scrollContent_->installEventFilter(this);
  // The content is the context object, so Qt drops this connection when the content is destroyed
  // and the lambda can't touch a deleted scrollContent_. A range of 0 to 40 sets a gap of 8, a
  // range of 0 to 0 removes it.
  connect(scrollArea_->verticalScrollBar(), &QScrollBar::rangeChanged, scrollContent_,
          [this](int min, int max) {
            setScrollTrailingGap(scrollContent_, min < max ? 8 : 0);
            emit verticalOverflowChanged();
          });

  searchField_ = new QLineEdit(this);
  searchField_->setObjectName("VeltoVPNSearch");
  searchField_->setPlaceholderText(tr("Search locations or nodes"));
  alignLineEditLeading(searchField_);

  auto* pageLayout = new QVBoxLayout(this);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(12);
  pageLayout->addWidget(scrollArea_, 1);
  pageLayout->addWidget(searchField_, 0);
  // Has to follow setWidget() and the creation of the field: Qt can only chain the tab order of
  // widgets that are in the same window, and the content has no parent before that.
  setTabOrder(localNetworkCard_, searchField_);

  // Only set up here, not started. Each tick rewrites the detail line, which can hold a running
  // duration.
  statusTicker_ = new QTimer(this);
  statusTicker_->setInterval(1000);
  connect(statusTicker_, &QTimer::timeout, this, [this] { refreshStatusDetail(); });
  quickEntryTimer_ = new QTimer(this);
  // Starting a running QTimer begins its count again, so keystrokes at 0, 80 and 150 ms lead to
  // one timeout at 270 ms rather than three.
  quickEntryTimer_->setSingleShot(true);
  quickEntryTimer_->setInterval(120);
  connect(quickEntryTimer_, &QTimer::timeout, this, [this] { openQuickEntry(); });

  // The quick-entry popup is built when first needed (quickEntry()): hidden, it is no part of the
  // first frame, yet building and theming it were.
  searchField_->installEventFilter(this);
  connect(searchField_, &QLineEdit::textChanged, this, [this] {
    if (!searchField_->text().isEmpty()) enableSearchClearButton();
    onSearchTextChanged();
  });
  connect(searchField_, &QLineEdit::returnPressed, this, [this] { submitSearch(); });
}

// The child widgets still exist in this body, as ~QWidget deletes them later, so the filters can
// be taken off through the plain pointers.
VpnPage::~VpnPage() {
  quickEntryTimer_->stop();
  scrollContent_->removeEventFilter(this);
  // The page filters the application while the popup is open: no event may reach it once gone.
  qApp->removeEventFilter(this);
  // A QPointer, so it is null when the window went first. quickEntry_ below is null when the popup
  // was never needed.
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  if (quickEntry_ != nullptr) quickEntry_->removeEventFilter(this);
  searchField_->removeEventFilter(this);
}

// Creates statusCard_ and what it holds; the caller places it in the page. The first state is a
// disabled Connect button with the flag, the addresses and the error line hidden, and hidden
// widgets take no room in the layouts.
void VpnPage::buildStatusCard(QWidget* content) {
  statusCard_ = new QFrame(content);
  statusCard_->setObjectName("VeltoStatusCard");
  statusCard_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  statusCard_->setFrameShape(QFrame::StyledPanel);
  auto* cardLayout = new QVBoxLayout(statusCard_);
  cardLayout->setContentsMargins(22, 18, 22, 18);
  cardLayout->setSpacing(8);

  auto* statusColumn = new QWidget(statusCard_);
  auto* columnLayout = new QVBoxLayout(statusColumn);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(8);
  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(10);
  statusDot_ = new QFrame(statusColumn);
  statusDot_->setObjectName("VeltoVPNStatusDot");
  statusDot_->setProperty("veltoStatusState", "disconnected");
  statusTitle_ = new QLabel(tr("Checking Velto..."), statusColumn);
  statusTitle_->setObjectName("VeltoStatusTitle");
  titleRow->addWidget(statusDot_);
  titleRow->addWidget(statusTitle_, 1);
  auto* detailRow = new QHBoxLayout;
  detailRow->setContentsMargins(0, 0, 0, 0);
  detailRow->setSpacing(10);
  statusFlag_ = new QLabel(statusColumn);
  statusFlag_->setObjectName("VeltoVPNStatusFlag");
  statusFlag_->setFixedSize(24, 16);
  statusFlag_->hide();
  statusDetail_ = new ElidedLabel(tr("Waiting for daemon status"), statusColumn);
  statusDetail_->setObjectName("VeltoVPNStatusDetail");
  markMuted(statusDetail_);
  alignLabelLeading(statusDetail_);
  detailRow->addWidget(statusFlag_, 0, Qt::AlignVCenter);
  detailRow->addWidget(statusDetail_, 1);
  columnLayout->addLayout(titleRow);
  columnLayout->addLayout(detailRow);

  exitIPColumn_ = new QWidget(statusCard_);
  exitIPColumn_->setObjectName("VeltoVPNExitIPColumn");
  // With a fixed width, a longer or shorter address never moves the edge of the status text beside
  // it.
  exitIPColumn_->setFixedWidth(280);
  exitIPColumn_->hide();
  auto* ipLayout = new QVBoxLayout(exitIPColumn_);
  ipLayout->setContentsMargins(0, 0, 0, 0);
  ipLayout->setSpacing(2);
  exitIPTitle_ = new QLabel(QStringLiteral("VPN IP"), exitIPColumn_);
  exitIPTitle_->setObjectName("VeltoVPNExitIPTitle");
  markMuted(exitIPTitle_);
  exitIPv4_ = new QLabel(exitIPColumn_);
  exitIPv4_->setObjectName("VeltoVPNExitIPv4");
  markMuted(exitIPv4_);
  exitIPv4_->setTextFormat(Qt::PlainText);
  exitIPv4_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A read-only line edit rather than a label: an address wider than the column can still be
  // selected and scrolled inside it.
  exitIPv6_ = new QLineEdit(exitIPColumn_);
  exitIPv6_->setObjectName("VeltoVPNExitIPv6");
  exitIPv6_->setReadOnly(true);
  exitIPv6_->setFrame(false);
  const int lineHeight = exitIPv4_->fontMetrics().lineSpacing();
  for (QWidget* w : {static_cast<QWidget*>(exitIPTitle_), static_cast<QWidget*>(exitIPv4_),
                     static_cast<QWidget*>(exitIPv6_)}) {
    // Addresses read left to right in any language. Only the three rows are forced; the column
    // keeps the inherited direction, which alignExitIPColumn() reads to choose the side.
    w->setLayoutDirection(Qt::LeftToRight);
    w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    w->setMinimumHeight(lineHeight);
    ipLayout->addWidget(w);
  }
  // Three rows plus the two gaps of 2 between them: a line height of 16 gives 52. The text column
  // reserves this even while the addresses are hidden, so showing them at that height does not
  // make the card jump.
  statusColumn->setMinimumHeight(3 * lineHeight + 4);
  exitIPColumn_->installEventFilter(this);
  // Needs all three rows to exist. Later direction changes of the column come through
  // eventFilter().
  alignExitIPColumn();

  auto* topRow = new QHBoxLayout;
  topRow->setContentsMargins(0, 0, 0, 0);
  topRow->setSpacing(12);
  topRow->addWidget(statusColumn, 1);
  topRow->addWidget(exitIPColumn_, 0, Qt::AlignTop);

  primaryButton_ = new QPushButton(tr("Connect"), statusCard_);
  primaryButton_->setObjectName("VeltoVPNPrimaryAction");
  // Reached with Tab, but a mouse click does not move the keyboard focus to the button.
  primaryButton_->setFocusPolicy(Qt::TabFocus);
  primaryButton_->setEnabled(false);
  primaryButton_->setProperty("veltoPrimaryRole", "connect");
  primaryButton_->setProperty("veltoPrimaryState", "idle");
  progressOverlay_ = new PrimaryActionProgressOverlay(primaryButton_);
  connect(primaryButton_, &QPushButton::clicked, this, [this] { onPrimaryActionClicked(); });

  serviceError_ = new QLabel(statusCard_);
  serviceError_->setObjectName("VeltoVPNServiceError");
  serviceError_->setTextFormat(Qt::PlainText);
  serviceError_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                         Qt::TextSelectableByKeyboard);
  serviceError_->setWordWrap(true);
  serviceError_->hide();

  cardLayout->addLayout(topRow);
  cardLayout->addSpacing(4);
  cardLayout->addWidget(primaryButton_);
  cardLayout->addWidget(serviceError_);
}

// Returns the block for the caller to place. The cards are made without a parent and get one, and
// with it an owner, when they are added to a layout below.
QWidget* VpnPage::buildCards(QWidget* content) {
  auto* block = new QWidget(content);
  block->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  locationCard_ = new VpnSummaryCard("VeltoVPNLocationCard", "VeltoVPNLocationValue",
                                     "VeltoVPNLocationTags", QString());
  modeCard_ =
      new VpnSummaryCard("VeltoVPNModeCard", "VeltoVPNModeValue", "VeltoVPNModeDetail", QString());
  killSwitchCard_ = new VpnSummaryCard("VeltoVPNKillSwitchCard", "VeltoVPNKillSwitchValue",
                                       "VeltoVPNCardTitle", tr("Kill Switch"));
  localNetworkCard_ = new VpnSummaryCard("VeltoVPNLocalNetworkCard", "VeltoVPNLocalNetworkValue",
                                         "VeltoVPNCardTitle", tr("Local Network"));
  locationCard_->setContent(tr("Unavailable"), {});
  modeCard_->setContent(tr("Unavailable"), {});
  killSwitchCard_->valueLabel()->setText(tr("Unavailable"));
  localNetworkCard_->valueLabel()->setText(tr("Unavailable"));
  // Clicks go straight out as the page's own signals. The kill switch card asks for the general
  // settings, the local network card has a signal of its own.
  connect(locationCard_, &QPushButton::clicked, this, &VpnPage::locationsRequested);
  connect(modeCard_, &QPushButton::clicked, this, &VpnPage::modeRequested);
  connect(killSwitchCard_, &QPushButton::clicked, this, &VpnPage::settingsRequested);
  connect(localNetworkCard_, &QPushButton::clicked, this, &VpnPage::localNetworkSettingsRequested);

  // Ping, signal bars and star sit between the text column and the chevron.
  locationPing_ = new QLabel;
  locationPing_->setObjectName("VeltoVPNLocationPing");
  // applyTheme() finds the label by this property and gives it the muted colour.
  locationPing_->setProperty("veltoCardDetail", "true");
  markMuted(locationPing_);
  locationPing_->setLayoutDirection(Qt::LeftToRight);
  locationSignal_ = new VeltoSignalBars::Widget;
  locationSignal_->setObjectName("VeltoVPNLocationSignal");
  locationFavorite_ = new QLabel;
  locationFavorite_->setObjectName("VeltoVPNLocationFavorite");
  locationFavorite_->setFixedSize(18, 18);
  for (QWidget* extra : {static_cast<QWidget*>(locationPing_),
                         static_cast<QWidget*>(locationSignal_),
                         static_cast<QWidget*>(locationFavorite_)}) {
    QHBoxLayout* row = locationCard_->rowLayout();
    // The chevron must be the row's last item. Each insert goes just before it, so the loop order
    // is the visible order: in a row of two items the ping lands at index 1, the bars at 2 and the
    // star at 3.
    row->insertWidget(row->count() - 1, extra, 0, Qt::AlignVCenter);
    // Without this a click on one of these would not press the card beneath.
    extra->setAttribute(Qt::WA_TransparentForMouseEvents);
    extra->hide();
  }

  auto* pair = new QWidget(block);
  auto* pairLayout = new QHBoxLayout(pair);
  pairLayout->setContentsMargins(0, 0, 0, 0);
  pairLayout->setSpacing(12);
  pairLayout->addWidget(killSwitchCard_, 1);
  pairLayout->addWidget(localNetworkCard_, 1);
  layout->addWidget(locationCard_);
  layout->addWidget(modeCard_);
  layout->addWidget(pair);
  return block;
}

// The rows are always left to right, so Qt won't mirror them. The side is worked out from the
// column instead: in a right-to-left column visualAlignment() turns AlignRight into AlignLeft, and
// the margin of 3 moves to the left edge too.
void VpnPage::alignExitIPColumn() {
  const Qt::LayoutDirection d = exitIPColumn_->layoutDirection();
  const Qt::Alignment a = QStyle::visualAlignment(d, Qt::AlignRight) | Qt::AlignVCenter;
  const QMargins margins = d == Qt::RightToLeft ? QMargins(3, 0, 0, 0) : QMargins(0, 0, 3, 0);
  for (QLabel* label : {exitIPTitle_, exitIPv4_}) {
    label->setAlignment(a);
    label->setContentsMargins(margins);
  }
  exitIPv6_->setAlignment(a);
  // A line edit scrolls to keep its cursor in view, so an address that is too long shows its start
  // when aligned left and its end when aligned right.
  exitIPv6_->setCursorPosition(d == Qt::RightToLeft ? 0 : exitIPv6_->text().size());
}

// Serves every object the page filters. Filters run before the watched object handles the event,
// and returning true withholds it from that object.
bool VpnPage::eventFilter(QObject* watched, QEvent* event) {
  // Several paints may pass before the button is on, each queueing another call;
  // enableSearchClearButton() ignores the repeats.
  if (watched == searchField_ && event->type() == QEvent::Paint &&
      !searchField_->isClearButtonEnabled()) {
    // Once the frame is out and the events it queued have run: a queued call, then a timer
    // started from it, which the event loop runs only after another pass.
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(0, this, [this] { enableSearchClearButton(); }); },
        Qt::QueuedConnection);
  }
  if (quickEntryEvent(watched, event)) return true;
  if (watched == scrollContent_ && event->type() == QEvent::LayoutRequest) {
    // The scroll area updates its scroll bars on a LayoutRequest. Posting it, rather than sending
    // it, lets the content handle its own request first, so the area sees the new size. The event
    // queue owns the new event.
    QCoreApplication::postEvent(scrollArea_, new QEvent(QEvent::LayoutRequest));
  } else if (watched == exitIPColumn_ && event->type() == QEvent::LayoutDirectionChange) {
    alignExitIPColumn();
  }
  return QWidget::eventFilter(watched, event);
}

// Builds the popup on the first call and returns the same one afterwards. Code that must not
// create it tests quickEntry_ instead, as applyTheme() does.
VpnQuickEntryPopup* VpnPage::quickEntry() {
  if (quickEntry_ != nullptr) return quickEntry_;
  quickEntry_ = new VpnQuickEntryPopup(this);
  quickEntry_->hide();
  quickEntry_->setSearchHandler([this](const QString& text) {
    // The order matters: suppression is set and the timer stopped before hiding, so neither
    // returning focus nor a pending timeout reopens the popup. The signal goes out last, when the
    // popup is closed and the field cleared.
    suppressQuickEntry_ = true;
    quickEntryTimer_->stop();
    quickEntry_->hide();
    onQuickEntryHidden();
    clearSearchText();
    emit openLocationsSearchRequested(text);
  });
  quickEntry_->setNodeHandler(
      [this](const QString& id, const QString& label) { connectQuickEntryNode(id, label); });
  quickEntry_->setClearSearchesHandler([this] {
    // A missing store is reported like a failed clear.
    if (store_ != nullptr && store_->clearRecentSearches()) {
      scheduleQuickEntryRefocus();
    } else {
      emit recentHistoryClearFailed();
    }
  });
  quickEntry_->setClearConnectionsHandler([this] {
    if (store_ != nullptr && store_->clearRecentConnections()) {
      emit recentConnectionsCleared();
      scheduleQuickEntryRefocus();
    } else {
      emit recentHistoryClearFailed();
    }
  });
  quickEntry_->installEventFilter(this);
  // Themed as if it had been there when the window and the page were themed.
  if (lateWidgetTheming_) lateWidgetTheming_(quickEntry_);
  // Empty until the first applyTheme(); a popup built earlier gets its colours from that call.
  if (palette_) quickEntry_->applyTheme(*palette_);
  return quickEntry_;
}

// The clear button comes once the field has been drawn, or as soon as it holds text. Its icon is
// the style's standard one, whose first read looks up the icon theme and loads every image
// format plugin; an empty field draws no clear button, so the first frame does not need it.
void VpnPage::enableSearchClearButton() {
  if (searchField_->isClearButtonEnabled()) return;
  searchField_->setClearButtonEnabled(true);
}

// Only stored: it runs when quickEntry() builds the popup, so it must be set before then to have
// an effect.
void VpnPage::setLateWidgetTheming(std::function<void(QWidget*)> theming) {
  lateWidgetTheming_ = std::move(theming);
}

// Can be called again for each theme change. The palette is copied so that a popup built later can
// still get it.
void VpnPage::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  trafficWidget_->applyTheme(palette);
  if (quickEntry_ != nullptr) quickEntry_->applyTheme(palette);
  locationSignal_->setColors(QColor(palette.accent), QColor(palette.textMuted));
  // The pixmap is made for the current pixel ratio: at 2.0 the label of 18 by 18 covers 36 by 36
  // device pixels.
  locationFavorite_->setPixmap(tintedSvgPixmap(":/icons/star-filled.svg", locationFavorite_->size(),
                                               QColor(palette.accent),
                                               locationFavorite_->devicePixelRatioF()));
  setWidgetTextColor(statusDetail_, QColor(palette.textMuted));
  setWidgetTextColor(serviceError_, QColor(palette.error));
  setWidgetTextColor(exitIPTitle_, QColor(palette.textMuted));
  setWidgetTextColor(exitIPv4_, QColor(palette.textMuted));
  // A line edit draws its text with the Text role. Setting all three groups keeps the address the
  // same colour when the window is inactive.
  QPalette ipv6 = exitIPv6_->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    ipv6.setColor(group, QPalette::Text, QColor(palette.textMuted));
  }
  exitIPv6_->setPalette(ipv6);
  // The search covers the whole tree below the page, including labels inside the cards. The
  // property pass runs after the name pass, so it wins for a label that matches both.
  const QList<QLabel*> labels = findChildren<QLabel*>();
  for (const char* name : {"VeltoVPNCardTitle", "VeltoVPNCardChevron"}) {
    for (QLabel* label : labels) {
      if (label->objectName() == name) setWidgetTextColor(label, QColor(palette.textMuted));
    }
  }
  for (QLabel* label : labels) {
    if (label->property("veltoCardValue").toString() == "true") {
      setWidgetTextColor(label, QColor(palette.textPrimary));
    } else if (label->property("veltoCardDetail").toString() == "true") {
      setWidgetTextColor(label, QColor(palette.textMuted));
    }
  }
}

// Asks for the height at which nothing scrolls, from the content itself, because a scroll area
// limits its own hint. The 12 is the page layout's spacing and must change with it: content of 400
// by 600 and a field of 200 by 30 give 400 by 642.
QSize VpnPage::sizeHint() const {
  const QSize c = scrollContent_->sizeHint();
  const QSize s = searchField_->sizeHint();
  return {qMax(c.width(), s.width()), c.height() + s.height() + 12};
}

// 0 when the content fits. verticalOverflowChanged() tells when to read it again.
int VpnPage::verticalScrollMaximum() const { return scrollArea_->verticalScrollBar()->maximum(); }

void VpnPage::setTraffic(const TrafficInfo& traffic) { trafficWidget_->setTraffic(traffic); }

// An injected clock must return UTC, as the fallback does.
QDateTime VpnPage::nowUtc() const {
  return now_ ? now_() : QDateTime::currentDateTimeUtc();
}

}  // namespace velto::gui
