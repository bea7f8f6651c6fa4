// The node list of a 5,000-node catalog in 40 groups, against a plain loop that writes the same
// lines straight from the group lists: the listing's own work (indexing, de-duplication, marks,
// escaping) must stay linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/output.h"

namespace {

using namespace velto;

// Renders one catalog as text in two ways and times both. The fixture fills the node vector and
// the groups' ID lists in the same order, which lets the plain renderer find each node by a
// running position instead of looking up its ID. Before its timed loop, the reference benchmark
// compares the two texts and skips itself if they differ, so a reported time is for identical
// output.
struct Fixture {
  std::vector<state::Node> nodes;
  std::vector<state::CatalogTab> tabs;
  Fixture() {
    state::CatalogTab tab;
    tab.GroupType = "VIP";
    for (int g = 0; g < 40; ++g) {
      state::CatalogGroup group;
      group.ID = g + 1;
      group.Code = "g" + std::to_string(g);
      group.Name = "Group " + std::to_string(g);
      for (int i = 0; i < 125; ++i) {
        state::Node n;
        // Numbers run on across groups: group 3 with i = 2 gives node-377, which is also its index
        // in nodes.
        n.ID = "node-" + std::to_string(g * 125 + i);
        n.Name = "Server " + std::to_string(g * 125 + i) + " \xc3\xa9t\xc3\xa9";
        n.Region = "R" + std::to_string(g % 10);
        n.PingMs = (g * 125 + i) % 400;
        group.NodeIDs.push_back(n.ID);
        nodes.push_back(std::move(n));
      }
      tab.Groups.push_back(std::move(group));
    }
    tabs.push_back(std::move(tab));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::string ours(const Fixture& f) {
  app::StringWriter w;
  // Indexes 7 and 4000 must match the positions that reference() marks as selected and connected.
  app::writeNodesText(w, f.tabs, f.nodes, Time(), false, &f.nodes[7], &f.nodes[4000]);
  return w.str();
}

// The same lines from the groups' own lists, the node found by its position.
std::string reference(const Fixture& f) {
  app::StringWriter w;
  (void)w.Write("stale:  false\n");
  for (const state::CatalogTab& tab : f.tabs) {
    (void)w.Write("[" + tab.GroupType + "]\n");
    // Restarts for each tab, which fits the fixture's single tab: its groups cover positions 0 to
    // 4999 in order.
    size_t at = 0;
    for (const state::CatalogGroup& g : tab.Groups) {
      (void)w.Write("  [" + g.Code + "] " + g.Name + "\n");
      std::string block;
      for (size_t i = 0; i < g.NodeIDs.size(); ++i, ++at) {
        const state::Node& n = f.nodes[at];
        // PingMs is dereferenced unchecked, so each node needs a value; the fixture sets one on
        // all of them.
        block += "    - [" + n.ID + "] [" + n.Region + "] " + n.Name + " [" +
                 std::to_string(*n.PingMs) + "ms]";
        if (at == 7) block += " [selected]";
        if (at == 4000) block += " [connected]";
        block += "\n";
      }
      (void)w.Write(block);
    }
  }
  return w.str();
}

void BM_NodeListText_Ours(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ours(f);
    // Summed over all iterations, because SetBytesProcessed expects the total of the run to work
    // out a rate.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_NodeListText_Reference(benchmark::State& state) {
  const Fixture& f = fixture();
  if (reference(f) != ours(f)) {
    state.SkipWithError("the reference does not write the listing's lines");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = reference(f);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_NodeListText_Ours);
BENCHMARK(BM_NodeListText_Reference);

}  // namespace

BENCHMARK_MAIN();
