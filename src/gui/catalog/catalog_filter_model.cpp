/*
 * Filters rows by marks computed in one lazy pass. setFilterText compiles the query and clears the
 * marks, the next filterAcceptsRow that needs them has markRows walk the whole source, and later
 * calls only look a row up. Path texts depend on the source alone, so they survive a new query,
 * while dropCaches clears both when the source changes. A path text starts with the texts of the
 * row's ancestors, so rows below a match carry the matching text too.
 */
#include "gui/catalog/catalog_filter_model.h"

#include "gui/catalog/catalog_tree_model.h"

namespace velto::gui {

CatalogFilterModel::CatalogFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}

CatalogFilterModel::~CatalogFilterModel() = default;

void CatalogFilterModel::setSourceModel(QAbstractItemModel* model) {
  if (QAbstractItemModel* old = sourceModel()) disconnect(old, nullptr, this, nullptr);
  dropCaches();
  if (model) {
    // Cached indexes and path texts die with any change of the source's shape or texts.
    const auto drop = [this] { dropCaches(); };
    // These slots are connected before the base class connects its own, and Qt calls slots in
    // connection order, so the caches are gone before the base class filters again.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, drop);
    connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, drop);
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, drop);
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, drop);
    connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, drop);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
              // An empty role list means that any role may have changed. Changes limited to other
              // roles keep the caches, as marks and path texts are built from these two alone.
              if (roles.isEmpty() || roles.contains(CatalogTreeModel::SearchTextRole) ||
                  roles.contains(CatalogTreeModel::SmartConnectRole)) {
                dropCaches();
              }
            });
  }
  QSortFilterProxyModel::setSourceModel(model);
}

void CatalogFilterModel::dropCaches() {
  marked_ = false;
  marks_.clear();
  pathTexts_.clear();
}

void CatalogFilterModel::setFilterText(const QString& query) {
  const QStringList tokens = searchTokens(query);
  // Kept apart from the tokens because a non-blank query can compile to no terms; filterAcceptsRow
  // then hides the Smart Connect rows and keeps all others.
  const bool active = !query.trimmed().isEmpty();
  if (tokens == tokens_ && active == active_) return;
  QList<CatalogSearchTerm> terms = compileSearchTerms(query);
  ++filterChangeCount_;
#if QT_VERSION >= QT_VERSION_CHECK(6, 10, 0)
  // The filter state has to change between the begin and end calls; the older API below has it
  // changed first and then invalidated.
  beginFilterChange();
  tokens_ = tokens;
  terms_ = std::move(terms);
  active_ = active;
  marked_ = false;
  marks_.clear();
  endFilterChange(QSortFilterProxyModel::Direction::Rows);
#else
  tokens_ = tokens;
  terms_ = std::move(terms);
  active_ = active;
  marked_ = false;
  marks_.clear();
  invalidateRowsFilter();
#endif
}

bool CatalogFilterModel::markRows(const QModelIndex& parent, const QString& parentPath) const {
  QAbstractItemModel* source = sourceModel();
  bool any = false;
  const int rows = source->rowCount(parent);
  for (int row = 0; row < rows; ++row) {
    const QModelIndex child = source->index(row, 0, parent);
    // Skips the row with its whole subtree, so its text cannot keep an ancestor visible.
    if (child.data(CatalogTreeModel::SmartConnectRole).toBool()) continue;
    // A copy: the recursion below inserts into the cache and may move its entries.
    QString path = pathTexts_.value(child);
    if (path.isNull()) {
      const QString own = child.data(CatalogTreeModel::SearchTextRole).toString();
      path = parent.isValid() ? parentPath + QLatin1Char(' ') + own : own;
      pathTexts_.insert(child, path);
    }
    quint8 mark = textMatchesSearchTerms(path, terms_) ? kPathMatches : 0;
    // Descends even when the row itself matches, since each row below needs its own mark. With
    // nested texts "Europe", "Germany" and "Berlin", the query "germany berlin" gives Berlin
    // kPathMatches and the two above it kDescendantMatches.
    if (markRows(child, path)) mark |= kDescendantMatches;
    if (mark != 0) {
      marks_.insert(child, mark);
      any = true;
    }
  }
  return any;
}

bool CatalogFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (!active_) return true;
  QAbstractItemModel* source = sourceModel();
  if (source == nullptr) return false;
  const QModelIndex index = source->index(sourceRow, 0, sourceParent);
  if (index.data(CatalogTreeModel::SmartConnectRole).toBool()) return false;
  if (terms_.isEmpty()) return true;
  if (!marked_) {
    marks_.clear();
    markRows(QModelIndex(), QString());
    marked_ = true;
  }
  // Rows without a match have no entry and read as 0.
  return marks_.value(index) != 0;
}

}  // namespace velto::gui
