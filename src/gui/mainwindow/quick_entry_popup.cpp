/*
 * Keeps the panel's data in plain lists and builds its row widgets from them afresh on each
 * rebuild. setHistory and setSearchResults compare the new data with the stored data, replace it
 * and rebuild for the current mode. The selection is held as a trimmed node id or the footer flag,
 * not as a widget, so it outlives the rows and refreshSelection can put it back on the buttons.
 * Clicks and Return end in chooseNode or chooseSearch, which call the page's handler and then hide
 * the panel. Pill rows wrap, so relayoutPills must fix their heights whenever the width or the
 * rows change.
 */
#include "gui/mainwindow/quick_entry_popup.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/signal_bars.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// This name ties three places together: the rows are created with it, refreshSelection finds them
// by it, and the style sheet below spells it out in its selectors. Change all of them together.
const char kItemName[] = "VeltoVPNQuickEntryItem";
// The property holds the trimmed node id, the link from a row button back to selectedNodeId_.
const char kNodeIdProperty[] = "veltoQuickEntryNodeID";
const char kSignalName[] = "VeltoVPNQuickEntryItemSignal";

// Looks the text up in the MainWindow translation context, so the popup's strings need their
// entries there. Only "Clear" uses the popup's own context.
QString mainWindowText(const char* text) { return QCoreApplication::translate("MainWindow", text); }

// For the widgets laid over a row button: clicks on them must land on the button.
void makeTransparentForMouse(QWidget* w) { w->setAttribute(Qt::WA_TransparentForMouseEvents); }

