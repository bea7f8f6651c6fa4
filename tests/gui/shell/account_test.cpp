// The account family against the fake daemon: sign-in over a signed-in account, the deferred
// refresh after a sign-in, the sign-out during a renewal request, the user answer's cases, the
// user's refresh with its cooldown and the ping poll, and the favourite queue.
#include "daemon_shell.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;
using shelltest::kRunning;
using shelltest::ShellFixture;

const char kSignedIn[] = R"({"daemon_state":"running","auth_state":"logged_in"})";
const char kSignedOut[] = R"({"daemon_state":"running","auth_state":"logged_out"})";

// Differs from validRuntime() in the auth state alone; the bare validRuntime() serves below as the
// signed-out status.
RuntimeInfo signedIn() {
  RuntimeInfo r = shelltest::validRuntime();
  r.authState = "logged_in";
  return r;
}

class GuiShellAccount : public DaemonShell {
 protected:
  // Keeps the order of arrival and the whole line, method and body included, so a test can compare
  // both the wishes and their sequence. Catalog requests that happen to arrive in between drop
  // out.
  std::vector<std::string> favourites() const {
    std::vector<std::string> out;
    for (const std::string& line : requestLog()) {
      if (line.find("/v1/nodes/favorite") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// The order is what counts here: when the new runtime is announced, the old user must be gone
// already. At the end of the sign-in both orders would look alike, so the check runs inside the
// runtimeChanged handler.
TEST_F(GuiShellAccount, SignInOverASignedInAccountResetsTheCatalogAccountFirst) {
  // The odd tunnel_state marks the runtime that comes from this answer; the handler below skips
  // any other.
  daemon_.On("POST", "/v1/session/login", json(R"({"daemon_state":"running",)"
                                                R"("auth_state":"logged_in","tunnel_state":"x"})"));
  daemon_.On("GET", "/v1/user", json(R"({"email":"bob@velto.test","user_number":"2"})"));
  auto shell = make();
  AppState* state = shell->appState();
  state->setRuntime(signedIn());
  state->setUser(UserInfo{.valid = true, .email = "alice@velto.test", .user_number = "1"});
  // Read after the first account is in place, so a rise seen later comes from the sign-in and not
  // from this setup.
  const quint64 generation = state->catalogRequestToken().generation;
  // Shows that the handler met the marked runtime at all; without it the test would pass with its
  // two inner checks never run.
  bool checked = false;
  QObject::connect(state, &AppState::runtimeChanged, shell.get(), [&](const RuntimeInfo& r) {
    if (r.tunnelState != "x") return;
    checked = true;
    EXPECT_FALSE(state->user().valid);
    EXPECT_GT(state->catalogRequestToken().generation, generation);
  });
  // Both arguments carry blanks on purpose: the name must reach the daemon trimmed, while the
  // password must keep its blanks, since they may belong to it.
  QMetaObject::invokeMethod(shell.get(), "loginAccount", Q_ARG(QString, " bob@velto.test "),
                            Q_ARG(QString, " pw "), Q_ARG(bool, true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->user().email == "bob@velto.test"; }, 30000));
  EXPECT_TRUE(checked);
  const std::vector<std::string> log = requestLogWithoutCatalog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            R"(POST /v1/session/login {"password":" pw ","remember_me":true,"username":"bob@velto.test"})");
  EXPECT_EQ(log[1], "GET /v1/user");
}

// The held nodes answer keeps a catalog request open while the sign-in completes. The refresh the
// sign-in wants must then wait until the nodes and their groups are through.
TEST_F(GuiShellAccount, ASignInAnsweredDuringANodesRequestRefreshesAfterTheGroups) {
  daemon_.On("GET", "/v1/nodes", held(R"({"nodes":[]})"));
  daemon_.On("GET", "/v1/nodes/groups", json(R"({"tabs":[]})"));
  daemon_.On("POST", "/v1/nodes/refresh", json(R"({"nodes":[]})"));
  daemon_.On("POST", "/v1/session/login", json(kSignedIn));
  daemon_.On("GET", "/v1/user", json(R"({"email":"alice@velto.test"})"));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  ASSERT_TRUE(shell->requestNodes(false));
  // The nodes request must have reached the daemon before the sign-in starts, or there would be
  // nothing in flight to defer the refresh.
  ASSERT_TRUE(waitRequests(1));
  QMetaObject::invokeMethod(shell.get(), "loginAccount", Q_ARG(QString, "alice@velto.test"),
                            Q_ARG(QString, "pw"), Q_ARG(bool, false));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->user().valid; }, 30000));
  // Checked before the release, because afterwards the deferred refresh may start and clear the
  // mark.
  EXPECT_TRUE(peer.catalogRefetchPending());
  daemon_.server().Release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto log = requestLog();
        return std::find(log.begin(), log.end(), "POST /v1/nodes/refresh {}") != log.end();
      },
      30000))
      << ::testing::PrintToString(requestLog());
  // Collects up to the first refresh and stops there, so catalog requests that follow it do not
  // disturb the comparison. The search text also matches the groups and refresh paths.
  std::vector<std::string> catalog;
  for (const std::string& line : requestLog()) {
    if (line.find("/v1/nodes") != std::string::npos) catalog.push_back(line);
    if (line == "POST /v1/nodes/refresh {}") break;
  }
  EXPECT_EQ(catalog, (std::vector<std::string>{"GET /v1/nodes", "GET /v1/nodes/groups",
                                               "POST /v1/nodes/refresh {}"}));
}

