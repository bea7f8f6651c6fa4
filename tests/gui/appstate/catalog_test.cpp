// The catalog's answers in the application state: the stamps that order them, the request
// tokens that drop another account's or an older answer, and the favourite marks that wait for
// the daemon.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "gui/appstate/app_state.h"
#include "gui/appstate/catalog_timestamp.h"
#include "signal_log.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using appstatetest::SignalLog;
using testing::gui::groupsOf;
using testing::gui::nestedGroup;
using testing::gui::nodesOf;
using testing::gui::runtimeOf;
using testing::gui::tabOf;

QStringList idsOf(const NodesInfo& nodes) {
  QStringList ids;
  for (const NodeInfo& n : nodes.nodes) ids.append(n.id);
  return ids;
}

TEST(GuiCatalogTimestamp, ParsesStrictRfc3339) {
  const CatalogTimestamp base = parseCatalogTimestamp("2024-05-01T10:00:00Z");
  ASSERT_TRUE(base.valid);
  EXPECT_EQ(base.seconds, 1714557600);
  EXPECT_EQ(base.nanoseconds, 0);
  const struct {
    QString text;
    bool valid;
    qint64 secondsFromBase;
    int nanoseconds;
  } cases[] = {
      {"2024-05-01t10:00:00z", true, 0, 0},
      {"2024-05-01T12:00:00+02:00", true, 0, 0},
      {"2024-05-01T07:30:00-02:30", true, 0, 0},
      {"  2024-05-01T10:00:00Z\t\n", true, 0, 0},
      {"2024-05-01T10:00:00.5Z", true, 0, 500000000},
      {"2024-05-01T10:00:00.1234567891Z", true, 0, 123456789},
      {"2024-05-01T10:00:00.000000001+00:00", true, 0, 1},
      {"2024-02-29T10:00:00Z", true, -62 * 86400, 0},
      {"2024-05-01T10:00:00", false, 0, 0},
      {"2024-05-01 10:00:00Z", false, 0, 0},
      {"2024-05-01T10:00:00.Z", false, 0, 0},
      {"2024-05-01T10:00:00+0200", false, 0, 0},
      {"2024-05-01T10:00:00+24:00", false, 0, 0},
      {"2024-05-01T10:00:00+02:60", false, 0, 0},
      {"2024-05-01T24:00:00Z", false, 0, 0},
      {"2024-05-01T10:60:00Z", false, 0, 0},
      {"2024-05-01T10:00:60Z", false, 0, 0},
      {"2023-02-29T10:00:00Z", false, 0, 0},
      {"2024-13-01T10:00:00Z", false, 0, 0},
      {"2024-05-00T10:00:00Z", false, 0, 0},
      {"0001-01-01T00:00:00Z", false, 0, 0},
      {"2024-05-01T10:00:00ZZ", false, 0, 0},
      {"2024-05-01T10:00:00+02:00 x", false, 0, 0},
      {"2024/05/01T10:00:00Z", false, 0, 0},
      {"2024-05-01T10:00:0xZ", false, 0, 0},
      {QString::fromUtf8("2024-05-01T10:00:0\u0663Z"), false, 0, 0},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const CatalogTimestamp t = parseCatalogTimestamp(c.text);
    EXPECT_EQ(t.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(t.seconds - base.seconds, c.secondsFromBase);
    EXPECT_EQ(t.nanoseconds, c.nanoseconds);
  }
  // Every prefix shorter than 20 characters, even one of a valid stamp.
  const QString full = "2024-05-01T10:00:00Z";
  for (int n = 0; n < 20; ++n) {
    EXPECT_FALSE(parseCatalogTimestamp(full.left(n)).valid) << n;
    EXPECT_FALSE(parseCatalogTimestamp(QString(n, u'0')).valid) << n;
  }
}

TEST(GuiCatalogTimestamp, ComparesValidAboveInvalid) {
  const CatalogTimestamp a = parseCatalogTimestamp("2024-05-01T10:00:00Z");
  const CatalogTimestamp b = parseCatalogTimestamp("2024-05-01T10:00:00.5Z");
  const CatalogTimestamp bad = parseCatalogTimestamp("garbage");
  EXPECT_EQ(compareCatalogTimestamps(a, b), -1);
  EXPECT_EQ(compareCatalogTimestamps(b, a), 1);
  EXPECT_EQ(compareCatalogTimestamps(a, parseCatalogTimestamp("2024-05-01T12:00:00+02:00")), 0);
  EXPECT_EQ(compareCatalogTimestamps(bad, a), -1);
  EXPECT_EQ(compareCatalogTimestamps(a, bad), 1);
  EXPECT_EQ(compareCatalogTimestamps(bad, CatalogTimestamp{}), 0);
}

constexpr char kT1[] = "2024-05-01T10:00:00Z";
constexpr char kT2[] = "2024-05-01T11:00:00Z";

TEST(GuiCatalogTokens, AcceptNodesOrdersByStampThenSequence) {
  AppState state;
  const CatalogRequestToken first = state.nextCatalogRequestToken();
  const CatalogRequestToken second = state.nextCatalogRequestToken();
  const CatalogRequestToken third = state.nextCatalogRequestToken();
  EXPECT_EQ(third.sequence, 3u);
  ASSERT_TRUE(state.acceptNodes(nodesOf({"a"}, kT1), second));
  QSignalSpy spy(&state, &AppState::nodesChanged);
  const struct {
    const char* name;
    NodesInfo answer;
    CatalogRequestToken token;
    bool accepted;
  } cases[] = {
      {"zero time against a valid stamp", nodesOf({"z"}, "0001-01-01T00:00:00Z"), third, false},
      {"equal stamp, lower sequence", nodesOf({"b"}, kT1), first, false},
      {"equal stamp, equal sequence", nodesOf({"c"}, kT1), second, true},
      {"equal stamp, higher sequence", nodesOf({"d"}, kT1), third, true},
      {"equal stamp, the sequence now stored is higher", nodesOf({"e"}, kT1), second, false},
      {"newer stamp, lowest sequence", nodesOf({"f"}, kT2), first, true},
      {"older stamp", nodesOf({"g"}, kT1), third, false},
      // The stored stamp's instant written another way is read, not taken as a new stamp.
      {"same instant as an offset, higher sequence", nodesOf({"h"}, "2024-05-01T12:00:00+01:00"),
       third, true},
      {"same instant as an offset, lower sequence", nodesOf({"i"}, "2024-05-01T12:00:00+01:00"),
       second, false},
  };
  QStringList want{"a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state.acceptNodes(c.answer, c.token), c.accepted);
    if (c.accepted) want = idsOf(c.answer);
    EXPECT_EQ(idsOf(state.nodes()), want);
  }
  EXPECT_EQ(spy.count(), 4);
  // An accepted answer equal to the stored one is applied without a signal.
  EXPECT_TRUE(state.acceptNodes(nodesOf({"h"}, "2024-05-01T12:00:00+01:00"), third));
  EXPECT_EQ(spy.count(), 4);
}

// The store emits a node list only while something listens, and every way of listening and of
// going away is seen: a connection, its disconnect, a receiver destroyed, a disconnect of every
// signal at once, and a receiver connected after it.
TEST(GuiCatalogTokens, NodesReachEveryReceiverThroughConnectsAndDisconnects) {
  AppState state;
  int first = 0;
  int second = 0;
  int third = 0;
  const QMetaObject::Connection c =
      QObject::connect(&state, &AppState::nodesChanged, [&first] { ++first; });
  state.setNodes(nodesOf({"a"}, kT1));
  EXPECT_EQ(first, 1);
  {
    QObject context;
    QObject::connect(&state, &AppState::nodesChanged, &context, [&second] { ++second; });
    state.setNodes(nodesOf({"b"}, kT1));
    EXPECT_EQ(second, 1);
  }
  EXPECT_EQ(first, 2);
  QObject::disconnect(c);
  state.setNodes(nodesOf({"c"}, kT1));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  QObject receiver;
  QObject::connect(&state, &AppState::nodesChanged, &receiver, [&third] { ++third; });
  state.setNodes(nodesOf({"d"}, kT1));
  EXPECT_EQ(third, 1);
  QObject::disconnect(&state, nullptr, &receiver, nullptr);
  state.setNodes(nodesOf({"e"}, kT1));
  EXPECT_EQ(third, 1);
  QObject::connect(&state, &AppState::nodesChanged, &receiver, [&third] { ++third; });
  state.setNodes(nodesOf({"f"}, kT1));
  EXPECT_EQ(third, 2);
  QSignalSpy spy(&state, &AppState::nodesChanged);
  state.setNodes(nodesOf({"g"}, kT1));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(third, 3);
}

TEST(GuiCatalogTokens, AnswersOfAnOlderGenerationAreDroppedSilently) {
  AppState state;
  const CatalogRequestToken before = state.nextCatalogRequestToken();
  state.resetCatalogAccount();
  SignalLog log(&state);
  EXPECT_FALSE(state.acceptNodes(nodesOf({"a"}, kT2), before));
  state.acceptNodeGroups(groupsOf({tabOf("ALL", {"a"})}, kT2, 9), before);
  EXPECT_TRUE(log.names.isEmpty());
  EXPECT_EQ(state.nodes(), NodesInfo{});
  EXPECT_EQ(state.nodeGroups(), NodeGroupsInfo{});
  // The reset dropped the stamps: any answer of the new account is accepted.
  EXPECT_TRUE(state.acceptNodes(nodesOf({"a"}, "bad stamp"), state.nextCatalogRequestToken()));
}

TEST(GuiCatalogTokens, FavouriteMarkedDuringTheRequestStaysInTheNodeList) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {}, {nestedGroup("g", 2, {"b"})})}, kT1, 1));
  ASSERT_TRUE(state.acceptNodes(nodesOf({"a", "b", "c"}, kT1), state.nextCatalogRequestToken()));
  const CatalogRequestToken token = state.nextCatalogRequestToken();
  // The favourites change while the request is out.
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"c"}, {nestedGroup("g", 2, {"b"})})}, kT1, 2));
  ASSERT_TRUE(state.acceptNodes(nodesOf({"d", "a"}, kT2), token));
  EXPECT_EQ(idsOf(state.nodes()), (QStringList{"d", "a", "b", "c"}));
  // Without a favourite change since the request, the answer stands as sent.
  ASSERT_TRUE(state.acceptNodes(nodesOf({"d"}, kT2), state.nextCatalogRequestToken()));
  EXPECT_EQ(idsOf(state.nodes()), QStringList{"d"});
}

