// Each text of the catalog's presentation is looked up in its own translation context.
#include <gtest/gtest.h>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/recording_translator.h"

#include "gui/catalog/catalog_tree_model.h"
#include "gui/catalog/countries.h"
#include "gui/catalog/node_in_use.h"
#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"

namespace velto::gui {
namespace {

// The recorder puts the context in guillemets before each text it is asked for, so a text moved to
// another context fails here. It has to be in place before the first text is built.
TEST(CatalogContexts, TextsComeBackInTheirContexts) {
  fixtures::ScopedRecordingTranslator recording;
  // The list is built afresh here, because countryList() shares a table built once, which could
  // hold names from before the recorder.
  EXPECT_EQ(buildCountryList().first().name, "\u00abCountries\u00bbAndorra");
  EXPECT_EQ(autoNodeLabel(), "\u00abNodeMenuModel\u00bbAuto");
  EXPECT_EQ(formatUptime(5), "\u00abNodeMenuModel\u00bbless than 1m");
  EXPECT_EQ(tierTitle("vip"), "\u00abLocationsPage\u00bbPremium");
  EXPECT_EQ(tierTitle(""), "\u00abLocationsPage\u00bbNodes");
  // Two lookups are nested: the sentence comes from one context and the label inserted into it
  // from another.
  EXPECT_EQ(
      currentLocationMenuText(fixtures::runtime().source("smart"), NodesInfo{}, NodeGroupsInfo{}),
      "\u00abTrayMenuText\u00bbCurrent: \u00abNodeMenuModel\u00bbAuto");
  CatalogTreeModel tree;
  NodesInfo nodes = fixtures::nodeList({fixtures::node("1", "One", "us")});
  // This copy of node 1 gives both the tier row and the node's own row their tooltips. Smart
  // Connect takes row 0 under the tier, so the node is at row 1.
  nodes.connected = nodes.nodes[0];
  tree.rebuild(fixtures::catalog({fixtures::tab("VIP").nodes({"1"})}), nodes);
  const QModelIndex vip = tree.index(0, 0);
  EXPECT_EQ(vip.data(Qt::ToolTipRole), "\u00abCatalogTreeModel\u00bbContains connected server");
  EXPECT_EQ(tree.index(0, 0, vip).data(), "\u00abLocationsPage\u00bbSmart Connect");
  EXPECT_EQ(tree.index(1, 0, vip).data(Qt::ToolTipRole),
            "\u00abCatalogTreeModel\u00bbConnected server");
  // The untranslated texts stay as they are.
  EXPECT_EQ(formatUptime(90000), "1d 1h");
  EXPECT_EQ(noneLabel(), "<none>");
}

}  // namespace
}  // namespace velto::gui