TEST_F(GuiShellAccount, SignOutDuringARenewalRequest) {
  daemon_.On("GET", "/v1/account/purchase-url",
             held(R"({"url":"https://www.velto.app/purchase"})"));
  daemon_.On("POST", "/v1/session/logout", json(kSignedOut));
  auto shell = make();
  shell->appState()->setRuntime(signedIn());
  QMetaObject::invokeMethod(shell.get(), "requestPurchaseURL", Q_ARG(QString, "en"));
  ASSERT_TRUE(waitRequests(1));
  // Cleared so that the first line below is the first thing the sign-out itself does.
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "logoutAccount");
  // value(0) gives an empty string for an empty log, so a sign-out that logs nothing fails the
  // check instead of reading past the end.
  EXPECT_EQ(log_->lines.value(0), "windows.setPurchaseBusy(false)");
  // The sign-out took the latest id, one below the next to be given: if the counter now reads 5,
  // the tray must have been told 4.
  EXPECT_TRUE(log_->lines.contains("tray.beginLogout(" + QString::number(
                                       VeltoAppShellTestPeer(*shell).nextRequestId() - 1) +
                                   ", false)"));
  // The purchase link is let go after the sign-out has begun, so its answer arrives too late and
  // must neither open the page nor show an error.
  daemon_.server().Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !isRuntimeLoggedIn(shell->appState()->runtime()); },
                              30000));
  // Every answer, the renewal's among them, has come and been handled.
  ASSERT_TRUE(VeltoAppShellTestPeer(*shell).drainWorkers());
  // Delivers what the workers have queued for this thread. Without it the two checks for emptiness
  // could pass just because the late answer had not been handled yet.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(lines("windows.openPurchaseURL").isEmpty());
  EXPECT_TRUE(lines("windows.showAccountError").isEmpty());
}