// Builds the sheet in two rounds of substitution. The bodies carry the colours as %1 to %6,
// numbered in the order of the final arg() call: %1 muted text, %2 primary text, %3 hover, %4
// accent, %5 and %6 the pill at rest and under the mouse.
QString popupStyleSheet(const ThemePalette& p) {
  static const char* const kRules[][2] = {
      {"QScrollArea#VeltoVPNQuickEntryScroll", "background: transparent; border: none;"},
      {"QWidget#VeltoVPNQuickEntryContent", "background: transparent;"},
      {"QLabel#VeltoVPNQuickEntrySection",
       "font-size: 11px; font-weight: 600; color: %1; padding: 8px 12px 4px 12px;"},
      {"QWidget#VeltoVPNQuickEntryHistoryHeader QLabel#VeltoVPNQuickEntrySection", "padding: 0;"},
      {"QLabel#VeltoVPNQuickEntryEmpty",
       "color: %1; font-size: 13px; font-weight: 400; padding: 8px 16px;"},
      {"QToolButton#VeltoVPNQuickEntryItem",
       "background: transparent; border: none; padding: 0; margin: 0 12px; border-radius: 6px; "
       "min-width: 0; min-height: 32px;"},
      {"QLabel#VeltoVPNQuickEntryItemText", "color: %2; font-size: 13px; font-weight: 400;"},
      {"QLabel#VeltoVPNQuickEntryItemPing", "color: %1; font-size: 12px; font-weight: 400;"},
      {"QLabel#VeltoVPNQuickEntryItemFavorite", "color: %4; font-size: 14px; font-weight: 600;"},
      {"QLabel#VeltoVPNQuickEntryItemFlag", "background: transparent;"},
      {"QToolButton#VeltoVPNQuickEntryItem:hover",
       "background: %3; border: none; border-radius: 6px;"},
      {"QToolButton#VeltoVPNQuickEntryItem:checked",
       "background: %3; border: none; border-radius: 6px;"},
      {"QToolButton#VeltoVPNQuickEntryClearSearches",
       "background: transparent; border: 1px solid transparent; border-radius: 4px; color: %4; "
       "font-size: 12px; font-weight: 500; padding: 0 6px; min-width: 0; min-height: 20px;"},
      {"QToolButton#VeltoVPNQuickEntryClearConnections",
       "background: transparent; border: 1px solid transparent; border-radius: 4px; color: %4; "
       "font-size: 12px; font-weight: 500; padding: 0 6px; min-width: 0; min-height: 20px;"},
      {"QToolButton#VeltoVPNQuickEntryClearSearches:hover", "background: %3;"},
      {"QToolButton#VeltoVPNQuickEntryClearConnections:hover", "background: %3;"},
      {"QToolButton#VeltoVPNQuickEntryClearSearches:focus", "border: 1px solid %4;"},
      {"QToolButton#VeltoVPNQuickEntryClearConnections:focus", "border: 1px solid %4;"},
      {"QToolButton#VeltoVPNQuickEntryFooter",
       "background: transparent; border: none; border-radius: 6px; color: %4; font-size: 12px; "
       "font-weight: 500; margin: 4px 12px 8px 12px; padding: 6px 4px; text-align: left; "
       "min-width: 0; min-height: 0;"},
      {"QToolButton#VeltoVPNQuickEntryFooter:hover", "background: %3; border: none;"},
      {"QToolButton#VeltoVPNQuickEntryFooter:checked", "background: %3; border: none;"},
      {"QToolButton#VeltoVPNQuickEntryPill",
       "background: %5; border: 1px solid transparent; border-radius: 10px; padding: 3px 10px; "
       "color: %2; font-size: 12px; font-weight: 400; min-width: 0; min-height: 0;"},
      {"QToolButton#VeltoVPNQuickEntryPillMore",
       "background: %5; border: 1px solid transparent; border-radius: 10px; padding: 3px 10px; "
       "color: %2; font-size: 12px; font-weight: 400; min-width: 0; min-height: 0;"},
      {"QToolButton#VeltoVPNQuickEntryPill:hover",
       "background: %6; border: 1px solid transparent;"},
      {"QToolButton#VeltoVPNQuickEntryPillMore:hover",
       "background: %6; border: 1px solid transparent;"},
  };
  QString sheet;
  for (const auto& rule : kRules) {
    // The two-argument arg() replaces both marks in one pass, so a %1 inside a rule's body is not
    // touched here. The ping rule, for instance, comes out still reading "color: %1" and gets its
    // colour from the arg() after the loop.
    sheet += QStringLiteral("QFrame#VeltoVPNQuickEntry %1 { %2 }\n")
                 .arg(QString::fromLatin1(rule[0]), QString::fromLatin1(rule[1]));
  }
  return sheet.arg(p.textMuted, p.textPrimary, p.sidebarHover, p.accent, p.chipBg, p.chipHoverBg);
}

}  // namespace

VpnQuickEntryPopup::VpnQuickEntryPopup(QWidget* page) : QFrame(page) {
  setObjectName("VeltoVPNQuickEntry");
  // The panel's shape comes from paintEvent; this keeps the area outside its rounded top corners
  // see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoMousePropagation);
  // Clicking the panel must not pull the focus out of the search field. The scroll area, footer,
  // rows and pills follow the same policy.
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  scrollArea_ = new QScrollArea(this);
  scrollArea_->setObjectName("VeltoVPNQuickEntryScroll");
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setWidgetResizable(true);
  scrollArea_->setMinimumHeight(0);
  scrollArea_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  scrollArea_->setFocusPolicy(Qt::NoFocus);
  installThemedScrollBars(scrollArea_);
  layout->addWidget(scrollArea_, 1);

  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  content_ = new QWidget;
  content_->setObjectName("VeltoVPNQuickEntryContent");
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  contentLayout_->setSpacing(0);
  scrollArea_->setWidget(content_);

  footerButton_ = new QToolButton(this);
  footerButton_->setObjectName("VeltoVPNQuickEntryFooter");
  footerButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  footerButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  footerButton_->setFocusPolicy(Qt::NoFocus);
  footerButton_->hide();
  layout->addWidget(footerButton_, 0);
  // Connected once for the popup's lifetime; query_ is read at the click, so the footer always
  // searches for the current text.
  connect(footerButton_, &QToolButton::clicked, this, [this] { chooseSearch(query_); });
}

