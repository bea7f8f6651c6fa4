// The search filter between the catalog tree and the locations view: while a query is active it
// keeps the rows whose path matches every term, with their ancestors and descendants, and hides
// the "Smart Connect" rows. It decides once per query: one pass over the source tree marks the
// rows that match and the rows with a matching descendant, and the row test reads the mark.
#pragma once

#include <QHash>
#include <QList>
#include <QModelIndex>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>

#include "gui/catalog/catalog_search.h"

namespace velto::gui {

class CatalogFilterModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit CatalogFilterModel(QObject* parent = nullptr);
  ~CatalogFilterModel() override;

  // A query differing from the last only in spacing or letter case filters nothing again.
  void setFilterText(const QString& query);
  // How many times setFilterText changed the filter (each a pass over the source tree).
  int filterChangeCount() const { return filterChangeCount_; }
  void setSourceModel(QAbstractItemModel* model) override;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  enum Mark : quint8 { kPathMatches = 1, kDescendantMatches = 2 };
  // Marks the subtree under parent; returns whether any row in it matches.
  bool markRows(const QModelIndex& parent, const QString& parentPath) const;
  void dropCaches();

  QStringList tokens_;
  QList<CatalogSearchTerm> terms_;
  bool active_ = false;
  int filterChangeCount_ = 0;
  mutable bool marked_ = false;
  mutable QHash<QModelIndex, quint8> marks_;
  mutable QHash<QModelIndex, QString> pathTexts_;  // kept until the source changes
};

}  // namespace velto::gui
