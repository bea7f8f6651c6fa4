// The profile family against the fake daemon, as one table: the list request that is sent once,
// the delete that keeps the stored runtime consistent (from the daemon's status after it, or by a
// local edit when that status cannot be read), the update that shows the new record at once, the
// failed import that changes nothing, the three-argument form, and the two refusals.
#include "daemon_shell.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;

// The two identifiers differ so that a row can show which of the runtime's profile fields an
// operation touches and which it leaves alone.
const ProfileInfo kHome{.id = "p1", .name = "Home"};
const ProfileInfo kWork{.id = "p2", .name = "Work"};

class GuiShellProfiles : public DaemonShell {};

// A row prepares the stored runtime, scripts the daemon's replies, makes one request through the
// shell and then checks three things: the line that reaches the windows, the exact sequence of
// daemon requests, and the runtime left behind. A new shell is made for each row, so no busy flag
// or runtime carries over.
TEST_F(GuiShellProfiles, TheFamilyAsATable) {
  // The body names "node" as the reconnect source, while the prepared runtime says "profile". That
  // tells a runtime replaced by the daemon's status from one that was edited locally.
  const std::string statusAfter =
      R"({"daemon_state":"running","auth_state":"logged_in","tunnel_state":"disconnected",)"
      R"("reconnect_source":"node"})";
  struct Case {
    std::string what;
    // The stored runtime before the request.
    std::function<void(RuntimeInfo&)> before;
    // Marks another operation as running, after the runtime is stored and before the request is
    // made. Left empty when the shell should be idle.
    std::function<void(VeltoAppShellTestPeer&)> busy;
    std::vector<std::tuple<std::string, std::string, ScriptedReply>> replies;
    // Makes the request under test, by slot name on the shell.
    std::function<void(VeltoAppShell*)> ask;
    // The daemon's requests, in order, and the face's answer line.
    std::vector<std::string> sent;
    // Compared as a whole line, so the operation number, the profile's identifier and the error
    // text must all match.
    QString answer;
    std::function<void(const RuntimeInfo&)> after;
  };
  // Returns a callable for the row's ask field. It captures by value because it runs later from
  // the table, when these parameters are gone. The revision defaults to "r7"; passing std::nullopt
  // chooses the call without a revision argument.
  const auto mutate = [](ProfileOperation op, ProfileInfo p, QString content = {},
                         std::optional<QString> revision = QString("r7")) {
    return [=](VeltoAppShell* s) {
      if (revision) {
        // Qt finds the slot by name and argument types, so the types are written with their full
        // namespace. A mismatch would not stop compilation: the call would simply not happen, and
        // the row would fail for lack of its answer line.
        QMetaObject::invokeMethod(s, "mutateProfile", Q_ARG(velto::gui::ProfileOperation, op),
                                  Q_ARG(velto::gui::ProfileInfo, p), Q_ARG(QString, content),
                                  Q_ARG(QString, *revision));
      } else {
        // Leaves the revision out altogether, which is different from passing an empty one: here
        // the slot itself has to supply the value.
        QMetaObject::invokeMethod(s, "mutateProfile", Q_ARG(velto::gui::ProfileOperation, op),
                                  Q_ARG(velto::gui::ProfileInfo, p), Q_ARG(QString, content));
      }
    };
  };
  // Home is both the reconnect target and the selected profile, so deleting it has to clear two
  // separate parts of the runtime.
  const auto reconnectToHome = [](RuntimeInfo& r) {
    r.reconnectSource = "profile";
    r.reconnectProfile = kHome;
    r.selectedProfile = kHome;
  };
  const std::string listBody = R"({"profiles":[{"id":"p2","name":"Work"}]})";
  // The list reply is the same in all rows that load it and holds just Work, so the loop can check
  // one fixed line for it.
  const auto list = std::make_tuple(std::string("GET"), std::string("/v1/profiles"),
                                    DaemonShell::json(listBody));
  // An unreadable status after a delete forces the local edit of the runtime, as nothing newer can
  // replace it.
  const auto statusFails = std::make_tuple(std::string("GET"), std::string("/v1/status"),
                                           FakeControlDaemon::ErrorReply(500, "busy"));
  // deleted("p1") scripts the reply {"id":"p1"} for the delete request.
  const auto deleted = [](const char* id) {
    return std::make_tuple(std::string("POST"), std::string("/v1/profiles/delete-by-id"),
                           DaemonShell::json(std::string(R"({"id":")") + id + R"("})"));
  };
  // The first value in a mutation's answer line is the operation: 0 for Import, 1 for
  // UpdateMetadata, 2 for Delete and 3 for UpdateContent. The second is the profile's identifier,
  // empty on failure, and the third the error text, empty on success.
  const std::vector<Case> cases = {
      {"a delete of the reconnect profile with a valid status after it",
       reconnectToHome,
       {},
       {deleted("p1"),
        {"GET", "/v1/status", DaemonShell::json(statusAfter)},
        list},
       mutate(ProfileOperation::Delete, kHome),
       {R"(POST /v1/profiles/delete-by-id {"profile_id":"p1"})", "GET /v1/status",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(2, p1, )",
       [](const RuntimeInfo& r) {
         // This value comes from the scripted status body, like the reconnect source below. As the
         // whole runtime was replaced, the mark of a local edit must be absent and the selected
         // profile empty.
         EXPECT_EQ(r.tunnelState, "disconnected");
         EXPECT_EQ(r.reconnectSource, "node");  // the daemon's status, stored whole
         EXPECT_FALSE(r.reconnectTargetCleared);
         EXPECT_TRUE(r.selectedProfile.id.isEmpty());
       }},
      {"a delete of the reconnect profile without a status after it",
       reconnectToHome,
       {},
       {deleted("p1"), statusFails, list},
       mutate(ProfileOperation::Delete, kHome),
       {R"(POST /v1/profiles/delete-by-id {"profile_id":"p1"})", "GET /v1/status",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(2, p1, )",
       [](const RuntimeInfo& r) {
         // The local edit empties the source, the reconnect profile and the selection, and sets
         // this flag so that the shell knows the target was removed here and not reported by the
         // daemon.
         EXPECT_TRUE(r.reconnectTargetCleared);
         EXPECT_TRUE(r.reconnectSource.isEmpty());
         EXPECT_EQ(r.reconnectProfile, ProfileInfo{});
         EXPECT_EQ(r.selectedProfile, ProfileInfo{});
       }},
      {"a delete of the selected profile that is not the reconnect target",
       [](RuntimeInfo& r) {
         // The deleted Work is the selected profile, while the reconnect source is a node and the
         // connected profile is Home. Only the selection may change.
         r.reconnectSource = "node";
         r.selectedProfile = kWork;
         r.connectedProfile = kHome;
       },
       {},
       {deleted("p2"), statusFails, list},
       mutate(ProfileOperation::Delete, kWork),
       {R"(POST /v1/profiles/delete-by-id {"profile_id":"p2"})", "GET /v1/status",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(2, p2, )",
       [](const RuntimeInfo& r) {
         EXPECT_EQ(r.selectedProfile, ProfileInfo{});
         EXPECT_EQ(r.reconnectSource, "node");
         EXPECT_FALSE(r.reconnectTargetCleared);
         // The connected profile has another identifier than the deleted one, so the edit must
         // leave it in place.
         EXPECT_EQ(r.connectedProfile, kHome);
       }},
      {"a failed delete still edits the runtime and reloads the list",
       reconnectToHome,
       {},
       {{"POST", "/v1/profiles/delete-by-id", FakeControlDaemon::ErrorReply(500, "locked")},
        statusFails,
        list},
       mutate(ProfileOperation::Delete, kHome),
       {R"(POST /v1/profiles/delete-by-id {"profile_id":"p1"})", "GET /v1/status",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(2, , locked)",
       [](const RuntimeInfo& r) { EXPECT_TRUE(r.reconnectTargetCleared); }},
      {"a metadata update of the connected profile",
       [](RuntimeInfo& r) {
         // The update concerns p1, which is the connected profile; the selected one is p2. This
         // shows that the new record is placed by identifier and not copied into both fields.
         r.connectedProfile = kHome;
         r.selectedProfile = kWork;
       },
       {},
       {{"POST", "/v1/profiles/update-metadata",
         DaemonShell::json(R"({"id":"p1","name":"Office","metadata_version":"m2"})")},
        list},
       mutate(ProfileOperation::UpdateMetadata, ProfileInfo{.id = "p1", .name = "Office",
                                                            .metadataVersion = "m1"}),
       {R"(POST /v1/profiles/update-metadata {"metadata_version":"m1","name":"Office","profile":"p1","region":"","tags":[]})",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(1, p1, )",
       [](const RuntimeInfo& r) {
         // Name and version come from the daemon's reply: the request carried "m1", and the
         // runtime must now hold "m2". No status is fetched for this, so the runtime is changed
         // directly from the reply.
         EXPECT_EQ(r.connectedProfile.name, "Office");
         EXPECT_EQ(r.connectedProfile.metadataVersion, "m2");
         EXPECT_EQ(r.selectedProfile, kWork);
       }},
      {"a failed import",
       reconnectToHome,
       {},
       {{"POST", "/v1/profiles/import-content", FakeControlDaemon::ErrorReply(400, "bad content")}},
       mutate(ProfileOperation::Import, ProfileInfo{.name = "New"}, "[Interface]"),
       {R"(POST /v1/profiles/import-content {"content":"[Interface]","name":"New","region":"","tags":[]})"},
       "windows.applyProfileMutationResult(0, , bad content)",
       [](const RuntimeInfo& r) {
         // A failed import touches no existing profile, so the reconnect target stays. Unlike a
         // failed delete, it asks for neither a status nor the list, as the row's single request
         // shows.
         EXPECT_EQ(r.reconnectProfile, kHome);
         EXPECT_FALSE(r.reconnectTargetCleared);
       }},
      {"the three-argument form sends an empty revision",
       [](RuntimeInfo& r) { r.selectedProfile = kHome; },
       {},
       {{"POST", "/v1/profiles/update-content", DaemonShell::json(R"({"id":"p1","name":"Home 2"})")},
        list},
       mutate(ProfileOperation::UpdateContent, kHome, "[Peer]", std::nullopt),
       {R"(POST /v1/profiles/update-content {"content":"[Peer]","name":"Home","profile":"p1","region":"","revision":"","tags":[]})",
        "GET /v1/profiles"},
       "windows.applyProfileMutationResult(3, p1, )",
       [](const RuntimeInfo& r) { EXPECT_EQ(r.selectedProfile.name, "Home 2"); }},
      {"a mutation while another runs is refused",
       reconnectToHome,
       [](VeltoAppShellTestPeer& p) { p.setProfileMutation(77, 1); },
       {},
       mutate(ProfileOperation::Delete, kHome),
       {},
       "windows.applyProfileMutationResult(2, , Another operation is in progress or the service "
       "is unavailable.)",
       [](const RuntimeInfo& r) { EXPECT_EQ(r.reconnectProfile, kHome); }},
      {"a mutation while a connect runs is refused",
       {},
       [](VeltoAppShellTestPeer& p) { p.setConnectBusy(true); },
       {},
       mutate(ProfileOperation::Import, ProfileInfo{.name = "New"}, "x"),
       {},
       "windows.applyProfileMutationResult(0, , Another operation is in progress or the service "
       "is unavailable.)",
       {}},
      {"a read while a mode change runs is refused",
       {},
       [](VeltoAppShellTestPeer& p) { p.setModeBusy(true); },
       {},
       [](VeltoAppShell* s) {
         // A refused read still answers with the caller's token, so the caller can match the
         // refusal to its own request. Nothing is sent to the daemon.
         QMetaObject::invokeMethod(s, "readProfileContent", Q_ARG(QString, "tok-1"),
                                   Q_ARG(QString, "p1"));
       },
       {},
       "windows.deliverProfileContent(tok-1, Wait for the current operation before reading the "
       "profile.)",
       {}},
      {"a read is sent with its token",
       {},
       {},
       {{"POST", "/v1/profiles/read-content",
         DaemonShell::json(R"({"profile":{"id":"p1","name":"Home"},"content":"[Interface]","revision":"r1"})")}},
       [](VeltoAppShell* s) {
         QMetaObject::invokeMethod(s, "readProfileContent", Q_ARG(QString, "tok-2"),
                                   Q_ARG(QString, "p1"));
       },
       {R"(POST /v1/profiles/read-content {"profile":"p1"})"},
       "windows.deliverProfileContent(tok-2, )",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake daemon is shared by all rows, so its log is emptied here; otherwise the comparison
    // at the end would include the requests of earlier rows.
    daemon_.ClearLog();
    for (const auto& [method, path, reply] : c.replies) daemon_.On(method, path, reply);
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    RuntimeInfo r = shelltest::validRuntime();
    if (c.before) c.before(r);
    shell->appState()->setRuntime(r);
    // The order matters: the runtime is stored first, then the shell is marked busy, and the
    // recorded lines are cleared last. Lines produced by this preparation therefore do not count
    // as answers to the request.
    if (c.busy) c.busy(peer);
    log_->lines.clear();
    c.ask(shell.get());
    // A row that expects no daemon request is a refusal. There is no reply to wait for, so one
    // pass over the pending events must be enough for the answer to be there.
    if (c.sent.empty()) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(log_->lines.contains(c.answer)) << log_->lines.join("\n").toStdString();
    } else {
      ASSERT_TRUE(waitLine(c.answer)) << log_->lines.join("\n").toStdString();
      ASSERT_TRUE(waitRequests(c.sent.size()));
      // The list is loaded after the answer line has been delivered, so it needs a wait of its own
      // before its line can be compared.
      if (c.sent.back() == "GET /v1/profiles") {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !lines("windows.applyProfilesResult").isEmpty(); }));
        EXPECT_EQ(lines("windows.applyProfilesResult"),
                  QStringList{"windows.applyProfilesResult(true, p2:Work, )"});
      }
    }
    if (c.after) c.after(shell->appState()->runtime());
    // Comparing the whole log checks the order and rules out extra requests seen so far; for a
    // refusal it must be empty.
    EXPECT_EQ(requestLog(), c.sent);
    // Nothing but the answer reaches the pane before the list.
    EXPECT_EQ(lines("windows.applyProfileMutationResult").size() +
                  lines("windows.deliverProfileContent").size(),
              1);
  }
}

TEST_F(GuiShellProfiles, TwoListRequestsInARowSendOne) {
  // The held reply keeps the first list request open until Release, so the second signal arrives
  // while the first is still unanswered. With an immediate reply the two could follow one another
  // and both be sent.
  daemon_.On("GET", "/v1/profiles", held(R"({"profiles":[{"id":"p1","name":"Home"}]})"));
  auto shell = make();
  emit windows_->profilesRequested();
  emit windows_->profilesRequested();
  ASSERT_TRUE(waitRequests(1));
  daemon_.server().Release();
  ASSERT_TRUE(waitLine("windows.applyProfilesResult(true, p1:Home, )"));
  EXPECT_EQ(requestLog(), (std::vector<std::string>{"GET /v1/profiles"}));
  // A failed list passes its error with an invalid list, and the next request is allowed.
  daemon_.On("GET", "/v1/profiles", FakeControlDaemon::ErrorReply(500, "store locked"));
  // Accepted because the first list has been answered. The total of two requests below counts this
  // one and the earlier one.
  emit windows_->profilesRequested();
  ASSERT_TRUE(waitLine("windows.applyProfilesResult(false, , store locked)"));
  EXPECT_EQ(requestLog().size(), 2u);
}

// After a local delete edit the shell cannot know what the daemon would reconnect to, so the
// default connect is held back until a full runtime is stored again. The test tries it three
// times: during the delete, after the local edit, and after a new runtime.
TEST_F(GuiShellProfiles, TheDefaultConnectWaitsForTheNextStatusAfterALocalDeleteEdit) {
  daemon_.On("POST", "/v1/profiles/delete-by-id", json(R"({"id":"p1"})"));
  daemon_.On("GET", "/v1/status", FakeControlDaemon::ErrorReply(500, "busy"));
  daemon_.On("GET", "/v1/profiles", json(R"({"profiles":[]})"));
  // The connect is given a valid reply from the start, so its absence from the log comes from the
  // shell's refusal and not from the script.
  daemon_.On("POST", "/v1/connect", json(shelltest::kConnected101));
  auto shell = make();
  RuntimeInfo r = shelltest::validRuntime();
  r.reconnectSource = "profile";
  r.reconnectProfile = kHome;
  shell->appState()->setRuntime(r);
  QMetaObject::invokeMethod(shell.get(), "mutateProfile",
                            Q_ARG(velto::gui::ProfileOperation, ProfileOperation::Delete),
                            Q_ARG(velto::gui::ProfileInfo, kHome), Q_ARG(QString, {}));
  // While the delete runs the default connect is refused as well.
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(waitLine("windows.applyProfileMutationResult(2, p1, )"));
  // The next attempt depends on this flag: the delete has been answered, and the cleared target is
  // what must now stop the connect.
  ASSERT_TRUE(shell->appState()->runtime().reconnectTargetCleared);
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  // The three requests are the delete, the failed status and the list. Waiting for them lets the
  // profile operation send everything it has to before the connects are counted.
  ASSERT_TRUE(waitRequests(3));
  QCoreApplication::processEvents();
  const auto connects = [&] {
    size_t n = 0;
    // rfind with position 0 matches at the start of the line alone, so this is a prefix test that
    // also accepts a request body after the path. The result adds 0 or 1 to the count.
    for (const std::string& line : requestLog()) n += line.rfind("POST /v1/connect", 0) == 0;
    return n;
  };
  // Covers both earlier attempts, the one made during the delete and the one after the local edit.
  EXPECT_EQ(connects(), 0u);
  // The next status replaces the local edit; the connect goes out again.
  shell->appState()->setRuntime(shelltest::validRuntime());
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(QTest::qWaitFor([&] { return connects() == 1; }, 30000))
      << ::testing::PrintToString(requestLog());
}

}  // namespace
}  // namespace velto::gui
