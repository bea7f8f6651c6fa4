// The profile command against the fake control daemon (the requests each set of words sends and
// the output, the usage errors that come before any request) and on the state file and the
// profile store when no daemon answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/output.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

// Serves as the fake daemon's answer in the first test and as a stored profile in the last, so
// both ways of running the command are checked against the same record. With a daemon the tests
// compare the requests and the full output. Without one they follow the state file through a
// selection, a miss, an import and two deletions, each step starting from what the one before
// left.
const state::Profile kHome{
    .ID = "p-home", .Name = "Home WG", .Protocol = "wireguard", .Region = "jp"};

// Renders the expected text with the App's own writer. A row that uses it checks that the command
// prints this profile and nothing else, not how the text is laid out.
std::string profileText(const state::Profile& p) {
  StringWriter w;
  writeProfileText(w, p);
  return w.str();
}

// Subcommands may be shortened as long as one fits: "se" selects and "sh" shows, while the "s" of
// the next test fits both and is refused.
TEST(ProfileCommand, ThroughTheDaemon) {
  state::DaemonStatus selected;
  selected.SelectedProfile = kHome;
  // The import path must be made absolute against the folder the command runs in: from /tmp,
  // "rel/wg.conf" is sent as "/tmp/rel/wg.conf".
  const std::string cwd = std::filesystem::current_path().native();
  struct Case {
    std::string where;
    Words words;
    Words log;
    std::string out;
  } cases[] = {
      {"no word lists", {"profile"}, {"GET /v1/profiles"}, "profiles: <empty>\n"},
      {"extra words of list are ignored",
       {"profile", "list", "extra"},
       {"GET /v1/profiles"},
       "profiles: <empty>\n"},
      {"se selects",
       {"profile", "se", "x"},
       {R"(POST /v1/profiles/select {"profile":"x"})"},
       profileText(kHome)},
      {"sh shows",
       {"profile", "sh", "x"},
       {R"(POST /v1/profiles/show {"profile":"x"})"},
       profileText(kHome)},
      {"import sends the absolute path",
       {"profile", "import", "rel/wg.conf"},
       {R"(POST /v1/profiles/import {"path":")" + cwd + R"(/rel/wg.conf"})"},
       profileText(kHome)},
      {"current ignores extra words, nothing selected",
       {"profile", "current", "extra"},
       {"GET /v1/status"},
       "selected_profile: <none>\n"},
      {"current --json, nothing selected",
       {"profile", "current", "--json"},
       {"GET /v1/status"},
       "{\n  \"selected_profile\": null\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    DaemonAppFixture f;
    f.daemon.ServeStatus();
    f.daemon.Answer("GET", "/v1/profiles", state::ProfilesResponse{});
    // Select is answered with a status and show with the profile itself, and both must print the
    // same text.
    f.daemon.Answer("POST", "/v1/profiles/select", selected);
    f.daemon.Answer("POST", "/v1/profiles/show", kHome);
    f.daemon.Answer("POST", "/v1/profiles/import", kHome);
    Status st = f.Run(c.words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), c.log);
    // The output is compared as a whole, so an extra line fails the row.
    EXPECT_EQ(f.Out(), c.out);
  }
}

// All of these fail before any request, but not with the same code: a blank import path has the
// right number of arguments and is refused as invalid input with 1, the others are usage errors
// with 2.
TEST(ProfileCommand, UsageErrorsSendNothing) {
  struct Case {
    Words words;
    int code;
    std::string err;  // a part of the error's text
  } cases[] = {
      {{"profile", "s"}, 2, "ambiguous profile subcommand \"s\""},
      {{"profile", "x"}, 2, "unknown profile subcommand \"x\""},
      {{"profile", "import"}, 2, "missing required argument: <file>"},
      {{"profile", "import", "a", "b"}, 2, "missing required argument: <file>"},
      {{"profile", "select"}, 2, "missing required argument: <id|name>"},
      {{"profile", "import", "  "}, 1, "velto invalid input: profile path is required"},
      {{"profile", "list", "--nope"}, 2, "profile list: flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), c.code);
    EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << st.error().Message();
    // The daemon is listening with nothing to answer, so the empty log shows that the words were
    // refused first.
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

TEST(ProfileCommand, WithoutDaemonOnTheStore) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  // Shares the App's paths, so the test can prepare the state and read back what each command
  // stored.
  velto::testing::StateFixture stored(f.paths);
  ASSERT_TRUE(stored.Write([](state::PersistentState& st) {
    // An earlier profile named like the later one's ID.
    st.Profiles = {{.ID = "p-first", .Name = "p-home", .Protocol = "wireguard"}, kHome};
    for (state::Profile& p : st.Profiles) p.Source = "imported";
    // Present beforehand so that the empty SelectedNodeID below proves that it was cleared.
    st.SelectedNodeID = "101";
  }));

  // Selection by ID wins over an earlier name; the node selection goes.
  ASSERT_TRUE(f.Run({"profile", "select", "p-home"}));
  auto st = stored.Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->SelectedProfileID, "p-home");
  EXPECT_EQ(st->SelectedNodeID, "");
  EXPECT_EQ(st->LastConnect.Kind, "profile");
  EXPECT_EQ(st->LastConnect.Value, "p-home");
  EXPECT_EQ(st->LastConnect.NodeID, "");

  // No match: exit 1 and the state file as it was.
  const std::string before = velto::testing::ReadFile(f.paths.StateFile);
  Status missing = f.Run({"profile", "select", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), 1);
  EXPECT_NE(missing.error().Message().find("profile \"nope\" not found"), std::string::npos);
  EXPECT_EQ(velto::testing::ReadFile(f.paths.StateFile), before);

  // A WireGuard file into the store, then deleted by ID; the other by name.
  const std::string conf =
      (velto::testing::SourceDir() / "tests/state/testdata/profiles/office.conf").native();
  ASSERT_TRUE(f.Run({"profile", "import", "--json", conf}));
  // The state loaded earlier is a snapshot and does not see the import, so it is read again.
  st = stored.Load();
  ASSERT_TRUE(st);
  // The two profiles written at the start and the imported one. The check must stop the test on
  // failure, as the last entry is used next.
  ASSERT_EQ(st->Profiles.size(), 3u);
  // A copy, because st is assigned again below and a reference into its list would not survive
  // that.
  const state::Profile imported = st->Profiles.back();
  EXPECT_EQ(imported.Protocol, "wireguard");
  // The ID is not known in advance and has to come from the store.
  ASSERT_TRUE(f.Run({"profile", "delete", imported.ID}));
  Status by_name = f.Run({"profile", "delete", "Home WG"});
  ASSERT_TRUE(by_name) << by_name.error().Message();
  st = stored.Load();
  ASSERT_TRUE(st);
  // Three profiles less the two deletions. The one left is p-first, though its name is the ID of a
  // deleted profile.
  ASSERT_EQ(st->Profiles.size(), 1u);
  EXPECT_EQ(st->Profiles[0].ID, "p-first");
}

}  // namespace
}  // namespace velto::app
