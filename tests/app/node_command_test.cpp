// The node command against the fake control daemon (the requests each set of words sends and the
// output, the usage errors that come before any request), on the state file when no daemon
// answers, and the local refresh against the test backend.
#include <gtest/gtest.h>

#include <atomic>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/output.h"
#include "app/output_text.h"
#include "state/catalog_record.h"
#include "support/backend_env.h"
#include "support/state_fixture.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

// The sample catalog as the daemon's node reply, with its fourth node, 201 "Tokyo 1", as the
// selection. The tests load this reply and sampleGroups into the fake daemon, run a set of words
// through the App, and compare the request log, the output and the error with a table. The last
// two tests start the fixture with listen=false, so the same commands work on the state file that
// a StateFixture writes and reads beside the App.
state::NodesResponse sampleNodes() {
  state::Catalog c = velto::testing::SampleCatalog();
  state::NodesResponse r;
  r.Nodes = c.Nodes;
  r.LastUpdated = c.LastUpdated;
  r.Selected = c.Nodes[3];
  return r;
}

// The groups reply built from the same catalog as sampleNodes, so the memberships in its tabs
// refer to nodes of that reply. The tabs go through the display normalization first, which needs
// the nodes as well.
state::CatalogGroupsResponse sampleGroups() {
  state::Catalog c = velto::testing::SampleCatalog();
  state::CatalogGroupsResponse r;
  r.Tabs = state::normalizeCatalogTabsForDisplay(c.Tabs, c.Nodes);
  r.LastUpdated = c.LastUpdated;
  return r;
}