// --- Content ---------------------------------------------------------------------------------

void VpnQuickEntryPopup::setHistory(const QStringList& searches,
                                    const QList<QuickEntryItem>& recent, const QStringList& tags) {
  // The mode is part of the comparison because both modes keep their rows in nodes_. Identical
  // data keeps the widgets; only the pill heights are refreshed, as the width may have changed
  // since.
  if (mode_ == Mode::History && searches == recentSearches_ && recent == nodes_ &&
      tags == popularTags_) {
    if (isVisible()) relayoutPills();
    return;
  }
  // An expanded tag list survives a change of searches or connections alone, but collapses when
  // the tags differ or the panel comes back from search mode.
  if (mode_ == Mode::Search || tags != popularTags_) tagsExpanded_ = false;
  mode_ = Mode::History;
  query_.clear();
  recentSearches_ = searches;
  nodes_ = recent;
  popularTags_ = tags;
  selectedNodeId_.clear();
  if (footerSelected_) setFooterSelected(false);
  searchHasMore_ = false;
  rebuild();
}

void VpnQuickEntryPopup::setSearchResults(const QString& rawQuery,
                                          const QList<QuickEntryItem>& results, bool hasMore) {
  // Surrounding blanks do not make a new query: "  paris " and "paris" with the same results
  // return early and leave the user's selection as it is.
  const QString query = rawQuery.trimmed();
  if (mode_ == Mode::Search && query == query_ && results == nodes_ && hasMore == searchHasMore_) {
    return;
  }
  // The selection is carried over by id. With "b" selected, new results b, c keep "b", while c, d
  // select "c", the first row. A selected footer stays selected as long as there is a query, and
  // with no results at all the footer is selected instead of a row.
  const QString previous = selectedNodeId_;
  const bool footerWas = footerSelected_;
  mode_ = Mode::Search;
  tagsExpanded_ = false;
  query_ = query;
  recentSearches_.clear();
  popularTags_.clear();
  nodes_ = results;
  searchHasMore_ = hasMore;
  selectedNodeId_.clear();

  const bool keepFooter = footerWas && !query_.isEmpty();
  if (!keepFooter && footerSelected_) setFooterSelected(false);
  if (!previous.isEmpty()) {
    for (const QuickEntryItem& item : nodes_) {
      // Ids are compared trimmed on both sides, as selectedNodeId_ only ever holds trimmed ids.
      if (item.id.trimmed() == previous) {
        selectedNodeId_ = previous;
        if (footerSelected_) setFooterSelected(false);
        break;
      }
    }
  }
  if (selectedNodeId_.isEmpty() && !footerSelected_) {
    if (!nodes_.isEmpty()) {
      selectedNodeId_ = nodes_.first().id.trimmed();
    } else if (!query_.isEmpty()) {
      setFooterSelected(true);
    }
  } else if (nodes_.isEmpty() && !query_.isEmpty() && !footerSelected_) {
    setFooterSelected(true);
  }
  rebuild();
}

bool VpnQuickEntryPopup::hasNoContent() const {
  // A query without matches still counts as content, because the "No matching locations." line and
  // the footer are shown for it.
  if (mode_ == Mode::Search) return query_.isEmpty();
  return recentSearches_.isEmpty() && nodes_.isEmpty() && popularTags_.isEmpty();
}

void VpnQuickEntryPopup::setFooterSelected(bool selected) {
  footerSelected_ = selected;
  refreshSelection();
}

