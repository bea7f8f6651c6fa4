// The keys by which the Locations page finds an item again after the catalog model was rebuilt:
// "<kind>:<node ID, else search text, else display text>", joined with "/" from the top-level row
// down. A node or group keeps its key across rebuilds while it and its ancestors keep kind and ID.
#pragma once

#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>

class QAbstractItemModel;

namespace velto::gui {

QString itemKey(const QModelIndex& index);
QStringList itemPathKeys(const QModelIndex& index);
QString itemPathKey(const QModelIndex& index);
// Depth first in row order under parent: the indexes from the first level below parent down to
// the first item whose boolean role is true; empty when there is none.
QList<QModelIndex> findPathWithRole(const QAbstractItemModel* model, const QModelIndex& parent,
                                    int role);
// The item reached from the top level through children with these keys; invalid when the path
// no longer exists. Where siblings share a key, the first that leads to the whole path wins.
QModelIndex findIndexByPath(const QAbstractItemModel* model, const QStringList& path);
// The index is valid and the root is invalid, or the index is the root or below it.
bool isWithinRoot(const QModelIndex& index, const QModelIndex& root);

}  // namespace velto::gui
