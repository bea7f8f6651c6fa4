// Selector matching over a 5,000-node catalog with 300 groups and subgroups in four tabs, for a
// fixed mix of selectors of 1 to 12 words and two of 20 words whose words each match one node
// exactly and others by text search, with no node in common. The reference is the least a text
// search must do: each word searched in every node text and group path text, lower-cased once
// per word, and the matching node IDs intersected.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "app/selector_match.h"
#include "base/unicode.h"
#include "state/lookup.h"

namespace {

using namespace velto;

// Times how selector text is turned into the set of nodes it matches. The fixture builds the
// nodes, the tabs and the selectors once. One benchmark passes each selector to the app's matcher,
// the other to a brute-force function that scans all nodes and groups again for every word. One
// iteration goes through all 14 selectors, so a reported time is for the whole mix and not for one
// lookup.
struct Fixture {
  std::vector<state::Node> nodes;
  std::vector<state::CatalogTab> tabs;
  std::vector<std::string> selectors;
  Fixture() {
    for (int i = 0; i < 5000; ++i) {
      // Node 4321 becomes "Server 53 City21" in region r1. The differing moduli make names and
      // regions repeat across many nodes, while IDs stay unique.
      nodes.push_back(
          {.ID = "n" + std::to_string(i),
           .Name = "Server " + std::to_string(i % 97) + " City" + std::to_string(i % 50),
           .Region = "r" + std::to_string(i % 30)});
    }
    const char* names[] = {"FREE", "VIP", "SVIP", "FAVORITE"};
    // Keeps counting across tabs, so groups 0 to 24 are in FREE and 25 to 49 in VIP, and "vip c30"
    // names a group that is really there.
    int group = 0;
    for (int t = 0; t < 4; ++t) {
      state::CatalogTab tab{.GroupType = names[t]};
      for (int g = 0; g < 25; ++g, ++group) {
        state::CatalogGroup top{.ID = group + 1,
                                .Name = "Country " + std::to_string(group),
                                .Code = "c" + std::to_string(group)};
        // Takes every hundredth node: group 30 lists nodes 30, 130 and so on to 4930, 50 in all.
        for (int i = group; i < 5000; i += 100) top.NodeIDs.push_back(nodes[i].ID);
        for (int s = 0; s < 2; ++s) {
          // Subgroup IDs run from 1000 to 1199, clear of the top groups' 1 to 100.
          state::CatalogGroup sub{.ID = 1000 + group * 2 + s,
                                  .Name = "City " + std::to_string(group) + "-" + std::to_string(s),
                                  .Code = "c" + std::to_string(group) + "s" + std::to_string(s)};
          // Subgroup 0 repeats its parent's nodes and subgroup 1 adds others: under group 30 it
          // starts at node 80.
          for (int i = group + 50 * s; i < 5000; i += 100) sub.NodeIDs.push_back(nodes[i].ID);
          top.Subgroups.push_back(std::move(sub));
        }
        tab.Groups.push_back(std::move(top));
      }
      tabs.push_back(std::move(tab));
    }
    selectors = {"vip",
                 "c12",
                 "r7",
                 "n4321",
                 "serv",
                 "vip c30",
                 "country 12",
                 "svip city 60",
                 "server 5 city3",
                 "vip server city country 3 1",
                 "free c1 c1s0 server r1 city1 n1",
                 "server 1 2 3 city 4 5 6 7 8 9 0"};
    for (int a = 0; a < 2; ++a) {
      std::string s;
      // The first selector holds n100 to n119, the second n120 to n139.
      for (int w = 0; w < 20; ++w) s += "n" + std::to_string(100 + a * 20 + w) + " ";
      selectors.push_back(s);
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Counts the nodes that every word reaches, through the node's own text or through a group that
// contains it. Words match as substrings, so "vip" also hits the SVIP tab. A selector without
// words gives 0.
size_t reference(const Fixture& f, const std::string& selector) {
  std::vector<std::string> words = app::splitSelectorTokens(selector);
  std::unordered_set<std::string> running;
  for (size_t w = 0; w < words.size(); ++w) {
    std::unordered_set<std::string> hit;
    for (const state::Node& n : f.nodes) {
      // The spaces between the fields stop a word from matching across the end of one and the
      // start of the next.
      if (unicode::ToLower(n.ID + " " + n.Name + " " + n.Region).find(words[w]) !=
          std::string::npos) {
        hit.insert(n.ID);
      }
    }
    for (const state::CatalogTab& t : f.tabs) {
      for (const state::CatalogGroup& g : t.Groups) {
        std::string top = t.GroupType + " " + std::to_string(g.ID) + " " + g.Code + " " + g.Name;
        if (unicode::ToLower(top).find(words[w]) != std::string::npos) {
          for (std::string& id : state::CollectCatalogGroupNodeIDs(g)) hit.insert(std::move(id));
        }
        for (const state::CatalogGroup& s : g.Subgroups) {
          // The path begins with the parent's text, so a word that hits the parent also hits each
          // of its subgroups.
          std::string path = top + " " + std::to_string(s.ID) + " " + s.Code + " " + s.Name;
          if (unicode::ToLower(path).find(words[w]) != std::string::npos) {
            hit.insert(s.NodeIDs.begin(), s.NodeIDs.end());
          }
        }
      }
    }
    // The first word has to seed the set, since intersecting with the empty start would leave
    // nothing.
    if (w == 0) {
      running = std::move(hit);
    } else {
      std::erase_if(running, [&](const std::string& id) { return !hit.contains(id); });
    }
  }
  return running.size();
}

void BM_SelectorMatch_Ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& s : f.selectors) {
      app::selectorMatchResult r = app::collectSelectorCandidates(s, f.tabs, f.nodes);
      benchmark::DoNotOptimize(r.IDs.size());
    }
  }
}

void BM_SelectorMatch_Reference(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& s : f.selectors) benchmark::DoNotOptimize(reference(f, s));
  }
}

BENCHMARK(BM_SelectorMatch_Ours);
BENCHMARK(BM_SelectorMatch_Reference);

}  // namespace

BENCHMARK_MAIN();