void VpnQuickEntryPopup::rebuild() {
  // The rows deleted below own these layouts, so the pointers must go first.
  pillLayouts_.clear();
  // The size changes below can reach resizeEvent and so relayoutPills; the flag makes that call
  // return while the rows are half built.
  rebuilding_ = true;
  ++rebuildCount_;
  // Rows are deleted at once, not later, so refreshSelection never finds a row of the previous
  // build. The trailing stretch has no widget, and deleting null does nothing.
  while (QLayoutItem* item = contentLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (mode_ == Mode::Search) {
    addNodeSection(mainWindowText("Search results"), nodes_, false);
    if (nodes_.isEmpty()) {
      auto* empty = new QLabel(mainWindowText("No matching locations."));
      empty->setObjectName("VeltoVPNQuickEntryEmpty");
      contentLayout_->addWidget(empty);
    }
  } else {
    addRecentSearchesSection(mainWindowText("Recent searches"), recentSearches_);
    addNodeSection(mainWindowText("Recent connections"), nodes_, true);
    addPopularTagsSection(mainWindowText("Popular tags"));
  }
  updateFooter();
  // Takes up the spare height when the panel is taller than its rows, which keeps them at the top.
  contentLayout_->addStretch(1);
  content_->adjustSize();
  adjustSize();
  // An open panel closes itself when its last content goes, for instance after the only remaining
  // history list was cleared.
  if (hasNoContent() && isVisible()) hide();
  rebuilding_ = false;
}

QWidget* VpnQuickEntryPopup::createSectionLabel(const QString& title) {
  auto* label = new QLabel(title);
  label->setObjectName("VeltoVPNQuickEntrySection");
  return label;
}

// The click handler is copied into the button's connection, so a handler installed after the rows
// were built takes effect only with the next rebuild.
void VpnQuickEntryPopup::addHistoryHeader(const QString& title, const QString& clearButtonName,
                                          const ClearHandler& handler) {
  auto* header = new QWidget;
  header->setObjectName("VeltoVPNQuickEntryHistoryHeader");
  auto* layout = new QHBoxLayout(header);
  // The same 12, 8, 12 and 4 pixels the style sheet gives a plain section label as padding. The
  // sheet sets that padding to 0 inside this header, so both kinds of heading line up; change the
  // two together.
  layout->setContentsMargins(12, 8, 12, 4);
  layout->setSpacing(0);
  layout->addWidget(createSectionLabel(title), 1);
  auto* clear = new QToolButton;
  clear->setObjectName(clearButtonName);
  clear->setToolButtonStyle(Qt::ToolButtonTextOnly);
  const QString clearText = QCoreApplication::translate("VpnQuickEntryPopup", "Clear");
  clear->setText(clearText);
  // Unlike the footer, rows and pills, this button can be reached with Tab; a mouse click still
  // leaves the focus where it was.
  clear->setFocusPolicy(Qt::TabFocus);
  // "Clear" alone does not tell the two buttons apart, so the name carries the section, as in
  // "Recent searches: Clear".
  const QString name = QStringLiteral("%1: %2").arg(title, clearText);
  clear->setAccessibleName(name);
  clear->setToolTip(name);
  layout->addWidget(clear, 0, Qt::AlignVCenter);
  connect(clear, &QToolButton::clicked, this, [handler] {
    if (handler) handler();
  });
  contentLayout_->addWidget(header);
}

void VpnQuickEntryPopup::addNodeSection(const QString& title, const QList<QuickEntryItem>& rows,
                                        bool clearable) {
  // An empty section gets no heading either; in search mode rebuild adds its own line for that
  // case.
  if (rows.isEmpty()) return;
  if (clearable) {
    addHistoryHeader(title, QStringLiteral("VeltoVPNQuickEntryClearConnections"),
                     clearConnectionsHandler_);
  } else {
    contentLayout_->addWidget(createSectionLabel(title));
  }
  const bool search = mode_ == Mode::Search;
  for (const QuickEntryItem& row : rows) {
    auto* button = new QToolButton;
    button->setObjectName(kItemName);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    const QString id = row.id.trimmed();
    button->setProperty(kNodeIdProperty, id);
    button->setAccessibleName(row.label);
    setWrappedToolTip(button, row.label);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCheckable(search);
    // The test for an empty id matters: selectedNodeId_ is empty while the footer is selected or
    // nothing is, and a row without an id would otherwise match it.
    button->setChecked(search && !footerSelected_ && !id.isEmpty() && id == selectedNodeId_);

    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(16, 6, 16, 6);
    layout->setSpacing(10);
    auto* flag = new QLabel;
    flag->setObjectName("VeltoVPNQuickEntryItemFlag");
    flag->setFixedSize(24, 16);
    flag->setScaledContents(true);
    const QPixmap pixmap = flagPixmap(row.flagCode);
    flag->setPixmap(pixmap);
    flag->setVisible(!pixmap.isNull());
    makeTransparentForMouse(flag);
    layout->addWidget(flag, 0, Qt::AlignVCenter);

    auto* text = new QLabel;
    text->setObjectName("VeltoVPNQuickEntryItemText");
    // The label is data, so any markup in it is shown as written.
    text->setTextFormat(Qt::PlainText);
    text->setText(row.label);
    text->setAlignment(QStyle::visualAlignment(button->layoutDirection(), Qt::AlignLeft) |
                       Qt::AlignVCenter);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    makeTransparentForMouse(text);
    layout->addWidget(text, 1);

    auto* ping = new QLabel;
    ping->setObjectName("VeltoVPNQuickEntryItemPing");
    ping->setText(row.pingMs >= 0 ? QStringLiteral("%1 ms").arg(row.pingMs) : QString());
    ping->setAlignment(QStyle::visualAlignment(button->layoutDirection(), Qt::AlignRight) |
                       Qt::AlignVCenter);
    ping->ensurePolished();
    // A fixed column, wide enough for "999 ms" plus 6 pixels and at least 42. It stays in place
    // when a negative ping leaves the text empty, so the bars and stars line up from row to row.
    ping->setFixedWidth(
        std::max(42, QFontMetrics(ping->font()).horizontalAdvance(QStringLiteral("999 ms")) + 6));
    makeTransparentForMouse(ping);
    layout->addWidget(ping, 0, Qt::AlignVCenter);

    auto* bars = new VeltoSignalBars::Widget;
    bars->setObjectName(kSignalName);
    bars->setLevel(row.signalLevel);
    // The bars take their colours from the last applied theme directly, since the style sheet has
    // no rule for them.
    bars->setColors(QColor(palette_.accent), QColor(palette_.textMuted));
    makeTransparentForMouse(bars);
    layout->addWidget(bars, 0, Qt::AlignVCenter);

    auto* favorite = new QLabel;
    favorite->setObjectName("VeltoVPNQuickEntryItemFavorite");
    favorite->setText(row.favorite ? QStringLiteral("★") : QString());
    favorite->setAlignment(Qt::AlignCenter);
    favorite->setFixedWidth(16);
    if (row.favorite) favorite->setToolTip(mainWindowText("Favorite"));
    makeTransparentForMouse(favorite);
    layout->addWidget(favorite);

    // The page's handler receives the id as it was passed in; the trimmed form serves only for
    // comparing inside the popup.
    const QString rawId = row.id;
    const QString label = row.label;
    connect(button, &QToolButton::clicked, this,
            [this, rawId, label] { chooseNode(rawId, label); });
    contentLayout_->addWidget(button);
  }
}

void VpnQuickEntryPopup::addRecentSearchesSection(const QString& title,
                                                  const QStringList& searches) {
  if (searches.isEmpty()) return;
  addHistoryHeader(title, QStringLiteral("VeltoVPNQuickEntryClearSearches"), clearSearchesHandler_);
  addPillRow(searches, false);
}

void VpnQuickEntryPopup::addPopularTagsSection(const QString& title) {
  if (popularTags_.isEmpty()) return;
  contentLayout_->addWidget(createSectionLabel(title));
  // With 31 tags the first 30 are shown followed by the "…" pill; with exactly 30 all are shown
  // and there is no "…". Once expanded, the whole list goes in.
  const bool more = popularTags_.size() > kTagLimit && !tagsExpanded_;
  addPillRow(more ? popularTags_.mid(0, kTagLimit) : popularTags_, more);
}

void VpnQuickEntryPopup::addPillRow(const QStringList& texts, bool withMore) {
  auto* row = new QWidget;
  row->setObjectName("VeltoVPNQuickEntryPillRow");
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  auto* flow = new FlowLayout(row, 0, 6, 6);
  flow->setContentsMargins(12, 4, 12, 8);
  // Remembered so that relayoutPills can fix the row's height, which depends on how the pills
  // wrap.
  pillLayouts_.append(flow);
  for (const QString& text : texts) {
    auto* pill = new QToolButton;
    pill->setObjectName("VeltoVPNQuickEntryPill");
    pill->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // A search or a tag is data: an '&' in it is shown, not taken as a shortcut mark.
    pill->setText(mnemonicSafeText(text));
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pill->setFocusPolicy(Qt::NoFocus);
    // Captures the original text rather than the button's caption, whose '&' may have been altered
    // for display.
    connect(pill, &QToolButton::clicked, this, [this, text] { chooseSearch(text); });
    flow->addWidget(pill);
  }
  if (withMore) {
    auto* more = new QToolButton;
    more->setObjectName("VeltoVPNQuickEntryPillMore");
    more->setToolButtonStyle(Qt::ToolButtonTextOnly);
    more->setText(QStringLiteral("…"));
    more->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    more->setFocusPolicy(Qt::NoFocus);
    connect(more, &QToolButton::clicked, this, [this] {
      tagsExpanded_ = true;
      // Rebuilding right here would delete this very button while its click is still being
      // delivered, so it waits for the event loop.
      scheduleRebuild();
    });
    flow->addWidget(more);
  }
  contentLayout_->addWidget(row);
}

void VpnQuickEntryPopup::relayoutPills() {
  // During a rebuild the list is incomplete; rebuild's callers and resizeEvent lay the pills out
  // afterwards.
  if (rebuilding_ || pillLayouts_.isEmpty()) return;
  QWidget* viewport = scrollArea_->viewport();
  // The content fills the viewport's width and has no margins of its own, so each pill row is
  // exactly this wide. Before the first layout the width can be 0, and no height can be worked
  // out.
  const int width = viewport->width();
  if (width < 1) return;
  for (FlowLayout* flow : pillLayouts_) {
    QWidget* row = flow->parentWidget();
    if (row == nullptr) continue;
    const int height = flow->heightForWidth(width);
    row->setFixedHeight(height);
    flow->setGeometry(QRect(0, 0, width, height));
  }
  // Makes the scroll area take the new row heights into account.
  content_->updateGeometry();
}

// Several requests before the next turn of the event loop lead to one rebuild. The timer is bound
// to this object, so it does not fire after the popup is destroyed.
void VpnQuickEntryPopup::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // showAbove may have done the work already and cleared the flag.
    if (!rebuildPending_) return;
    rebuildPending_ = false;
    rebuild();
    if (isVisible()) relayoutPills();
  });
}