bool shows(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each row runs against its own fake daemon with the same canned answers. The log must match
// exactly, in order and with bodies, while the output is checked only for parts. With a selector
// the text listing asks for the groups twice, and the --json listing asks once.
TEST(NodeCommand, WordsThroughTheDaemon) {
  const std::string kNodes = "GET /v1/nodes", kGroups = "GET /v1/nodes/groups";
  // The expected JSON comes from the same writer the command output is compared with, so the row
  // checks that the whole reply is printed and does not pin the layout itself.
  const std::string listJSON = [] {
    StringWriter w;
    (void)writeJSON(w, sampleNodes());
    return w.str();
  }();
  struct Case {
    std::string where;
    Words words;
    Words log;
    std::vector<std::string> out;  // parts of the output, in order
    // Parts that must not occur anywhere in the output, such as nodes outside the selector or the
    // "matched by" line of a listing without one.
    std::vector<std::string> absent = {};
  } cases[] = {
      {"node alone lists every node as text",
       {"node"},
       {kNodes, kGroups},
       {"Tokyo 1", "Frankfurt 1", "Kowloon 1", "HK 01"},
       {"matched by", "hint:"}},
      {"--json prints the whole reply", {"node", "--json"}, {kNodes}, {listJSON}},
      {"a word that is no subcommand is a selector",
       {"node", "hk"},
       {kNodes, kGroups, kGroups},
       {"matched by:", "HK 01", "HK 02"},
       {"Tokyo 1", "Frankfurt 1"}},
      {"two words are one selector",
       {"node", "japan", "tokyo"},
       {kNodes, kGroups, kGroups},
       {"matched by:", "Tokyo 1"},
       {"Osaka 1", "HK 01"}},
      {"s selects", {"node", "s", "201"}, {R"(POST /v1/nodes/select {"node":"201"})"}, {"Tokyo 1"}},
      {"r refreshes", {"node", "r"}, {"POST /v1/nodes/refresh {}", kGroups}, {"Frankfurt 1"}},
      {"LIST lists", {"node", "LIST"}, {kNodes, kGroups}, {"Frankfurt 1"}, {"matched by"}},
      {"an option before the selector, JSON",
       {"node", "list", "--json", "hk"},
       {kNodes, kGroups},
       {"\"nodes\"", "HK 01", "HK 02"},
       {"Tokyo 1", "matched by"}},
      {"--json first: the word list is the selector",
       {"node", "--json", "list"},
       {kNodes, kGroups},
       {},
       {"\"nodes\""}},
      {"group is group list", {"node", "group"}, {kGroups}, {"Hong Kong"}},
      {"group show",
       {"node", "group", "show", "--json", "kln"},
       {R"(POST /v1/nodes/groups/show {"group":"kln"})"},
       {"\"code\": \"kln\""}},
      {"current ignores further words, both keys null",
       {"node", "current", "extra"},
       {"GET /v1/status"},
       {"{\n  \"connected_node\": null,\n  \"selected_node\": null\n}\n"}},
      {"select --json of a status without a node",
       {"node", "select", "--json", "x"},
       {R"(POST /v1/nodes/select {"node":"x"})"},
       {"null\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // A new fixture for each row keeps the log and the output to this row's command alone.
    DaemonAppFixture f;
    f.daemon.ServeStatus();
    f.daemon.Answer("GET", "/v1/nodes", sampleNodes());
    f.daemon.Answer("GET", "/v1/nodes/groups", sampleGroups());
    f.daemon.Answer("POST", "/v1/nodes/refresh", sampleNodes());
    state::DaemonStatus selected;
    // The select answer is canned and does not depend on the node asked for, so the row's last
    // word decides it here: "x" leaves the status without a node, which select --json prints as
    // null; other rows get node 201.
    if (c.words.back() != "x") selected.SelectedNode = sampleNodes().Nodes[3];
    f.daemon.Answer("POST", "/v1/nodes/select", selected);
    f.daemon.Answer("POST", "/v1/nodes/groups/show",
                    state::CatalogGroupMatch{.Tab = "VIP", .Group = {.ID = 31, .Code = "kln"}});
    Status st = f.Run(c.words);
    // Taken once, because both the ordered and the absent parts are searched in the same text.
    const std::string out = f.Out();
    // A selector word that matches nothing: the error, and no text.
    if (c.out.empty()) {
      ASSERT_FALSE(st);
      // A selector without a match is a failure of the command, exit code 1, and not a usage
      // error, which has code 2. It comes after the requests, so the log below is still checked
      // for this row.
      EXPECT_EQ(codeOf(st.error()), 1);
      EXPECT_TRUE(shows(st.error().Message(), "did not match any group")) << st.error().Message();
    } else {
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(f.daemon.Log(), c.log);
    // Each part is searched from the end of the one before, so the parts must appear in the order
    // listed: "Tokyo 1" has to come before "Frankfurt 1" in the plain listing. A missing part
    // leaves the position where it was, and the later parts are still checked.
    size_t at = 0;
    for (const std::string& part : c.out) {
      size_t found = out.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " in\n" << out;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.absent)
      EXPECT_FALSE(shows(out, part)) << part << " in\n" << out;
  }
}

// The hint needs both conditions at once: the reply is stale and it has no nodes. The loop covers
// the empty list with either flag, and the block after it covers a stale list with nodes.
TEST(NodeCommand, StaleHintOnlyForAnEmptyStaleList) {
  const std::string hint =
      "nodes: <empty>\nhint: node catalog is empty or stale; log in and wait for background "
      "refresh, or run `velto node refresh`.\n";
  for (bool stale : {true, false}) {
    SCOPED_TRACE(stale);
    DaemonAppFixture f;
    state::NodesResponse empty;
    empty.Stale = stale;
    f.daemon.Answer("GET", "/v1/nodes", empty);
    f.daemon.Answer("GET", "/v1/nodes/groups", state::CatalogGroupsResponse{});
    ASSERT_TRUE(f.Run({"node"}));
    // One comparison serves both rounds: the hint must be there when stale is true and missing
    // when it is false.
    EXPECT_EQ(shows(f.Out(), hint), stale) << f.Out();
  }
  // A stale list with nodes has no hint either.
  DaemonAppFixture f;
  state::NodesResponse stale = sampleNodes();
  stale.Stale = true;
  // No groups answer is set here, unlike in the loop, and the command must still succeed.
  f.daemon.Answer("GET", "/v1/nodes", stale);
  ASSERT_TRUE(f.Run({"node"}));
  EXPECT_FALSE(shows(f.Out(), "hint:")) << f.Out();
}

// A wrong command line has to be refused while the words are parsed. Exit code 2 marks it as a
// usage error, and the empty request log shows that the daemon was not asked first.
TEST(NodeCommand, UsageErrorsSendNothing) {
  struct Case {
    Words words;
    // Rows that end in a colon check only that the error names the full command, as "node refresh:
    // " does; the others also pin the reason. An option is named as it was typed, so -json=false
    // keeps its single dash and its value.
    std::string err;  // a part of the error's text
  } cases[] = {
      {{"node", "group", "show", "a", "b"},
       "node group show [--json] <code|id|name>\nmissing required argument: <code|id|name>"},
      {{"node", "group", "show"}, "missing required argument: <code|id|name>"},
      {{"node", "select"}, "node select [--json] <id|name>\nmissing required argument: <id|name>"},
      {{"node", "select", "a", "b"}, "node select requires one node id or name"},
      {{"node", "group", "x"}, "unknown node group subcommand \"x\""},
      {{"node", "list", "--nope"}, "node list: flag provided but not defined: -nope"},
      {{"node", "select", "--json=maybe", "a"}, "node select: "},
      {{"node", "refresh", "--x"}, "node refresh: "},
      {{"node", "group", "list", "--x"}, "node group list: "},
      // Options end at the first argument: one after it is named, not taken for a selector.
      {{"node", "list", "hk", "--json"}, "node list: option --json must come before the arguments"},
      {{"node", "select", "101", "--json"},
       "node select: option --json must come before the arguments"},
      {{"node", "group", "show", "kln", "-json=false"},
       "node group show: option -json=false must come before the arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::joinWords(c.words));
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    EXPECT_TRUE(shows(st.error().Message(), c.err)) << st.error().Message();
    // The fixture's daemon is listening, so an empty log means that the command stopped by itself
    // and not that it found nobody to ask.
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

// The steps build on one another in a single state file: a selection, two misses, a listing and
// the group lookups. The edits made at the start are still in place for the last table.
TEST(NodeCommand, WithoutDaemonOnTheState) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  // Works on the same paths as the App, so what it writes is what the next command loads, and Load
  // sees what the command stored.
  velto::testing::StateFixture stored(f.paths);
  // Node 202 is named like node 301's ID: the earlier node in catalog order is taken, by name.
  ASSERT_TRUE(stored.Write([](state::PersistentState& st) {
    st.Catalog.Nodes[4].Name = "301";
    // Set beforehand so that the empty SelectedProfileID after the selection proves that choosing
    // a node clears the profile.
    st.SelectedProfileID = "p-home";
    st.Catalog.Tabs[3].Groups[0].Name = "Hong Kong";  // SVIP's group named like VIP's
  }));

  ASSERT_TRUE(f.Run({"node", "select", "--json", "301"}));
  auto st = stored.Load();
  ASSERT_TRUE(st);
  // The word was "301", and the state gets the ID of the node it led to, 202. LastConnect below
  // holds that ID as well, not the word typed.
  EXPECT_EQ(st->SelectedNodeID, "202");
  EXPECT_EQ(st->SelectedProfileID, "");
  EXPECT_EQ(st->LastConnect.Kind, "node");
  EXPECT_EQ(st->LastConnect.Value, "202");
  EXPECT_EQ(st->LastConnect.NodeID, "202");
  EXPECT_FALSE(st->LastConnect.Match);
  EXPECT_TRUE(shows(f.Out(), "\"id\": \"202\"")) << f.Out();

  // Case matters, and a miss writes nothing.
  const std::string before = velto::testing::ReadFile(f.paths.StateFile);
  for (const std::string& miss : {"hk 01", "nope"}) {
    Status missing = f.Run({"node", "select", miss});
    ASSERT_FALSE(missing);
    EXPECT_EQ(codeOf(missing.error()), 1);
    EXPECT_EQ(missing.error().Message(), "node \"" + miss + "\" not found in cached catalog");
  }
  EXPECT_EQ(velto::testing::ReadFile(f.paths.StateFile), before);

  // The listing marks the stored selection; a stored name stands for its node too.
  ASSERT_TRUE(stored.Write([](state::PersistentState& st) { st.SelectedNodeID = "Tokyo 1"; }));
  ASSERT_TRUE(f.Run({"node", "--json"}));
  EXPECT_TRUE(shows(f.Out(), "\"selected\": {\n    \"id\": \"201\"")) << f.Out();

  // The first selector has blanks around it and must still find the group. "Hong Kong" now names a
  // group in both VIP and SVIP, so it has to fail as ambiguous instead of taking the first.
  struct GroupCase {
    std::string selector;
    std::string found;  // the group code found, or the error's text
    bool ok;
  } groups[] = {
      {" kln ", "\"code\": \"kln\"", true},
      {"Hong Kong", "group \"Hong Kong\" is ambiguous in cached catalog", false},
      {"mars", "group \"mars\" not found in cached catalog", false},
  };
  for (const GroupCase& g : groups) {
    SCOPED_TRACE(g.selector);
    Status shown = f.Run({"node", "group", "show", "--json", g.selector});
    if (g.ok) {
      ASSERT_TRUE(shown) << shown.error().Message();
      EXPECT_TRUE(shows(f.Out(), g.found)) << f.Out();
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(codeOf(shown.error()), 1);
      // For a failing row the text is the complete message, while a found group is checked only by
      // a part of its JSON.
      EXPECT_EQ(shown.error().Message(), g.found);
    }
  }
}

// Without a daemon the refresh has to fetch the catalog itself. The test follows it from the
// backend's request log through the state file to the printed JSON.
TEST(NodeCommand, LocalRefreshStoresTheBackendCatalog) {
  auto backend = velto::testing::TestBackend::Start({.https_listeners = 1});
  ASSERT_TRUE(backend) << backend.error().Message();
  Deps deps = TestDeps();
  // Counts the environments built. It and the backend are captured by reference, so both are
  // declared before the fixture and outlive the App that holds the callback.
  std::atomic<int> built{0};
  // Has to be set before deps is moved into the fixture below.
  Doubles(deps).on.backendEnv = [&](Clock& clock) -> apiutil::BackendEnv {
    ++built;
    velto::testing::BackendClientEnv env(**backend, clock);
    env.directory_disabled = true;
    return env;
  };
  DaemonAppFixture f(std::move(deps), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths);
  ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
    // Starts from an empty catalog, so any node found after the refresh must have come from the
    // backend.
    st.Catalog = {};
    // Index 0 is the one listener started above.
    st.CustomAPIBaseURL = (*backend)->BaseURL(0);
  }));

  // Commands that reach no backend build no environment.
  ASSERT_TRUE(f.Run({"node", "list"}));
  ASSERT_TRUE(f.Run({"node", "group"}));
  // Checked before the refresh, while the count can only come from the two listing commands. Both
  // succeed on the empty catalog.
  EXPECT_EQ(built.load(), 0);

  Status refreshed = f.Run({"node", "refresh", "--json"});
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(built.load(), 1);
  auto st = stored.Load();
  ASSERT_TRUE(st);
  // Stops the test here if nothing was stored, because the next check reads the first node.
  ASSERT_FALSE(st->Catalog.Nodes.empty());
  // The ID comes from the state file and is looked for in the output, which ties what was printed
  // to what was stored.
  EXPECT_TRUE(shows(f.Out(), "\"id\": \"" + st->Catalog.Nodes[0].ID + "\"")) << f.Out();
  auto log = (*backend)->Requests("catalog_anonymous");
  ASSERT_TRUE(log);
  // One refresh fetches the catalog once.
  EXPECT_EQ(log->size(), 1u);
}

}  // namespace
}  // namespace velto::app