TEST_F(GuiShellAccount, TheUserAnswersCases) {
  daemon_.On("POST", "/v1/session/login", json(kSignedIn));
  // Two sign-ins, two replies in this order: the first user request is held, the second is
  // refused.
  daemon_.Replies("GET", "/v1/user",
                  {held(R"({"email":"alice@velto.test"})"),
                   FakeControlDaemon::ErrorReply(401, "unauthorized")});
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "loginAccount", Q_ARG(QString, "alice@velto.test"),
                            Q_ARG(QString, "pw"), Q_ARG(bool, false));
  // The user request goes out after the login answer, so once it is logged that answer can no
  // longer overwrite the signed-out runtime set below.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto log = requestLog();
        return std::find(log.begin(), log.end(), "GET /v1/user") != log.end();
      },
      30000));
  // Signed out before the answer: nothing is stored.
  shell->appState()->setRuntime(shelltest::validRuntime());
  daemon_.server().Release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return peer.nextRequestId() > 0 && shell->appState()->runtime().valid; }, 30000));
  // The user's answer has come and been handled; only then may held replies wait again (armed
  // at once, the held answer could miss the release and wait for its request's deadline).
  ASSERT_TRUE(peer.drainWorkers());
  QCoreApplication::sendPostedEvents();
  daemon_.server().Rearm();
  EXPECT_FALSE(shell->appState()->user().valid);
  // An unauthorized answer: the tray refreshes the status at once.
  QMetaObject::invokeMethod(shell.get(), "loginAccount", Q_ARG(QString, "alice@velto.test"),
                            Q_ARG(QString, "pw"), Q_ARG(bool, false));
  ASSERT_TRUE(waitLine("tray.refreshStatusNow()"));
  EXPECT_TRUE(log_->lines.contains("windows.showAccountError(unauthorized)"));
}

TEST_F(GuiShellAccount, TheFavouriteQueue) {
  daemon_.On("POST", "/v1/nodes/favorite", held(R"({"tabs":[]})"));
  auto shell = make();
  AppState* state = shell->appState();
  VeltoAppShellTestPeer peer(*shell);
  // Two quick clicks: one request; the second wish follows its answer.
  QMetaObject::invokeMethod(shell.get(), "setLocationFavorite", Q_ARG(QString, " 101 "),
                            Q_ARG(bool, true));
  // Same node as the click above once the blanks are trimmed; taken as two nodes, the wishes would
  // not queue behind each other.
  QMetaObject::invokeMethod(shell.get(), "setLocationFavorite", Q_ARG(QString, "101"),
                            Q_ARG(bool, false));
  ASSERT_TRUE(waitRequests(1));
  EXPECT_EQ(favourites(), std::vector<std::string>{
                              R"(POST /v1/nodes/favorite {"favorite":true,"node":"101"})"});
  daemon_.server().Release();
  ASSERT_TRUE(waitRequest(R"(POST /v1/nodes/favorite {"favorite":false,"node":"101"})"));
  // The node stays pending until its last wish is answered, so an empty set means the queue has
  // run dry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->pendingFavoriteNodeIds().isEmpty(); }, 30000));
  // While the first was held, a second request would have queued behind it on the same worker:
  // once everything handed out has been sent, the two are all there is.
  ASSERT_TRUE(peer.drainWorkers());
  EXPECT_EQ(favourites(), (std::vector<std::string>{
                              R"(POST /v1/nodes/favorite {"favorite":true,"node":"101"})",
                              R"(POST /v1/nodes/favorite {"favorite":false,"node":"101"})"}));
  // The same wish twice: one request only.
  daemon_.ClearLog();
  // The daemon has not been rearmed since its release, so the held reply now answers at once. Both
  // calls run before any event is processed, so the second wish finds the first still outstanding
  // and adds nothing to it.
  QMetaObject::invokeMethod(shell.get(), "setLocationFavorite", Q_ARG(QString, "102"),
                            Q_ARG(bool, true));
  QMetaObject::invokeMethod(shell.get(), "setLocationFavorite", Q_ARG(QString, "102"),
                            Q_ARG(bool, true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->pendingFavoriteNodeIds().isEmpty(); }, 30000));
  // A duplicate sent by mistake would reach the daemon by the end of this drain and be counted
  // below.
  ASSERT_TRUE(peer.drainWorkers());
  EXPECT_EQ(favourites().size(), 1u);

  // An answer of the account before a change of account touches nothing of the new one.
  daemon_.server().Rearm();
  daemon_.ClearLog();
  // Kept from before the reset, to stamp the late answer with the account it belonged to.
  const quint64 old = state->catalogRequestToken().generation;
  state->resetCatalogAccount();
  QMetaObject::invokeMethod(shell.get(), "setLocationFavorite", Q_ARG(QString, "103"),
                            Q_ARG(bool, true));
  // The new account's request is now held at the daemon, so node 103 is pending on its behalf when
  // the stale answer comes.
  ASSERT_TRUE(waitRequests(1));
  // The stale answer names the same node and carries an error text, so the generation alone tells
  // it apart. Taken as current, it would end the pending mark of 103 and show its error.
  NodeGroupsInfo groups;
  groups.valid = true;
  emit peer.worker(ShellWorkerRole::Request)
      ->nodeFavoriteFinished(old, "103", groups, NodesInfo{}, "stale answer");
  EXPECT_TRUE(state->pendingFavoriteNodeIds().contains("103"));
  EXPECT_TRUE(lines("windows.showOperationError").isEmpty());
  // The real answer, with the current generation, does end the pending mark.
  daemon_.server().Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->pendingFavoriteNodeIds().isEmpty(); }, 30000));
}