// --- Selection -------------------------------------------------------------------------------

void VpnQuickEntryPopup::refreshSelection() {
  const bool search = mode_ == Mode::Search;
  // Updates the existing buttons in place, so moving the selection with the keyboard rebuilds
  // nothing.
  for (QToolButton* button : content_->findChildren<QToolButton*>(kItemName)) {
    button->setCheckable(search);
    const QString id = button->property(kNodeIdProperty).toString();
    const bool checked = search && !footerSelected_ && !id.isEmpty() && id == selectedNodeId_;
    button->setChecked(checked);
    // Keeps the selected row in view with 6 pixels to spare above and below when the list is
    // scrolled.
    if (checked) scrollArea_->ensureWidgetVisible(button, 0, 6);
  }
  updateFooter();
}

// The footer belongs to search mode with a query; otherwise it is hidden, unchecked and without
// text. Its wording depends on nodes_, so it must run after the results are stored.
void VpnQuickEntryPopup::updateFooter() {
  const bool shown = mode_ == Mode::Search && !query_.isEmpty();
  footerButton_->setVisible(shown);
  footerButton_->setCheckable(shown);
  footerButton_->setChecked(shown && footerSelected_);
  QString text;
  if (shown) {
    text = nodes_.isEmpty() ? mainWindowText("Browse in Locations")
                            : mainWindowText("See all matches in Locations ›");
  }
  footerButton_->setText(text);
  footerButton_->setAccessibleName(text);
}

