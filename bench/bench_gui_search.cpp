// The VPN page's quick search, one search per keystroke of "germany".
//
// QuickSearch: over the generated large catalog (5,000 nodes, tests/support/gui/large_catalog.h),
// QuickSearch::search of "g", "ge", "ger", "germ", "germa", "german" and "germany": the matching
// of every node's search keys, the ranking of the matches and the first ten rows; against the same
// nodes' search keys in a std::vector<std::string> matched with std::string::find for each token,
// every key matched (as the search must, to tell whether there are more) and the first ten
// matching nodes kept: the least any search over those keys does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/gui/large_catalog.h"

#include "gui/catalog/catalog_search.h"
#include "gui/mainwindow/quick_search.h"

namespace {

using velto::gui::QuickSearch;

const char* const kKeystrokes[] = {"g", "ge", "ger", "germ", "germa", "german", "germany"};

const velto::gui::fixtures::LargeCatalog& catalog() {
  static const velto::gui::fixtures::LargeCatalog c = velto::gui::fixtures::largeCatalog();
  return c;
}

void BM_QuickSearch_Ours(benchmark::State& state) {
  QuickSearch search;
  search.rebuild(catalog().groups, catalog().nodes);
  const QStringList queries = [] {
    QStringList q;
    for (const char* k : kKeystrokes) q << QString::fromLatin1(k);
    return q;
  }();
  for (auto _ : state) {
    for (const QString& query : queries) {
      bool more = false;
      auto rows = search.search(query, 10, &more, &catalog().nodes);
      benchmark::DoNotOptimize(rows);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kKeystrokes));
}
BENCHMARK(BM_QuickSearch_Ours);

void BM_QuickSearch_Reference(benchmark::State& state) {
  // The same keys, one string each, with the node they belong to.
  QuickSearch search;
  search.rebuild(catalog().groups, catalog().nodes);
  std::vector<std::string> keys;
  std::vector<int> owner;
  const auto& nodes = catalog().nodes.nodes;
  for (int i = 0; i < nodes.size(); ++i) {
    for (const QString& key : search.keys(nodes[i].id)) {
      keys.push_back(key.toStdString());
      owner.push_back(i);
    }
  }
  std::vector<std::vector<std::string>> tokens;
  for (const char* k : kKeystrokes) {
    std::vector<std::string> t;
    for (const QString& token : velto::gui::searchTokens(QString::fromLatin1(k))) {
      t.push_back(token.toStdString());
    }
    tokens.push_back(t);
  }
  for (auto _ : state) {
    for (const auto& query : tokens) {
      std::vector<int> first;
      int last = -1;
      int matches = 0;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (owner[k] == last) continue;
        bool all = true;
        for (const std::string& token : query) {
          if (keys[k].find(token) == std::string::npos) {
            all = false;
            break;
          }
        }
        if (all) {
          if (first.size() < 10) first.push_back(owner[k]);
          last = owner[k];
          ++matches;
        }
      }
      benchmark::DoNotOptimize(first);
      benchmark::DoNotOptimize(matches);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kKeystrokes));
}
BENCHMARK(BM_QuickSearch_Reference);

}  // namespace

BENCHMARK_MAIN();