TEST(GuiCatalogTokens, OlderGroupsAnswerBringsOnlyANewerFavouritesTab) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  const CatalogRequestToken early = state.nextCatalogRequestToken();
  const CatalogRequestToken late = state.nextCatalogRequestToken();
  state.acceptNodeGroups(groupsOf({tabOf("FAVORITE", {"a"}), tabOf("ALL", {"a", "b"})}, kT2, 3),
                         late);
  // Older stamp, higher revision: the favourites tab only.
  state.acceptNodeGroups(groupsOf({tabOf("FAVORITE", {"b"}), tabOf("ALL", {"x"})}, kT1, 4), early);
  NodeGroupsInfo stored = state.nodeGroups();
  EXPECT_EQ(stored.tabs,
            (QList<CatalogTabInfo>{tabOf("FAVORITE", {"b"}), tabOf("ALL", {"a", "b"})}));
  EXPECT_EQ(stored.favorite_revision, 4);
  EXPECT_EQ(stored.last_updated, kT2);
  // The stamp and the sequence stayed: an equal stamp of the early request is still older.
  state.acceptNodeGroups(groupsOf({tabOf("ALL", {"y"})}, kT2, 4), early);
  EXPECT_EQ(state.nodeGroups(), stored);
  // Older and not newer in revision: dropped.
  state.acceptNodeGroups(groupsOf({tabOf("FAVORITE", {"z"})}, kT1, 4), early);
  EXPECT_EQ(state.nodeGroups(), stored);
  // A current answer with a lower revision keeps the stored (newer) favourites tab.
  state.acceptNodeGroups(groupsOf({tabOf("ALL", {"n"}), tabOf("FAVORITE", {"old"})}, kT2, 2),
                         state.nextCatalogRequestToken());
  EXPECT_EQ(state.nodeGroups().tabs,
            (QList<CatalogTabInfo>{tabOf("FAVORITE", {"b"}), tabOf("ALL", {"n"})}));
  EXPECT_EQ(state.nodeGroups().favorite_revision, 4);
}