bool VpnQuickEntryPopup::moveSelection(int delta) {
  if (mode_ != Mode::Search || query_.isEmpty()) return false;
  const int n = static_cast<int>(nodes_.size());
  // Positions 0 to n - 1 are the rows and n is the footer. A selection that matches no row counts
  // as position 0.
  int current = 0;
  if (footerSelected_) {
    current = n;
  } else {
    for (int i = 0; i < n; ++i) {
      if (nodes_[i].id.trimmed() == selectedNodeId_) {
        current = i;
        break;
      }
    }
  }
  // The ends do not wrap. With three rows, Down from the last (2) reaches the footer (3) and a
  // further Down stays there; Up from row 0 stays at 0. Without rows the footer is the only
  // position.
  const int next = std::clamp(current + delta, 0, n);
  if (next == n) {
    if (!footerSelected_) {
      // Row and footer are never selected together, so the id is dropped before the footer takes
      // over.
      selectedNodeId_.clear();
      setFooterSelected(true);
    }
  } else {
    selectedNodeId_ = nodes_[next].id.trimmed();
    // Set directly instead of through setFooterSelected, so the buttons are refreshed once, with
    // both the id and the flag in place.
    footerSelected_ = false;
    refreshSelection();
  }
  // True even when the selection could not move, so the key counts as consumed at either end.
  return true;
}

