// The Locations page's search, one filter pass per keystroke over the generated large catalog
// (5,000 nodes, tests/support/gui/large_catalog.h), then the rows an expanded tree reads.
//
// LocationsFilter: ours is the page's CatalogTreeModel under its CatalogFilterModel, built once
// outside the timing and walked once so that every proxy mapping exists, as under an expanded
// tree; per query setFilterText, then a depth-first walk of the visible proxy rows (rowCount,
// index, the display role). The reference is the least any such filter does over the same rows:
// a std::vector of the rows in pre-order, each with its lower-case path text joined once, its
// parent's position and its smart-connect flag; per query the terms compiled once, each path
// matched, the matching rows and their ancestors kept, smart-connect rows dropped while the query
// is active, and the kept rows' display texts read from a parallel vector. Both count their
// visible rows per query; the run fails when the counts differ.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <string>
#include <vector>

#include "support/gui/large_catalog.h"

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_search.h"
#include "gui/catalog/catalog_tree_model.h"

namespace {

using velto::gui::CatalogFilterModel;
using velto::gui::CatalogTreeModel;

const velto::gui::fixtures::LargeCatalog& catalog() {
  static const velto::gui::fixtures::LargeCatalog c = velto::gui::fixtures::largeCatalog();
  return c;
}

// Typing, back-spacing and retyping, as a user searching the page does.
QStringList script() {
  QStringList queries;
  const auto prefixes = [&](const QString& text) {
    for (int i = 1; i <= text.size(); ++i) queries << text.left(i);
  };
  prefixes("new york 3");
  for (int i = 9; i >= 1; --i) queries << QString("new york 3").left(i);
  queries << QString();
  prefixes("premium de");
  prefixes("tok");
  prefixes("fav us");
  queries << "zzz" << QString();
  return queries;
}

int walk(const QAbstractItemModel& model, const QModelIndex& parent) {
  int rows = model.rowCount(parent);
  int visible = rows;
  for (int row = 0; row < rows; ++row) {
    const QModelIndex child = model.index(row, 0, parent);
    benchmark::DoNotOptimize(child.data(Qt::DisplayRole));
    visible += walk(model, child);
  }
  return visible;
}

std::vector<int> oursCounts;
std::vector<int> referenceCounts;

void BM_LocationsFilter_Ours(benchmark::State& state) {
  CatalogTreeModel model;
  model.rebuild(catalog().groups, catalog().nodes);
  CatalogFilterModel filter;
  filter.setSourceModel(&model);
  walk(filter, {});
  const QStringList queries = script();
  std::vector<int> counts;
  for (auto _ : state) {
    counts.clear();
    for (const QString& query : queries) {
      filter.setFilterText(query);
      counts.push_back(walk(filter, {}));
    }
  }
  oursCounts = counts;
  if (!referenceCounts.empty() && referenceCounts != oursCounts) {
    state.SkipWithError("the visible row counts differ from the reference's");
  }
  state.SetItemsProcessed(state.iterations() * queries.size());
}
BENCHMARK(BM_LocationsFilter_Ours);

struct Row {
  QString path;
  int parent = -1;
  bool smart = false;
};

void collect(const CatalogTreeModel& model, const QModelIndex& parent, int parentRow,
             const QString& parentPath, std::vector<Row>& rows, std::vector<QString>& texts) {
  for (int r = 0; r < model.rowCount(parent); ++r) {
    const QModelIndex child = model.index(r, 0, parent);
    const QString own = child.data(CatalogTreeModel::SearchTextRole).toString();
    Row row;
    row.path = (parentRow < 0 ? own : parentPath + QLatin1Char(' ') + own).toLower();
    row.parent = parentRow;
    row.smart = child.data(CatalogTreeModel::SmartConnectRole).toBool();
    const QString path = row.path;  // rows grows below: no reference into it
    rows.push_back(row);
    texts.push_back(child.data(Qt::DisplayRole).toString());
    collect(model, child, int(rows.size()) - 1, path, rows, texts);
  }
}

void BM_LocationsFilter_Reference(benchmark::State& state) {
  CatalogTreeModel model;
  model.rebuild(catalog().groups, catalog().nodes);
  std::vector<Row> rows;
  std::vector<QString> texts;
  collect(model, {}, -1, QString(), rows, texts);
  const QStringList queries = script();
  std::vector<int> counts;
  std::vector<char> kept(rows.size());
  for (auto _ : state) {
    counts.clear();
    for (const QString& query : queries) {
      const bool active = !query.trimmed().isEmpty();
      const QList<velto::gui::CatalogSearchTerm> terms = velto::gui::compileSearchTerms(query);
      std::fill(kept.begin(), kept.end(), 0);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (active && rows[i].smart) continue;
        if (!active || velto::gui::textMatchesSearchTerms(rows[i].path, terms)) {
          for (int at = int(i); at >= 0 && !kept[size_t(at)]; at = rows[size_t(at)].parent) {
            kept[size_t(at)] = 1;
          }
        }
      }
      int visible = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (!kept[i]) continue;
        benchmark::DoNotOptimize(texts[i]);
        ++visible;
      }
      counts.push_back(visible);
    }
  }
  referenceCounts = counts;
  if (!oursCounts.empty() && referenceCounts != oursCounts) {
    state.SkipWithError("the visible row counts differ from ours");
  }
  state.SetItemsProcessed(state.iterations() * queries.size());
}
BENCHMARK(BM_LocationsFilter_Reference);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