TEST(GuiCatalogTokens, RevisionlessAnswerKeepsLocalFavouritesOnlyAfterAChange) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"a"})}, kT1, 5));
  const CatalogRequestToken token = state.nextCatalogRequestToken();
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"a", "b"})}, kT1, 6));  // counter advances
  state.acceptNodeGroups(groupsOf({tabOf("ALL", {"q"})}, kT2, 0), token);
  EXPECT_EQ(state.nodeGroups().tabs,
            (QList<CatalogTabInfo>{tabOf("FAVORITE", {"a", "b"}), tabOf("ALL", {"q"})}));
  // setNodeGroups with revision 0 never restores the local tab.
  state.setNodeGroups(groupsOf({tabOf("ALL", {"q"})}, kT2, 0));
  EXPECT_EQ(state.nodeGroups().tabs, QList<CatalogTabInfo>{tabOf("ALL", {"q"})});
}

TEST(GuiFavorites, QueueKeepsOneInFlightAndTheLatestWish) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  QSignalSpy changes(&state, &AppState::favoriteChangesChanged);
  EXPECT_TRUE(state.queueFavoriteChange("n1", true));
  EXPECT_FALSE(state.queueFavoriteChange("n1", false));
  EXPECT_FALSE(state.queueFavoriteChange("n1", true));
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(state.pendingFavoriteNodeIds(), QSet<QString>{"n1"});
  EXPECT_EQ(state.nodeGroupsWithPendingFavorites().tabs,
            QList<CatalogTabInfo>{tabOf("FAVORITE", {"n1"})});
  // The answer of the one request in flight leaves nothing to send.
  EXPECT_EQ(state.completeFavoriteChange("n1", true, NodeGroupsInfo{}), std::nullopt);
  EXPECT_TRUE(state.pendingFavoriteNodeIds().isEmpty());
  EXPECT_EQ(state.nodeGroups().tabs, QList<CatalogTabInfo>{tabOf("FAVORITE", {"n1"})});

  // A differing wish behind the one in flight is sent next.
  EXPECT_TRUE(state.queueFavoriteChange("n1", false));
  EXPECT_FALSE(state.queueFavoriteChange("n1", true));
  EXPECT_EQ(state.completeFavoriteChange("n1", false, NodeGroupsInfo{}), std::optional<bool>(true));
  // A failed request left the stored groups as they were.
  EXPECT_EQ(state.nodeGroups().tabs, QList<CatalogTabInfo>{tabOf("FAVORITE", {"n1"})});
}