bool VpnQuickEntryPopup::activateSelection() {
  if (mode_ != Mode::Search) return false;
  if (footerSelected_) {
    chooseSearch(query_);
    return true;
  }
  if (nodes_.isEmpty()) return false;
  // The first row stands in when the selected id matches none.
  const QuickEntryItem* chosen = &nodes_.first();
  for (const QuickEntryItem& item : nodes_) {
    if (item.id.trimmed() == selectedNodeId_) {
      chosen = &item;
      break;
    }
  }
  chooseNode(chosen->id, chosen->label);
  return true;
}

void VpnQuickEntryPopup::chooseNode(const QString& id, const QString& label) {
  // Copies: the handler may rebuild the rows these came from.
  const NodeHandler handler = nodeHandler_;
  if (handler) handler(id, label);
  hide();
}

// The footer and Return pass query_ itself by reference, and a handler that calls setHistory
// clears it, hence the copy. The handler is copied too, so replacing it during the call does not
// destroy the function being run. Hiding comes last and happens even without a handler.
void VpnQuickEntryPopup::chooseSearch(const QString& text) {
  const SearchHandler handler = searchHandler_;
  const QString copy = text;
  if (handler) handler(copy);
  hide();
}

// --- Placement and painting -------------------------------------------------------------------

bool VpnQuickEntryPopup::showAbove(QWidget* anchor, QWidget* topLimit) {
  QWidget* parent = parentWidget();
  if (anchor == nullptr || parent == nullptr) return false;
  // Carries out a waiting rebuild now, so the height below is measured on the current rows; the
  // timer then finds nothing to do.
  if (rebuildPending_) {
    rebuildPending_ = false;
    rebuild();
    if (isVisible()) relayoutPills();
  }
  // The popup is placed in its parent's coordinates, so the anchor's and the limit's positions are
  // mapped there first.
  const QRect a(anchor->mapTo(parent, QPoint(0, 0)), anchor->size());
  if (topLimit != nullptr) {
    const int limitBottom = topLimit->mapTo(parent, QPoint(0, topLimit->height())).y();
    const int top = std::max(0, limitBottom + 18);
    // With the limit's bottom at 100 the panel may start at 118. An anchor at 300 leaves 182
    // pixels and the panel fills them; an anchor at 270 leaves 152, under 160, and the natural
    // height below is used.
    const int available = a.top() - top;
    if (available >= 160) {
      setFixedSize(a.width(), available);
      setGeometry(a.x(), top, a.width(), available);
      show();
      raise();
      relayoutPills();
      return true;
    }
  }
  // The natural height is the content's: the scroll area's vertical policy (Ignored, so that a
  // fixed height can cut it) gives the layout's own size hint no height at all.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  content_->ensurePolished();
  // Wrapping pills make the height depend on the width, so it is asked for at the anchor's width
  // where the layout supports that.
  int natural = content_->hasHeightForWidth() ? content_->heightForWidth(a.width())
                                              : content_->sizeHint().height();
  // isVisibleTo, because isVisible is false for the footer as long as the popup itself is hidden.
  if (footerButton_->isVisibleTo(this)) natural += footerButton_->sizeHint().height();
  // Never reaches above the parent's top edge: a natural height of 220 under an anchor at 150
  // gives 150, and the rest scrolls. An anchor at the very top leaves nothing to show.
  const int height = std::min(natural, a.top());
  if (height <= 0) return false;
  setFixedSize(a.width(), height);
  setGeometry(a.x(), a.top() - height, a.width(), height);
  show();
  raise();
  // Only now does the viewport have its final width for wrapping the pills.
  relayoutPills();
  return true;
}