// The catalog side of the user's refresh on recording workers, whose answers the test gives.
class GuiShellRefresh : public ShellFixture {};

// A refresh during the cooldown is dropped without a word. On a second shell the whole path runs:
// nodes, then groups, then the ping poll, with the test giving the answers.
TEST_F(GuiShellRefresh, CooldownNotificationAndThePingPoll) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->appState()->startNodesRefreshCooldown(60);
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "refreshLocations");
  QCoreApplication::processEvents();
  EXPECT_TRUE(catalog().calls().empty());
  EXPECT_TRUE(log_->lines.isEmpty());

  // Lets go of the first shell's recorded workers, so that catalog() means the second shell's from
  // here on.
  workers_.clear();
  auto fresh = makeShell();
  VeltoAppShellTestPeer p(*fresh);
  log_->lines.clear();
  QMetaObject::invokeMethod(fresh.get(), "refreshLocations");
  EXPECT_EQ(lines("windows.showNotification"),
            QStringList{"windows.showNotification(Refreshing locations..., info, 0)"});
  // The cooldown starts with the request, before an answer has come.
  EXPECT_EQ(fresh->appState()->nodesRefreshCooldownSeconds(), 60);
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 1));
  EXPECT_EQ(catalog().callsOf("fetchNodes")[0].args, QStringList{"true"});
  // The id is read at the moment of answering, since a later fetch has another one; the loop below
  // does the same.
  emit catalog().nodesFinished(p.nodesRequestId(), shelltest::nodesAnswer(), QString());
  // Groups are asked for after the nodes have come, and success is announced once both are in.
  ASSERT_TRUE(catalog().waitCalls("fetchNodeGroups", 1));
  EXPECT_EQ(lines("windows.showNotification").size(), 1);  // still the one that stays
  emit catalog().nodeGroupsFinished(p.groupsRequestId(), shelltest::groupsAnswer(), QString());
  EXPECT_EQ(lines("windows.showNotification").last(),
            "windows.showNotification(Locations updated, success, 5000)");
  // The daemon still measures: up to 36 rounds, each answer without pingRunning keeps it going.
  int rounds = 0;
  // The bound of 50 lies above the expected 36, so a poll that never stops ends in a failed count
  // rather than an endless loop.
  while (p.timer(kNodePingTimerName)->isActive() && rounds < 50) {
    p.fire(kNodePingTimerName);
    ++rounds;
    // The user's own fetch counts as the first call: round 1 waits for 2 calls and round 36 for
    // 37.
    ASSERT_TRUE(catalog().waitCalls("fetchNodes", 1 + rounds));
    emit catalog().nodesFinished(p.nodesRequestId(), shelltest::nodesAnswer(), QString());
  }
  EXPECT_EQ(rounds, 36);
  EXPECT_EQ(catalog().callsOf("fetchNodes").size(), 37u);
  // The poll's fetches pass false where the user's refresh passed true.
  EXPECT_EQ(catalog().callsOf("fetchNodes").back().args, QStringList{"false"});
}

}  // namespace
}  // namespace velto::gui
