// gui-catalog GROUPS.json NODES.json [QUERY...]: prints the visible rows of the locations tree,
// depth first, two spaces per level below the tabs: kind, first line of the text, and the smart
// selector when there is one.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>
#include <QTextStream>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/control/catalog.h"

namespace {

using velto::gui::CatalogTreeModel;

// Returns false and leaves *out as it was when the file cannot be opened; main relies on that to
// tell which of its two inputs failed.
bool readFile(const QString& path, QByteArray* out) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  *out = file.readAll();
  return true;
}

// Walks the model depth first through its own rowCount and index, so given the filter model it
// prints only the rows that pass the filter. A row at depth 2 starts with four spaces, and its
// children follow directly at depth 3.
void printRows(QTextStream& out, const QAbstractItemModel& model, const QModelIndex& parent,
               int depth) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    out << QString(depth * 2, QLatin1Char(' ')) << index.data(CatalogTreeModel::KindRole).toString()
        << ' ' << index.data().toString().section(QLatin1Char('\n'), 0, 0);
    const QString selector = index.data(CatalogTreeModel::SmartSelectorRole).toString();
    if (!selector.isEmpty()) out << "  selector=" << selector;
    out << '\n';
    printRows(out, model, index, depth + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  QTextStream err(stderr);
  if (args.size() < 2) {
    err << "usage: gui-catalog GROUPS.json NODES.json [QUERY...]\n";
    return 2;
  }
  QByteArray groupsBody;
  QByteArray nodesBody;
  // The || stops at the first failure, so an unreadable groups file leaves groupsBody null and the
  // message names args[0].
  if (!readFile(args[0], &groupsBody) || !readFile(args[1], &nodesBody)) {
    err << "gui-catalog: cannot read " << (groupsBody.isNull() ? args[0] : args[1]) << '\n';
    return 1;
  }
  QJsonParseError parseError;
  const QJsonDocument groupsDoc = QJsonDocument::fromJson(groupsBody, &parseError);
  if (!groupsDoc.isObject()) {
    err << "gui-catalog: " << args[0] << ": " << parseError.errorString() << '\n';
    return 1;
  }
  QString error;
  const velto::gui::NodesInfo nodes = velto::gui::ControlClient::parseNodesInfo(nodesBody, &error);
  if (!nodes.valid) {
    err << "gui-catalog: " << args[1] << ": " << error << '\n';
    return 1;
  }
  CatalogTreeModel tree;
  tree.rebuild(velto::gui::ControlClient::parseNodeGroupsInfo(groupsDoc.object()), nodes);
  velto::gui::CatalogFilterModel filter;
  // The filter does not own its source: the tree is declared first so that it is destroyed after
  // the filter.
  filter.setSourceModel(&tree);
  // The arguments from the third on form one text: new york given as two arguments filters as "new
  // york".
  filter.setFilterText(args.mid(2).join(QLatin1Char(' ')));
  QTextStream out(stdout);
  printRows(out, filter, QModelIndex(), 0);
  return 0;
}
