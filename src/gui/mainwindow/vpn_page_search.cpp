// The VPN page's quick search: when the quick-entry popup opens and closes, the keyboard and
// focus rules while it is open, the search index and the popup's four handlers.
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "gui/mainwindow/vpn_page.h"

namespace velto::gui {
namespace {

bool isInside(const QWidget* widget, const QWidget* container) {
  return widget != nullptr && container != nullptr &&
         (widget == container || container->isAncestorOf(widget));
}

}  // namespace

void VpnPage::rebuildSearchIndex() {
  quickSearch_.rebuild(nodeGroups_, nodes_);
  favoriteIds_ = quickSearch_.favoriteIds();
}

void VpnPage::hideQuickEntry() {
  quickEntryTimer_->stop();
  // Also before the popup is built: the search field may hold the focus without it (a focus-in
  // after a dismissal opens nothing), and hiding gives the focus up all the same.
  if (quickEntry_ != nullptr) quickEntry_->hide();
  onQuickEntryHidden();
}

void VpnPage::dismissQuickEntry() {
  suppressQuickEntry_ = true;
  hideQuickEntry();
  if (searchField_->hasFocus()) searchField_->clearFocus();
}

void VpnPage::setPopularTags(const QStringList& tags) {
  if (tags == popularTags_) return;
  popularTags_ = tags;
  if (quickEntryVisible()) refreshQuickEntry();
}

void VpnPage::clearSearchText() {
  if (searchField_->text().isEmpty()) return;
  const bool old = clearingSearch_;
  clearingSearch_ = true;
  searchField_->clear();
  clearingSearch_ = old;
}

void VpnPage::onSearchTextChanged() {
  if (clearingSearch_) return;
  if (!searchField_->hasFocus() && !quickEntryVisible()) return;
  if (searchField_->hasFocus()) suppressQuickEntry_ = false;
  quickEntryTimer_->start();
}

void VpnPage::openQuickEntry() {
  if (suppressQuickEntry_ || (!searchField_->hasFocus() && !quickEntryVisible())) return;
  quickEntry();
  refreshQuickEntry();
  if (quickEntry_->hasNoContent() || !quickEntry_->showAbove(searchField_, statusCard_)) return;
  setPopupOpen(true);
  qApp->removeEventFilter(this);
  qApp->installEventFilter(this);
  QWidget* w = window();
  if (w != watchedWindow_ && watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = w;
  w->removeEventFilter(this);
  w->installEventFilter(this);
}

void VpnPage::refreshQuickEntry() {
  if (quickEntry_ == nullptr) return;
  const QString q = searchField_->text().trimmed();
  if (q.isEmpty()) {
    if (store_ != nullptr) {
      quickEntry_->setHistory(store_->recentSearches(),
                              quickSearch_.recentItems(store_->recentNodes(), &nodes_),
                              popularTags_);
    } else {
      quickEntry_->setHistory({}, {}, popularTags_);
    }
    return;
  }
  bool hasMore = false;
  const QList<QuickEntryItem> items = quickSearch_.search(q, 10, &hasMore, &nodes_);
  quickEntry_->setSearchResults(q, items, hasMore);
}

void VpnPage::submitSearch() {
  const QString q = searchField_->text().trimmed();
  if (q.isEmpty()) return;
  quickEntry();
  refreshQuickEntry();
  if (quickEntry_->activateSelection()) return;
  suppressQuickEntry_ = true;
  quickEntryTimer_->stop();
  quickEntry_->hide();
  onQuickEntryHidden();
  clearSearchText();
  emit openLocationsSearchRequested(q);
}

void VpnPage::connectQuickEntryNode(const QString& id, const QString& label) {
  suppressQuickEntry_ = true;
  clearSearchText();
  quickEntryTimer_->stop();
  if (quickEntry_ != nullptr) quickEntry_->hide();
  onQuickEntryHidden();
  emit connectNodeRequested(id, label);
}

void VpnPage::scheduleQuickEntryRefocus() {
  QTimer::singleShot(0, this, [this] {
    if (!isVisible() || !quickEntryVisible()) return;
    refreshQuickEntry();
    searchField_->setFocus(Qt::OtherFocusReason);
  });
}

void VpnPage::setPopupOpen(bool open) {
  if (searchField_->property("veltoPopupOpen").toBool() == open) return;
  searchField_->setProperty("veltoPopupOpen", open);
  searchField_->style()->unpolish(searchField_);
  searchField_->style()->polish(searchField_);
}

void VpnPage::onQuickEntryHidden() {
  qApp->removeEventFilter(this);
  if (watchedWindow_ != nullptr) {
    watchedWindow_->removeEventFilter(this);
    watchedWindow_ = nullptr;
  }
  setPopupOpen(false);
  if (searchField_->hasFocus()) searchField_->clearFocus();
}

// The quick-entry part of the page's event filter; true consumes the event.
bool VpnPage::quickEntryEvent(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  auto* widget = qobject_cast<QWidget*>(watched);

  if (watched == searchField_ && type == QEvent::MouseButtonPress) {
    suppressQuickEntry_ = false;
    QTimer::singleShot(0, this, [this] {
      if (searchField_->hasFocus() && !quickEntryVisible()) openQuickEntry();
    });
  } else if (watched == searchField_ && type == QEvent::FocusIn && !suppressQuickEntry_) {
    openQuickEntry();
  }
  // Everything else concerns an open popup, or one that has been built.
  if (quickEntry_ == nullptr) return false;

  const bool visible = quickEntry_->isVisible();
  if (type == QEvent::FocusOut && visible &&
      (watched == searchField_ || isInside(widget, quickEntry_))) {
    // A press that moves the focus is judged by the press itself (below).
    if (QApplication::mouseButtons() == Qt::NoButton) {
      QTimer::singleShot(0, this, [this] {
        if (!quickEntryVisible()) return;
        QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && !isInside(focus, quickEntry_) && !isInside(focus, searchField_)) {
          hideQuickEntry();
        }
      });
    }
    return false;
  }
  if (watched == quickEntry_ && type == QEvent::Hide) {
    onQuickEntryHidden();
    return false;
  }
  if (!visible) return false;
  if (watched == watchedWindow_ && (type == QEvent::Resize || type == QEvent::Move)) {
    hideQuickEntry();
    return false;
  }
  if (type == QEvent::MouseButtonPress && widget != nullptr && !isInside(widget, quickEntry_) &&
      !isInside(widget, searchField_)) {
    hideQuickEntry();
    return false;  // the press still reaches its widget
  }
  if (type != QEvent::KeyPress) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Escape && (watched == searchField_ || isInside(widget, quickEntry_))) {
    hideQuickEntry();
    return true;
  }
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
    auto* searches = quickEntry_->findChild<QToolButton*>("VeltoVPNQuickEntryClearSearches");
    auto* connections = quickEntry_->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections");
    QWidget* target = nullptr;
    if (key == Qt::Key_Tab) {
      if (watched == searchField_) target = searches != nullptr ? searches : connections;
      if (searches != nullptr && watched == searches) target = connections;
      if (target == nullptr) return false;
      target->setFocus(Qt::TabFocusReason);
      return true;
    }
    if (connections != nullptr && watched == connections) {
      target = searches != nullptr ? static_cast<QWidget*>(searches) : searchField_;
    }
    if (searches != nullptr && watched == searches) target = searchField_;
    if (target == nullptr) return false;
    target->setFocus(Qt::BacktabFocusReason);
    return true;
  }
  if ((key == Qt::Key_Up || key == Qt::Key_Down) && watched == searchField_) {
    return quickEntry_->moveSelection(key == Qt::Key_Up ? -1 : 1);
  }
  return false;
}

}  // namespace velto::gui