TEST(GuiFavorites, CompleteWithoutAQueueDoesNothing) {
  AppState state;
  SignalLog log(&state);
  EXPECT_EQ(state.completeFavoriteChange("none", true, groupsOf({tabOf("FAVORITE", {"x"})}, {}, 2)),
            std::nullopt);
  EXPECT_TRUE(log.names.isEmpty());
  EXPECT_EQ(state.nodeGroups(), NodeGroupsInfo{});
}

TEST(GuiFavorites, CompleteTakesTheDaemonsGroupsByRevision) {
  const NodeGroupsInfo stored =
      groupsOf({tabOf("FAVORITE", {"a"}), tabOf("ALL", {"a", "n"})}, kT1, 5);
  const struct {
    const char* name;
    NodeGroupsInfo answer;
    QList<CatalogTabInfo> tabs;
    qint64 revision;
  } cases[] = {
      {"no groups: the mark is applied locally",
       NodeGroupsInfo{},
       {tabOf("FAVORITE", {"a", "n"}), tabOf("ALL", {"a", "n"})},
       5},
      {"revision 0: its tab plus the mark",
       groupsOf({tabOf("FAVORITE", {"b"})}, {}, 0),
       {tabOf("FAVORITE", {"b", "n"}), tabOf("ALL", {"a", "n"})},
       0},
      {"newer revision: its tab as sent",
       groupsOf({tabOf("FAVORITE", {"n"})}, {}, 6),
       {tabOf("FAVORITE", {"n"}), tabOf("ALL", {"a", "n"})},
       6},
      {"older revision: unchanged",
       groupsOf({tabOf("FAVORITE", {"z"})}, {}, 4),
       {tabOf("FAVORITE", {"a"}), tabOf("ALL", {"a", "n"})},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.setRuntime(runtimeOf("logged_in"));
    state.setNodeGroups(stored);
    ASSERT_TRUE(state.queueFavoriteChange("n", true));
    const quint64 counter = state.catalogRequestToken().favoriteChanges;
    state.completeFavoriteChange("n", true, c.answer);
    EXPECT_EQ(state.nodeGroups().tabs, c.tabs);
    EXPECT_EQ(state.nodeGroups().favorite_revision, c.revision);
    EXPECT_GT(state.catalogRequestToken().favoriteChanges, counter);
  }
}

TEST(GuiFavorites, UnmarkRemovesEmptiedGroupsButKeepsTheTab) {
  NodeGroupsInfo groups =
      groupsOf({tabOf("ALL", {"x"}),
                tabOf(" Favorite", {"x"},
                      {nestedGroup("deep", 3, {"x"}), nestedGroup("kept", 3, {"x", "y"})})},
               kT1, 1);
  applyFavoriteChange(groups, "x", false);
  const CatalogTabInfo& tab = groups.tabs[1];
  EXPECT_TRUE(tab.node_ids.isEmpty());
  ASSERT_EQ(tab.groups.size(), 1);  // "deep" and its emptied parents are gone
  EXPECT_EQ(tab.groups[0], nestedGroup("kept", 3, {"y"}));
  EXPECT_EQ(groups.tabs[0], tabOf("ALL", {"x"}));  // other tabs are not touched

  applyFavoriteChange(groups, "y", false);
  ASSERT_EQ(groups.tabs.size(), 2);
  EXPECT_EQ(groups.tabs[1], tabOf(" Favorite", {}));
  // Marking a node a group already holds adds nothing; a new one is appended to the tab.
  NodeGroupsInfo marked = groupsOf({tabOf("FAVORITE", {}, {nestedGroup("g", 3, {"y"})})}, kT1, 1);
  applyFavoriteChange(marked, "y", true);
  applyFavoriteChange(marked, "z", true);
  EXPECT_EQ(marked.tabs[0].node_ids, QStringList{"z"});
  // No tab: a mark makes one at the front, an unmark does nothing.
  NodeGroupsInfo none = groupsOf({tabOf("ALL", {"y"})}, kT1, 1);
  applyFavoriteChange(none, "y", false);
  EXPECT_EQ(none.tabs.size(), 1);
  applyFavoriteChange(none, "y", true);
  EXPECT_EQ(none.tabs, (QList<CatalogTabInfo>{tabOf("FAVORITE", {"y"}), tabOf("ALL", {"y"})}));
}

TEST(GuiFavorites, PendingViewHasNoRevisionOrStamp) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"a"}, {nestedGroup("g", 3, {"b"})})}, kT1, 7));
  state.queueFavoriteChange("b", false);
  state.queueFavoriteChange("c", true);
  const NodeGroupsInfo view = state.nodeGroupsWithPendingFavorites();
  EXPECT_EQ(view.favorite_revision, 0);
  EXPECT_TRUE(view.last_updated.isEmpty());
  EXPECT_EQ(view.tabs, QList<CatalogTabInfo>{tabOf("FAVORITE", {"a", "c"})});
  EXPECT_EQ(state.nodeGroups().favorite_revision, 7);  // the stored groups are untouched
  // A new account drops every pending change and the favourites tab.
  state.resetCatalogAccount();
  EXPECT_TRUE(state.pendingFavoriteNodeIds().isEmpty());
  EXPECT_TRUE(state.nodeGroups().tabs.isEmpty());
  EXPECT_EQ(state.nodeGroups().favorite_revision, 0);
}

