// The fuzzy candidates of "connect": the layout of a match under its catalog headings, the answers
// of the prompt, the non-interactive failure, and the whole exchange at a real terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "app/fuzzy_connect.h"
#include "support/tmux_pane.h"
#include "support/wait.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlDaemon;

// The worked example: tab VIP, group 12 "HK" Hong Kong with nodes 101 and 102, its subgroup 31
// "KLN" Kowloon with node 103.
state::Node node(std::string id, std::string name, std::string region) {
  state::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Region = std::move(region);
  return n;
}
// The subgroup has a function of its own because the tests need it twice: inside Hong Kong and as
// a matched group by itself.
state::CatalogGroup kowloon() {
  return {.ID = 31, .Name = "Kowloon", .Code = "KLN", .NodeIDs = {"103"}};
}
state::CatalogGroup hongKong() {
  return {.ID = 12,
          .Name = "Hong Kong",
          .Code = "HK",
          .NodeIDs = {"101", "102"},
          .Subgroups = {kowloon()}};
}
// The tab lists 103 as well, although that node belongs to the subgroup. The layout must put it
// under the most fitting heading and not repeat it for the tab.
std::vector<state::CatalogTab> exampleTabs() {
  return {{.GroupType = "VIP", .NodeIDs = {"101", "102", "103"}, .Groups = {hongKong()}}};
}
std::vector<state::Node> exampleNodes() {
  return {node("101", "HK 01", "hk"), node("102", "HK 02", "hk"), node("103", "Kowloon 1", "hk")};
}

// Two spaces are added per level, and only candidates get a number. Kowloon is a heading without
// one, since the match names group 12 and the three nodes but not the subgroup, which makes four
// candidates in six lines.
const std::vector<std::string> kExampleLines = {
    "[VIP]",
    "  #1  [HK] Hong Kong",
    "    #2  [101] [hk] HK 01",
    "    #3  [102] [hk] HK 02",
    "    [KLN] Kowloon",
    "      #4  [103] [hk] Kowloon 1",
};

std::vector<std::string> texts(const fuzzyConnectLayout& l) {
  std::vector<std::string> out;
  for (const fuzzyRenderLine& line : l.lines) out.push_back(line.text);
  return out;
}

// The IDs become a set, so a repeated ID counts once and their order has no effect; the order of
// the lines must come from the catalog.
selectorMatchResult match(std::vector<state::CatalogGroupMatch> groups,
                          std::vector<std::string> ids) {
  selectorMatchResult r;
  r.Groups = std::move(groups);
  r.IDs = selectorIDSet(ids.begin(), ids.end());
  r.MatchedBy = {"name"};
  return r;
}

