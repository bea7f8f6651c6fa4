// The page's search: a query spans all tabs until the user limits it to one by clicking a tab;
// Escape on the tab bar or "Show all matches" widens it again. Ending a search brings back the
// tab and the scroll position the user had when it began.
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QWheelEvent>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/locations/locations_page.h"
#include "gui/widgets/locations_tree_view.h"

namespace velto::gui {

void LocationsPage::searchTextChanged(const QString& text) {
  emit browseChanged();
  const bool blank = text.trimmed().isEmpty();
  const bool was = searchActive_;
  const bool ended = blank && was;
  const bool began = !blank && !was;
  if (ended) {
    int index = preSearchTabIndex_;
    if (index < 0 || index >= tabBar_->count()) index = -1;
    {
      const QSignalBlocker blocker(tabBar_);
      tabBar_->setCurrentIndex(index);
    }
    currentTabKey_ = index >= 0 && index < tabKeys_.size() ? tabKeys_.at(index) : QString();
    searchScopeTabIndex_ = -1;
    setSearchGlobal(false);
  }
  if (began) {
    if (!currentTabKey_.isEmpty()) savedScrollByTab_.insert(currentTabKey_, scrollValue());
    preSearchTabIndex_ = tabBar_->currentIndex();
    searchScopeTabIndex_ = -1;
    setSearchGlobal(true);
  }
  searchActive_ = !blank;
  filterModel_->setFilterText(text);
  updateViewState();
  if (ended) {
    const auto saved = savedScrollByTab_.constFind(currentTabKey_);
    if (saved != savedScrollByTab_.constEnd()) {
      scheduleScrollRestore(currentTabKey_, saved.value(), true, false);
    }
  }
  if (began) {
    treeView_->expandAll();
    updateActions();
  }
}

void LocationsPage::setSearchGlobal(bool global) {
  if (!tabBar_) return;
  const QVariant current = tabBar_->property("veltoSearchGlobal");
  if (current.isValid() && current.toBool() == global) return;
  tabBar_->setProperty("veltoSearchGlobal", global);
  tabBar_->style()->unpolish(tabBar_);
  tabBar_->style()->polish(tabBar_);
  tabBar_->update();
}

void LocationsPage::showSearch(const QString& text) {
  pendingProfileId_.clear();
  if (isProfilesTabCurrent()) {
    const int tab = firstEnabledTierTab();
    if (tab >= 0) tabBar_->setCurrentIndex(tab);
  }
  searchField_->setText(text.trimmed());
  searchField_->setFocus(Qt::OtherFocusReason);
  searchField_->selectAll();
}

// A key press, wheel turn or click in the tree: the user has moved the view, so the tab stops
// following the revealed server.
void LocationsPage::browsedInTree() {
  if (!hasSearchText()) followTabKeys_.remove(currentTabKey_);
  emit browseChanged();
}

bool LocationsPage::eventFilter(QObject* watched, QEvent* event) {
  if (treeView_ && watched == treeView_ && event->type() == QEvent::KeyPress) {
    browsedInTree();
  } else if (treeView_ &&
             (watched == treeView_->viewport() || watched == treeView_->verticalScrollBar()) &&
             (event->type() == QEvent::Wheel || event->type() == QEvent::MouseButtonPress)) {
    // The viewport hands its wheel events on to the scroll bar: one turn is one cause.
    const bool forwarded = event->type() == QEvent::Wheel &&
                           watched == treeView_->verticalScrollBar() && event == lastWheel_ &&
                           static_cast<QWheelEvent*>(event)->timestamp() == lastWheelTime_;
    if (event->type() == QEvent::Wheel) {
      lastWheel_ = event;
      lastWheelTime_ = static_cast<QWheelEvent*>(event)->timestamp();
    }
    if (!forwarded) browsedInTree();
  }
  if (watched == tabBar_ && hasSearchText() && !isProfilesTabCurrent() && tabBarEvent(event)) {
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The tab bar during a search; true when the event is consumed.
bool LocationsPage::tabBarEvent(QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape || searchScopeTabIndex_ < 0) {
      return false;
    }
    searchScopeTabIndex_ = -1;
    setSearchGlobal(true);
    updateViewState();
    emit browseChanged();
    return true;
  }
  if (event->type() != QEvent::MouseButtonPress) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const int tab = tabBar_->tabAt(mouse->position().toPoint());
  if (tab >= 0 && tab < tabKeys_.size() && tabKeys_.at(tab) == QLatin1String(kProfilesTabKey)) {
    return false;
  }
  if (mouse->button() != Qt::LeftButton || tab < 0 || !tabBar_->isTabEnabled(tab)) return false;
  if (tab == searchScopeTabIndex_) {
    searchScopeTabIndex_ = -1;
    setSearchGlobal(true);
  } else {
    searchScopeTabIndex_ = tab;
    setSearchGlobal(false);
    if (tabBar_->currentIndex() != tab) {
      const QSignalBlocker blocker(tabBar_);
      tabBar_->setCurrentIndex(tab);
    }
  }
  updateViewState();
  emit browseChanged();
  return true;
}

}  // namespace velto::gui