void VpnQuickEntryPopup::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  setStyleSheet(popupStyleSheet(palette));
  // The style sheet does not colour the signal bars, so the existing ones are set by hand; rows
  // built later read palette_.
  for (auto* bars : findChildren<VeltoSignalBars::Widget*>(kSignalName)) {
    bars->setColors(QColor(palette.accent), QColor(palette.textMuted));
  }
  update();
}

// Presses and releases on the panel's bare areas end here instead of acting on the page beneath.
void VpnQuickEntryPopup::mousePressEvent(QMouseEvent* event) { event->accept(); }
void VpnQuickEntryPopup::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void VpnQuickEntryPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(0, 0, width(), height());
  QPainterPath path;
  // The outline has top corners of radius 8 (arcs in 16 by 16 boxes) and square bottom corners,
  // where the panel meets the anchor's top edge.
  path.moveTo(r.left() + 8, r.top());
  path.lineTo(r.right() - 8, r.top());
  path.arcTo(QRectF(r.right() - 16, r.top(), 16, 16), 90, -90);
  path.lineTo(r.right(), r.bottom());
  path.lineTo(r.left(), r.bottom());
  path.lineTo(r.left(), r.top() + 8);
  path.arcTo(QRectF(r.left(), r.top(), 16, 16), 180, -90);
  path.closeSubpath();
  QColor fill(palette_.surface);
  // Without a valid surface colour in the theme, the widget's own window colour fills the panel.
  if (!fill.isValid()) fill = palette().color(QPalette::Window);
  painter.fillPath(path, fill);
  painter.setPen(QPen(QColor(palette_.surfaceBorder), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
}

void VpnQuickEntryPopup::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // A new width wraps the pills differently, so their row heights must be worked out again.
  relayoutPills();
}

void VpnQuickEntryPopup::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (tagsExpanded_) {
    tagsExpanded_ = false;
    // Deferred because hiding often happens inside the click of a row or pill, by way of
    // chooseNode or chooseSearch, and an immediate rebuild would delete that button mid-click.
    scheduleRebuild();
  }
}

}  // namespace velto::gui