TEST(FuzzyConnectLayout, PlacesGroupsAndNodesUnderTheirHeadings) {
  const auto tabs = exampleTabs();
  const auto nodes = exampleNodes();
  struct Row {
    const char* name;
    std::vector<state::CatalogTab> tabs;
    std::vector<state::Node> nodes;
    selectorMatchResult match;
    std::vector<std::string> lines;
  };
  // A node the catalog lists in group 12 and in its subgroup: once, under the group.
  auto twice = tabs;
  // Node 101 is now listed in the group and in its subgroup, while 103 stays in the subgroup
  // alone, so the layout has a duplicate to drop and another node to keep.
  twice[0].Groups[0].Subgroups[0].NodeIDs = {"101", "103"};
  std::vector<Row> rows = {
      {"the worked example", tabs, nodes,
       match({{.Tab = "VIP", .Group = hongKong()}}, {"101", "102", "103"}), kExampleLines},
      {"a group the tabs do not hold comes last, under [ungrouped]",
       tabs,
       nodes,
       match({{.Tab = "VIP", .Group = {.ID = 99, .Name = "Lost", .Code = "ls"}}}, {"101"}),
       {"[VIP]", "  [HK] Hong Kong", "    #1  [101] [hk] HK 01", "[ungrouped]", "  #2  [ls] Lost"}},
      {"a node in a group and its subgroup appears once, under the group",
       twice,
       nodes,
       match({}, {"101", "103"}),
       {"[VIP]", "  [HK] Hong Kong", "    #1  [101] [hk] HK 01", "    [KLN] Kowloon",
        "      #2  [103] [hk] Kowloon 1"}},
      {"a matched subgroup stands for its own heading",
       tabs,
       nodes,
       match({{.Tab = "VIP", .Parent = hongKong(), .Group = kowloon()}}, {"103"}),
       {"[VIP]", "  [HK] Hong Kong", "    #1  [KLN] Kowloon", "      #2  [103] [hk] Kowloon 1"}},
      {"without catalog places the name nodes are offered",
       {},
       nodes,
       [&] {
         // The match has no groups or IDs, only a node found by its name. With no tabs either,
         // there is no heading to place node 102 under, and it goes under [ungrouped].
         selectorMatchResult r = match({}, {});
         r.NameNodes = {nodes[1]};
         return r;
       }(),
       {"[ungrouped]", "  #1  [102] [hk] HK 02"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The limit of 50 is far above the few candidates in these rows, so nothing may be cut and
    // remaining must be 0.
    fuzzyConnectLayout l = buildFuzzyConnectLayout(row.tabs, row.nodes, 50, row.match);
    EXPECT_EQ(texts(l), row.lines);
    EXPECT_EQ(l.remaining, 0);
  }
  fuzzyConnectLayout l = buildFuzzyConnectLayout(
      tabs, nodes, 50, match({{.Tab = "VIP", .Group = hongKong()}}, {"101", "102", "103"}));
  // Candidates count from 0 and the printed numbers from 1: lines[2] is "#2 [101]" and points at
  // candidate 1. A plain heading such as Kowloon points at none. A group is selected by its
  // numeric ID "12", not by its code.
  ASSERT_EQ(l.candidates.size(), 4u);
  EXPECT_TRUE(l.candidates[0].isGroup);
  EXPECT_EQ(l.candidates[0].selector, "12");
  EXPECT_EQ(l.candidates[2].selector, "102");
  EXPECT_EQ(l.lines[2].candidate, std::optional<size_t>(1));
  EXPECT_EQ(l.lines[4].candidate, std::nullopt);
}

// Of 60 matches the first 50 are kept and 10 are counted as remaining. The nodes have no region,
// and their lines show no empty brackets for it.
TEST(FuzzyConnectLayout, MoreThanFiftyCandidates) {
  state::CatalogTab tab{.GroupType = "FREE"};
  std::vector<state::Node> nodes;
  std::vector<std::string> ids;
  for (int i = 1; i <= 60; ++i) {
    nodes.push_back(node(std::to_string(1000 + i), "n" + std::to_string(i), ""));
    ids.push_back(nodes.back().ID);
    tab.NodeIDs.push_back(nodes.back().ID);
  }
  fuzzyConnectLayout l = buildFuzzyConnectLayout({tab}, nodes, 50, match({}, ids));
  EXPECT_EQ(l.candidates.size(), 50u);
  EXPECT_EQ(l.remaining, 10);
  // Candidate 50 is the node with ID 1000 + 50, so the cut keeps the catalog's order.
  EXPECT_EQ(l.lines.back().text, "  #50  [1050] n50");
  StringWriter w;
  writeFuzzyConnectLines(w, "n", {}, l.remaining, false, l.lines);
  const std::string out = w.str();
  EXPECT_TRUE(out.starts_with(
      "No smart-connect match for \"n\"; showing fuzzy candidates (tokens ~ \"n\"):\n[FREE]\n"))
      << out;
  EXPECT_TRUE(
      out.ends_with("  ... and 10 more match(es); refine your selector to see the rest.\n"));
}

TEST(FuzzyConnectPrompt, AnswersChooseCancelOrRunOut) {
  // A plus sign is accepted, but a number below 1 gives no choice.
  EXPECT_EQ(parseConnectCandidateIndex("+3", 4), std::optional<int>(3));
  EXPECT_EQ(parseConnectCandidateIndex("-1", 4), std::nullopt);
  struct Row {
    // The prompt offers four candidates, so 5 is as invalid as 0. A blank line and the end of the
    // input both cancel. Three invalid answers end the prompt, so in the last row the valid 1 is
    // never taken.
    std::string input;
    int chosen;         // 0: an error
    std::string error;  // the error's text
    int invalid;        // "Invalid choice" lines printed
  };
  const std::vector<Row> rows = {
      {"#3\n", 3, "", 0},
      {"3\n", 3, "", 0},
      {" 3 \n", 3, "", 0},
      {"# 3\n", 3, "", 0},
      {"0\n2\n", 2, "", 1},
      {"5\n#\n1\n", 1, "", 2},
      {"abc\nQ\n", 0, "connect cancelled", 1},
      {"quit\n", 0, "connect cancelled", 0},
      {"Cancel\n", 0, "connect cancelled", 0},
      {"\n", 0, "connect cancelled", 0},
      {"", 0, "connect cancelled", 0},
      {"0\n5\nabc\n1\n", 0, "no valid choice after 3 attempts", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::FILE* in = InputFile(row.input);
    // The fixture acts as a terminal and reads its answers from a file, which stays open until the
    // prompt has finished with it.
    DaemonAppFixture f(TestDeps(), true, /*is_tty=*/true, "/usr/bin/velto", in);
    Result<int> n = f.app->promptConnectCandidate(4);
    const std::string out = f.Out();
    if (row.chosen != 0) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, row.chosen);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), row.error);
    }
    size_t count = 0;
    // Moving one place past each hit keeps find from returning the same one again.
    for (size_t at = 0; (at = out.find("Invalid choice ", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, size_t(row.invalid)) << out;
    if (row.input == "0\n2\n") {
      EXPECT_NE(out.find("Invalid choice \"0\"; enter a number like #3 (1..4) or 'q' to cancel.\n"),
                std::string::npos)
          << out;
    }
    std::fclose(in);
  }
}

// The daemon's catalog is the worked example and it resolves no selector or group.
void serveExample(FakeControlDaemon& d) {
  state::CatalogGroupsResponse groups;
  groups.Tabs = exampleTabs();
  d.Answer("GET", "/v1/nodes/groups", groups);
  state::NodesResponse nodes;
  nodes.Nodes = exampleNodes();
  d.Answer("GET", "/v1/nodes", nodes);
}
testing::ScriptedReply notFound(const std::string& what) {
  return FakeControlDaemon::ErrorReply(404, what + " not found");
}

// Two separate reasons not to prompt are tried: no terminal, and --json at a terminal. In both the
// candidates are still listed, and the command fails with code 1.
TEST(FuzzyConnectCommand, AtAFileOrWithJSONTheListGoesToStandardError) {
  const std::string failure =
      "selector \"hong\" did not match a smart target; found 4 fuzzy candidate(s); rerun with an "
      "explicit selector";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json at a terminal" : "no terminal");
    // The input holds a valid choice, so a command that prompted after all would connect; the
    // position of 0 checked below shows that nothing was read.
    std::FILE* in = InputFile("1\n");
    DaemonAppFixture f(TestDeps(), true, /*is_tty=*/json, "/usr/bin/velto", in);
    serveExample(f.daemon);
    f.daemon.On("POST", "/v1/connect", notFound("selector \"hong\""));
    std::vector<std::string> words{"connect", "hong"};
    if (json) words.push_back("--json");
    Status st = f.Run(words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_EQ(exitStatus(st.error()).second, failure);
    std::string want =
        "No smart-connect match for \"hong\"; showing fuzzy candidates (tokens ~ \"hong\"):\n";
    for (const std::string& l : kExampleLines) want += l + "\n";
    EXPECT_EQ(f.Err(), want);
    // Standard output stays empty, so a program reading the JSON does not get the list mixed into
    // it.
    EXPECT_EQ(f.Out(), "");
    EXPECT_EQ(std::ftell(in), 0) << "standard input was read";
    // The connect must come first, since the catalog is fetched only after it fails. The order of
    // the two catalog requests is not checked.
    EXPECT_EQ(f.daemon.Log().front(), "POST /v1/connect {\"selector\":\"hong\"}");
    EXPECT_EQ(f.daemon.Log().size(), 3u);  // the connect and the two catalog snapshots
    std::fclose(in);
  }
}

// An empty listed means that nothing may be written to standard error. The word "kln" equals the
// subgroup's code apart from case, yet the daemon's own error is kept. In group mode "hong" finds
// one candidate, the group, and its nodes are not offered.
TEST(FuzzyConnectCommand, WhatIsNotOfferedKeepsTheDaemonsError) {
  struct Row {
    std::vector<std::string> words;
    std::string error;
    std::string listed;  // standard error
  };
  const std::vector<Row> rows = {
      // A positive number is an exact node: no candidates.
      {{"connect", "1833"}, "velto resource not found: node 1833 not found", ""},
      // An exact match that is not word by word: the daemon's error.
      {{"connect", "kln"}, "velto resource not found: node kln not found", ""},
      // Group mode offers groups only; a text that matches no group keeps the error.
      {{"connect", "--group", "hong"},
       "selector \"hong\" did not match a smart target; found 1 fuzzy candidate(s); rerun with an "
       "explicit selector",
       "No smart-connect match for \"hong\"; showing fuzzy candidates (tokens ~ \"hong\"):\n[VIP]\n"
       "  #1  [HK] Hong Kong\n"},
      {{"connect", "--group", "zzz"}, "velto resource not found: node zzz not found", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words.back());
    DaemonAppFixture f;
    serveExample(f.daemon);
    // The scripted error repeats the selector, so the expected text shows that the daemon's
    // message came through and was not made up by the command.
    f.daemon.On("POST", "/v1/connect", notFound("node " + row.words.back()));
    Status st = f.Run(row.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(exitStatus(st.error()).second, row.error);
    EXPECT_EQ(f.Err(), row.listed);
  }
}

// At a terminal the chosen candidate is connected: a node by its ID, a group as a smart connect.
TEST(FuzzyConnectCommand, AChosenCandidateIsConnected) {
  // The answer 3 is the third candidate, node 102, and is sent as a plain node. The answer 1 is
  // the group, sent by its ID with "smart" set.
  struct Row {
    std::string answer, sent, printed;
  };
  for (const Row& row : std::vector<Row>{
           {"3\n", R"({"node":"102"})", "connecting to #3 [102] [hk] HK 02 ...\n"},
           {"1\n", R"({"group":"12","smart":true})", "connecting to #1 [HK] Hong Kong ...\n"}}) {
    SCOPED_TRACE(row.answer);
    std::FILE* in = InputFile(row.answer);
    DaemonAppFixture f(TestDeps(), true, /*is_tty=*/true, "/usr/bin/velto", in);
    serveExample(f.daemon);
    // The two replies are used in turn: the first connect is refused and brings up the candidates,
    // the second is the one for the chosen candidate.
    f.daemon.Replies("POST", "/v1/connect",
                     {notFound("selector \"hong\""), FakeControlDaemon::JSON(ConnectedStatus())});
    Status st = f.Run({"connect", "hong"});
    ASSERT_TRUE(st) << exitStatus(st.error()).second;
    std::string want =
        "No smart-connect match for \"hong\"; showing fuzzy candidates (tokens ~ \"hong\"):\n";
    for (const std::string& l : kExampleLines) want += l + "\n";
    // The prompt echoes the answer as it reads it, with a carriage return before its line feed.
    want += "\nSelect [#1-#4] or 'q' to cancel: " + row.answer.substr(0, 1) + "\r\n" + row.printed +
            "connected via node\n";
    // Only the beginning is compared, so whatever the command prints after the "connected" line is
    // left open. At a terminal the list goes to standard output, together with the prompt.
    EXPECT_TRUE(f.Out().starts_with(want)) << f.Out();
    // The last request is the second connect, after the refused one and the catalog requests.
    EXPECT_EQ(f.daemon.Log().back(), "POST /v1/connect " + row.sent);
    std::fclose(in);
  }
}

}  // namespace
}  // namespace velto::app