TEST(GuiFavorites, PendingViewEqualsTheMarksAppliedOneByOne) {
  NodeGroupInfo empty;
  empty.id = "empty";
  const struct {
    const char* name;
    NodeGroupsInfo stored;
  } cases[] = {
      {"no favourites tab", groupsOf({tabOf("ALL", {"a", "b"})}, kT1, 1)},
      {"nested groups", groupsOf({tabOf("ALL", {"a"}), tabOf("FAVORITE", {"a"},
                                                             {nestedGroup("g", 3, {"b", "c"}),
                                                              nestedGroup("h", 2, {"d"})})},
                                 kT1, 2)},
      {"a group already empty",
       groupsOf({tabOf("FAVORITE", {"x"}, {empty, nestedGroup("g", 3, {"e"})})}, kT1, 3)},
  };
  // Marks and unmarks of held and absent nodes; the view applies them in node id order.
  const QList<std::pair<QString, bool>> wishes = {{"a", false}, {"b", true}, {"c", false},
                                                  {"d", false}, {"e", true}, {"f", true},
                                                  {"g", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.setRuntime(runtimeOf("logged_in"));
    state.setNodeGroups(c.stored);
    NodeGroupsInfo want = state.nodeGroups();
    want.favorite_revision = 0;
    want.last_updated.clear();
    for (const auto& [id, favorite] : wishes) {
      state.queueFavoriteChange(id, favorite);
      applyFavoriteChange(want, id, favorite);
    }
    EXPECT_EQ(state.nodeGroupsWithPendingFavorites(), want);
  }
}

// The view is kept between reads: every change of the stored groups or of the pending marks must
// show in the next read, and a nodes answer alone must leave it as it was.
TEST(GuiFavorites, PendingViewFollowsEveryChangeOfItsInputs) {
  AppState state;
  state.setRuntime(runtimeOf("logged_in"));
  QMap<QString, bool> wishes;  // the latest wish per node, as the view applies them
  const auto expectView = [&](const char* step) {
    SCOPED_TRACE(step);
    NodeGroupsInfo want = state.nodeGroups();
    want.favorite_revision = 0;
    want.last_updated.clear();
    for (auto it = wishes.cbegin(); it != wishes.cend(); ++it) {
      applyFavoriteChange(want, it.key(), it.value());
    }
    EXPECT_EQ(state.nodeGroupsWithPendingFavorites(), want);
    EXPECT_EQ(state.nodeGroupsWithPendingFavorites(), want);  // read twice: the kept one
  };
  state.setNodeGroups(groupsOf({tabOf("FAVORITE", {"a"}), tabOf("ALL", {"a", "b", "c"})}, kT1, 1));
  expectView("stored groups");
  state.queueFavoriteChange("b", true);
  wishes["b"] = true;
  expectView("a mark queued");
  state.queueFavoriteChange("b", false);
  wishes["b"] = false;
  expectView("a second wish behind the first");
  ASSERT_TRUE(state.acceptNodes(nodesOf({"a", "b"}, kT1), state.nextCatalogRequestToken()));
  expectView("a nodes answer");
  state.acceptNodeGroups(groupsOf({tabOf("FAVORITE", {"c"}), tabOf("ALL", {"c"})}, kT2, 2),
                         state.nextCatalogRequestToken());
  expectView("a newer groups answer");
  // The first request succeeds; the second wish is still pending.
  EXPECT_EQ(state.completeFavoriteChange("b", true, NodeGroupsInfo{}), std::optional<bool>(false));
  expectView("the first request answered");
  EXPECT_EQ(state.completeFavoriteChange("b", true, NodeGroupsInfo{}), std::nullopt);
  wishes.remove("b");
  expectView("nothing pending");
  state.queueFavoriteChange("a", true);
  wishes["a"] = true;
  expectView("a new mark");
  state.setRuntime(runtimeOf("logged_out"));  // a new catalog account drops the marks
  wishes.clear();
  expectView("signed out");
  EXPECT_FALSE(hasFavoriteTab(state.nodeGroupsWithPendingFavorites()));
}

}  // namespace
}  // namespace velto::gui
