#include "gui/locations/locations_page.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/locations_tree_view.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

LocationsPage::LocationsPage(QWidget* parent) : QWidget(parent) {
  setObjectName("VeltoLocationsPage");
  buildWidgets();
  connectWidgets();
  updateRefreshButton();
}

LocationsPage::~LocationsPage() = default;

void LocationsPage::buildWidgets() {
  model_ = new CatalogTreeModel(this);
  filterModel_ = new CatalogFilterModel(this);
  filterModel_->setSourceModel(model_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  // Made without a parent: it becomes the list stack's child below, and the stacks take its
  // search field and action bar.
  profilesPane_ = new ProfilesPane();

  toolsStack_ = new QStackedWidget(this);
  toolsStack_->setObjectName("VeltoLocationsTools");
  searchField_ = new QLineEdit(toolsStack_);
  searchField_->setObjectName("VeltoLocationsSearch");
  searchField_->setPlaceholderText(tr("Search locations or nodes"));
  searchField_->setClearButtonEnabled(true);
  alignLineEditLeading(searchField_);
  toolsStack_->addWidget(searchField_);
  toolsStack_->addWidget(profilesPane_->searchField());
  layout->addWidget(toolsStack_);

  messageLabel_ = createMutedWrappedLabel(QString());
  messageLabel_->setObjectName("VeltoLocationsMessage");
  messageLabel_->hide();
  layout->addWidget(messageLabel_);

  auto* listGroup = new QWidget(this);
  listGroup->setObjectName("VeltoLocationsListGroup");
  auto* listLayout = new QVBoxLayout(listGroup);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  tabBar_ = new QTabBar(listGroup);
  tabBar_->setObjectName("VeltoLocationsTabs");
  tabBar_->setExpanding(true);
  tabBar_->setDrawBase(false);
  tabBar_->setUsesScrollButtons(true);
  tabBar_->installEventFilter(this);
  listLayout->addWidget(tabBar_);

  listStack_ = new QStackedWidget(listGroup);
  listStack_->setObjectName("VeltoLocationsListStack");
  treeView_ = new LocationsTreeView(listStack_);
  treeView_->setObjectName("VeltoLocationsTree");
  treeView_->setModel(filterModel_);
  treeView_->setHeaderHidden(true);
  treeView_->setItemDelegate(new LocationsItemDelegate(treeView_, LocationsItemDelegate::LocationsTree));
  treeView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  treeView_->setUniformRowHeights(false);
  treeView_->setAnimated(false);
  treeView_->setAlternatingRowColors(false);
  treeView_->installEventFilter(this);
  treeView_->viewport()->installEventFilter(this);
  treeView_->verticalScrollBar()->installEventFilter(this);
  listStack_->addWidget(treeView_);

  emptyPage_ = new QWidget(listStack_);
  emptyPage_->setObjectName("VeltoLocationsEmptyPage");
  auto* emptyLayout = new QVBoxLayout(emptyPage_);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  emptyLayout->setSpacing(10);
  emptyLayout->addStretch(1);
  emptyLabel_ = new QLabel(tr("Locations will appear after the catalog loads."), emptyPage_);
  emptyLabel_->setObjectName("VeltoLocationsEmpty");
  markMuted(emptyLabel_);
  emptyLabel_->setWordWrap(true);
  emptyLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  emptyLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  emptyLayout->addWidget(emptyLabel_);
  showAllMatchesButton_ = new QPushButton(tr("Show all matches"), emptyPage_);
  showAllMatchesButton_->setObjectName("VeltoLocationsShowAllMatches");
  showAllMatchesButton_->hide();
  emptyLayout->addWidget(showAllMatchesButton_, 0, Qt::AlignHCenter);
  emptyLayout->addStretch(1);
  listStack_->addWidget(emptyPage_);
  listStack_->addWidget(profilesPane_);
  listLayout->addWidget(listStack_, 1);
  layout->addWidget(listGroup, 1);

  auto* actions = new QWidget(this);
  actions->setObjectName("VeltoLocationsActions");
  auto* actionsLayout = new QHBoxLayout(actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(8);
  const auto toolButton = [actions](const char* name) {
    auto* button = new QToolButton(actions);
    button->setObjectName(name);
    button->setFixedSize(42, 42);
    button->setIconSize(QSize(20, 20));
    return button;
  };
  toggleGroupsButton_ = toolButton("VeltoLocationsToggleGroups");
  refreshButton_ = toolButton("VeltoLocationsRefresh");
  refreshButton_->setToolTip(tr("Refresh locations"));
  refreshButton_->setAccessibleName(tr("Refresh locations"));
  importButton_ = toolButton("VeltoProfilesImport");
  importButton_->setToolTip(tr("Import Profile..."));
  importButton_->setAccessibleName(tr("Import Profile..."));
  importButton_->setFocusPolicy(Qt::TabFocus);
  actionsLayout->addWidget(refreshButton_);
  actionsLayout->addWidget(importButton_);
  actionsLayout->addWidget(toggleGroupsButton_);
  actionsLayout->addStretch(1);

  actionStack_ = new QStackedWidget(actions);
  auto* connectRow = new QWidget(actionStack_);
  auto* connectLayout = new QHBoxLayout(connectRow);
  connectLayout->setContentsMargins(0, 0, 0, 0);
  connectLayout->addStretch(1);
  connectButton_ = new QPushButton(tr("Connect"), connectRow);
  connectButton_->setObjectName("VeltoLocationsConnect");
  connectButton_->setProperty("veltoPrimaryRole", "connect");
  connectButton_->setFixedHeight(42);
  connectButton_->setEnabled(false);
  connectLayout->addWidget(connectButton_);
  actionStack_->addWidget(connectRow);
  actionStack_->addWidget(profilesPane_->actionBar());
  actionsLayout->addWidget(actionStack_);
  layout->addWidget(actions);

  setTabOrder(tabBar_, treeView_);
}

void LocationsPage::connectWidgets() {
  // Every cause of browseChanged moves the generation, which is what drops deferred work that
  // would act on a view the user has moved since.
  connect(this, &LocationsPage::browseChanged, this, [this] {
    ++browseGeneration_;
    pendingProfileId_.clear();
  });
  connect(searchField_, &QLineEdit::textChanged, this, &LocationsPage::searchTextChanged);
  connect(profilesPane_->searchField(), &QLineEdit::textEdited, this,
          [this] { emit browseChanged(); });
  connect(tabBar_, &QTabBar::currentChanged, this, &LocationsPage::tabChanged);
  connect(treeView_, &LocationsTreeView::smartConnectActivated, this,
          [this](const QModelIndex& index) {
            const QString selector = index.data(CatalogTreeModel::SmartSelectorRole).toString();
            if (!selector.isEmpty() && !busy_ && !hasSearchText()) {
              emit connectSmartRequested(selector);
            }
          });
  connect(treeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { updateActions(); });
  connect(treeView_, &QTreeView::expanded, this, [this] { updateActions(); });
  connect(treeView_, &QTreeView::collapsed, this, [this] { updateActions(); });
  connect(treeView_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    const QString id = index.data(CatalogTreeModel::NodeIdRole).toString();
    if (!id.trimmed().isEmpty()) emit connectNodeRequested(id, labelForNodeId(id));
  });
  if (auto* delegate = qobject_cast<LocationsItemDelegate*>(treeView_->itemDelegate())) {
    connect(delegate, &LocationsItemDelegate::favoriteClicked, this,
            [this](const QModelIndex& index, bool favorite) {
              const QString id = index.data(CatalogTreeModel::NodeIdRole).toString().trimmed();
              if (!id.isEmpty()) emit favoriteNodeRequested(id, favorite);
            });
  }
  connect(showAllMatchesButton_, &QPushButton::clicked, this, [this] {
    searchScopeTabIndex_ = -1;
    setSearchGlobal(true);
    updateViewState();
  });
  connect(toggleGroupsButton_, &QToolButton::clicked, this, &LocationsPage::toggleGroups);
  connect(refreshButton_, &QToolButton::clicked, this, [this] {
    if (isProfilesTabCurrent()) {
      profilesPane_->refresh();
    } else if (refreshCooldownSeconds_ <= 0) {
      emit refreshRequested();
    }
  });
  connect(importButton_, &QToolButton::clicked, this,
          [this] { profilesPane_->openEditor(ProfileOperation::Import, ProfileInfo{}); });
  connect(connectButton_, &QPushButton::clicked, this, [this] {
    const ConnectTarget target = connectTarget();
    if (target.kind == TargetKind::Node) emit connectNodeRequested(target.id, target.label);
    if (target.kind == TargetKind::Smart) emit connectSmartRequested(target.id);
  });
  connect(profilesPane_, &ProfilesPane::refreshRequested, this, &LocationsPage::profilesRequested);
  connect(profilesPane_, &ProfilesPane::actionsChanged, this, [this] { updateRefreshButton(); });
}

QString LocationsPage::currentKey() const {
  const int index = tabBar_ ? tabBar_->currentIndex() : -1;
  return index >= 0 && index < tabKeys_.size() ? tabKeys_.at(index) : QString();
}

bool LocationsPage::listShowsTree() const {
  return listStack_ && listStack_->currentWidget() == treeView_;
}

bool LocationsPage::listShowsProfiles() const {
  return listStack_ && listStack_->currentWidget() == profilesPane_;
}

bool LocationsPage::hasSearchText() const {
  return searchField_ && !searchField_->text().trimmed().isEmpty();
}

bool LocationsPage::isProfilesTabCurrent() const {
  return currentKey() == QLatin1String(kProfilesTabKey);
}

bool LocationsPage::currentItemFlag(int which) const {
  if (!treeView_) return false;
  return treeView_->currentIndex().data(CatalogTreeModel::SelectedRole + which).toBool();
}

void LocationsPage::setFavoriteNodeIds(const QSet<QString>& ids) { model_->setFavoriteNodeIds(ids); }

void LocationsPage::setConnectionState(const QString& connectedMatch, bool busy) {
  model_->setConnectedMatch(connectedMatch);
  if (busy == busy_) return;
  busy_ = busy;
  updateActions();
}

void LocationsPage::setRefreshCooldown(int seconds) {
  refreshCooldownSeconds_ = qMax(0, seconds);
  updateRefreshButton();
}

void LocationsPage::clearStatusMessage() {
  messageLabel_->clear();
  messageLabel_->hide();
}

bool LocationsPage::anyTopRowExpanded() const {
  if (!treeView_ || !treeView_->isVisible() || !treeView_->model()) return false;
  const QModelIndex root = treeView_->rootIndex();
  const int rows = filterModel_->rowCount(root);
  for (int row = 0; row < rows; ++row) {
    if (treeView_->isExpanded(filterModel_->index(row, 0, root))) return true;
  }
  return false;
}

void LocationsPage::updateActions() {
  if (!treeView_) return;
  const bool browse = listShowsTree() && !hasSearchText();
  const bool live = browse && !busy_;
  treeView_->setStickyGroupHeaderEnabled(browse);
  treeView_->setSmartConnectState(browse, live);
  if (auto* delegate = qobject_cast<LocationsItemDelegate*>(treeView_->itemDelegate())) {
    delegate->setSmartConnectState(browse, live);
  }
  treeView_->viewport()->update();

  const QModelIndex root = treeView_->rootIndex();
  const int rows = filterModel_->rowCount(root);
  bool anyParent = false;
  for (int row = 0; row < rows && !anyParent; ++row) {
    anyParent = filterModel_->hasChildren(filterModel_->index(row, 0, root));
  }
  const bool toggleUsable = treeView_->isVisible() && !hasSearchText() && rows > 0 && anyParent;
  toggleGroupsButton_->setVisible(toggleUsable);
  toggleGroupsButton_->setEnabled(toggleUsable);
  const bool expanded = anyTopRowExpanded();
  const QString toggleText =
      expanded ? tr("Collapse location groups") : tr("Expand location groups");
  toggleGroupsButton_->setIcon(expanded ? collapseIcon_ : expandIcon_);
  toggleGroupsButton_->setToolTip(toggleText);
  toggleGroupsButton_->setAccessibleName(toggleText);

  const ConnectTarget target = connectTarget();
  connectButton_->setEnabled(target.kind != TargetKind::None && !busy_);
  QString text = tr("Connect");
  if (target.kind == TargetKind::Node) text = tr("Connect selected location");
  if (target.kind == TargetKind::Smart) {
    const QString label = target.label.trimmed();
    text = label.isEmpty() ? tr("Connect auto-selected server")
                           : tr("Connect auto-selected server in %1").arg(label);
  }
  connectButton_->setToolTip(text);
  connectButton_->setAccessibleName(text);
}

void LocationsPage::updateRefreshButton() {
  if (!refreshButton_) return;
  importButton_->setEnabled(!profilesPane_->isMutationPending() &&
                            !profilesPane_->isConnectionBusy());
  QString text;
  if (isProfilesTabCurrent()) {
    refreshButton_->setEnabled(!profilesPane_->isLoading() && !profilesPane_->isMutationPending());
    text = tr("Refresh profiles");
  } else if (refreshCooldownSeconds_ > 0) {
    refreshButton_->setEnabled(false);
    text = tr("Refresh available in %1s").arg(refreshCooldownSeconds_);
  } else {
    refreshButton_->setEnabled(true);
    text = tr("Refresh locations");
  }
  refreshButton_->setToolTip(text);
  refreshButton_->setAccessibleName(text);
}

void LocationsPage::toggleGroups() {
  if (!treeView_ || !model_) return;
  followTabKeys_.remove(currentTabKey_);
  emit browseChanged();
  {
    const QSignalBlocker blocker(treeView_);
    if (anyTopRowExpanded()) {
      treeView_->collapseAll();
    } else {
      const QModelIndex root = treeView_->rootIndex();
      const int rows = filterModel_->rowCount(root);
      for (int row = 0; row < rows; ++row) {
        const QModelIndex child = filterModel_->index(row, 0, root);
        if (filterModel_->hasChildren(child)) treeView_->expand(child);
      }
    }
  }
  updateActions();
}

QIcon LocationsPage::toolbarIcon(const QString& resource) const {
  QIcon icon;
  const QSize size(20, 20);
  for (const qreal ratio : {1.0, 2.0, 3.0}) {
    const QList<QPixmap> tinted = tintedSvgPixmaps(
        resource, size, {QColor(palette_.textPrimary), QColor(palette_.disabledText)}, ratio);
    if (tinted.size() != 2) continue;
    icon.addPixmap(tinted.at(0), QIcon::Normal, QIcon::Off);
    icon.addPixmap(tinted.at(0), QIcon::Active, QIcon::Off);
    icon.addPixmap(tinted.at(1), QIcon::Disabled, QIcon::Off);
  }
  return icon;
}

void LocationsPage::updateToolbarIcons() {
  expandIcon_ = toolbarIcon(":/icons/locations-expand.svg");
  collapseIcon_ = toolbarIcon(":/icons/locations-collapse.svg");
  refreshIcon_ = toolbarIcon(":/icons/locations-refresh.svg");
  refreshButton_->setIcon(refreshIcon_);
  importButton_->setIcon(toolbarIcon(":/icons/locations-import.svg"));
  toggleGroupsButton_->setIcon(anyTopRowExpanded() ? collapseIcon_ : expandIcon_);
}

void LocationsPage::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  updateToolbarIcons();
  profilesPane_->applyTheme(palette);
  treeView_->setColors(QColor(palette.textPrimary), QColor(palette.textMuted),
                       QColor(palette.accent), QColor(palette.accentStrong));
  if (auto* delegate = qobject_cast<LocationsItemDelegate*>(treeView_->itemDelegate())) {
    delegate->setColors(QColor(palette.textPrimary), QColor(palette.textMuted),
                        QColor(palette.accent), QColor(palette.accentStrong),
                        QColor(palette.accentText));
  }
  treeView_->viewport()->update();
}

}  // namespace velto::gui
