// The update family against the fake daemon's scripted check and download answers, with "now"
// from the test's clock and the two update timers fired through the peer, never waited for:
// the schedule kept in the preferences' record, once-a-day announcements, the required-update
// gate, and the download from its start to the installer, with its cancels, other releases,
// failures and retries.
#include <QSignalSpy>

#include "daemon_shell.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;

// Unix time in seconds: 1798452000 is 20815 whole days plus 36000 s. Records and the test clock
// use seconds while QTimer intervals are milliseconds, which is why expected intervals below carry
// a factor of 1000.
constexpr qint64 kTen = 1798452000;  // a day at 10:00 UTC
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;

// Builds the JSON by pasting, without escaping, so arguments must hold no quotes or backslashes.
// The "recommended" link is fixed while the artifact's url follows the argument; passing another
// url is how a test makes the two differ. version_code stays 2.0.0 whatever versionNum is, so
// releases are told apart by number alone. The four closing braces end the artifact, the download,
// the latest release and the root object.
std::string checkAnswer(bool available, qint64 versionNum = 200, bool force = false,
                        const std::string& artifact = "https://dl.velto.test/velto-200.exe",
                        const std::string& sha = "ab12", qint64 size = 4096) {
  // The other arguments are ignored here, as an answer without an update carries no release.
  if (!available) return R"({"update_available":false})";
  return R"({"update_available":true,"latest":{"version_code":"2.0.0","version_num":)" +
         std::to_string(versionNum) + R"(,"is_force_upgrade":)" + (force ? "true" : "false") +
         R"(,"download":{"recommended":"https://dl.velto.test/velto-200.exe",)"
         R"("recommended_artifact":{"url":")" +
         artifact + R"(","sha256":")" + sha + R"(","size_bytes":)" + std::to_string(size) + "}}}}";
}

// extra is pasted right after the number, so it must bring its own leading comma: ("downloading",
// 200, ,"bytes_downloaded":7) gives
// {"state":"downloading","version_num":200,"bytes_downloaded":7}.
std::string downloadAnswer(const std::string& state, qint64 versionNum = 200,
                           const std::string& extra = {}) {
  return R"({"state":")" + state + R"(","version_num":)" + std::to_string(versionNum) + extra + "}";
}

// Drives a shell from three sides: signals emitted on windows_ act as the user, scripted replies
// act as the daemon, and now_ with the fired timers acts as passing time. Results are read back
// from the log of window calls, the daemon's request log and the stored record.
class GuiShellUpdate : public DaemonShell {
 protected:
  // The clock captures the fixture and reads now_ on each call, so assigning now_ takes effect in
  // a shell that is already running. It also means the shell must not outlive the fixture; the
  // tests keep it in a local variable.
  std::unique_ptr<VeltoAppShell> makeClocked() {
    auto shell = makeShell({.controlAddress = QString::fromStdString(daemon_.path()),
                            .serviceRecoveryEnabled = false,
                            .clock = [this] { return now_; }},
                           true);
    // Drops the lines logged while the shell was built, so that exact comparisons in a test start
    // from an empty log.
    log_->lines.clear();
    return shell;
  }
  // Records are kept per GUI version. The tests store theirs under this same key; with another one
  // they would read back a different record.
  UpdateCheckRecord record(VeltoAppShell& shell) const {
    return shell.preferences()->updateCheckRecord(currentGuiVersion());
  }
  // rfind with position 0 can match only at the start of the line, so this counts lines that begin
  // with the prefix. Logged lines may carry the request body after the path, hence a method and
  // path are enough to match.
  size_t sent(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : requestLog()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Waits for at least n requests, and keeps the event loop running meanwhile. It can't show that
  // there were no more than n; tests that need this compare sent() exactly afterwards.
  bool waitSent(const std::string& prefix, size_t n) {
    return QTest::qWaitFor([&] { return sent(prefix) >= n; }, 30000);
  }
  // Fires the update-check timer and waits for the answer's end (the timer armed again).
  void automaticCheck(VeltoAppShell& shell) {
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test's
    // later expectations still run and may fail as a consequence.
    VeltoAppShellTestPeer peer(shell);
    // Counted before the timer fires, so the helper works for a second or fifth check in one test
    // without clearing the log.
    const size_t before = sent("POST /v1/gui/update/check");
    peer.fire(kUpdateCheckTimerName);
    ASSERT_TRUE(waitSent("POST /v1/gui/update/check", before + 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.timer(kUpdateCheckTimerName)->isActive(); }));
  }
  // Gives -1 for a stopped timer, so ">= 0" in the tests means "armed" and 0 means due at once.
  // QTimer::interval() is the period that was set, not the time left, so the value doesn't drift
  // while the test runs.
  static int interval(VeltoAppShell& shell, const char* timer) {
    QTimer* t = VeltoAppShellTestPeer(shell).timer(timer);
    return t->isActive() ? t->interval() : -1;
  }
  // An in-app offer of release 200 and the paths the installer check needs.
  static void storeOffer(VeltoAppShell& shell, qint64 versionNum = 200) {
    // The offer meets the conditions for an in-app download: the artifact's url equals the
    // recommended link, and there is a digest and a size above zero.
    // AnOfferThatCannotBeDownloadedHereOpensTheBrowser breaks these one at a time.
    UpdateInfo offer;
    offer.valid = true;
    offer.updateAvailable = true;
    offer.versionCode = "2.0.0";
    offer.versionNum = versionNum;
    offer.recommended = "https://dl.velto.test/velto-200.exe";
    offer.artifactURL = offer.recommended;
    offer.artifactSHA256 = "ab12";
    offer.artifactSize = 4096;
    // Put straight into the state, with no check sent, so the start of the download is the first
    // request in the log.
    shell.appState()->setUpdate(offer);
    ConfigPaths paths;
    paths.valid = true;
    paths.configDir = "/var/lib/velto";
    shell.appState()->setConfigPaths(paths);
    // Checked a minute ago, so that no automatic check is due while the download runs.
    UpdateCheckRecord checked;
    checked.lastSuccessfulCheckAt = kTen - 60;
    shell.preferences()->setUpdateCheckRecord(currentGuiVersion(), checked);
  }
  // Tests read the window log directly after this call, without waiting, so they rely on the shell
  // handling the signal before emit returns.
  void download() { emit windows_->updateDownloadRequested(); }
  void cancel() { emit windows_->updateDownloadCancelRequested(); }
  void firePoll(VeltoAppShell& shell) { VeltoAppShellTestPeer(shell).fire(kUpdateDownloadPollTimerName); }

  // Moves only when a test assigns it. Each test starts again at kTen, but a value set inside a
  // test stays for any later shell made in it.
  qint64 now_ = kTen;
};

// ---- the schedule ----

TEST_F(GuiShellUpdate, TheScheduleFollowsTheRecord) {
  // The replies are used up in order: the first check succeeds, the second fails.
  daemon_.Replies("POST", "/v1/gui/update/check",
                  {json(checkAnswer(false)), FakeControlDaemon::ErrorReply(502, "backend down")});
  auto shell = makeClocked();
  // Without a record the first check comes 30 s after start.
  shell->scheduleUpdateCheck(30000);
  EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), 30000);

  // A success at 10:00: due at 10:00 the next day.
  automaticCheck(*shell);
  // A success stores its own time and leaves no attempt time, so the next due time is counted from
  // the success alone: 86400 s, or 86400000 ms.
  EXPECT_EQ(record(*shell).lastSuccessfulCheckAt, kTen);
  EXPECT_EQ(record(*shell).lastAttemptAt, 0);
  EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), kDay * 1000);
  EXPECT_TRUE(lines("windows.showUpdateDialog").isEmpty());
  EXPECT_TRUE(lines("windows.showInfoNotification").isEmpty());  // automatic: nothing said

  // A failed attempt at 11:00: due at 12:00, and nothing shown.
  now_ = kTen + kHour;
  automaticCheck(*shell);
  // Counted from the 10:00 success, the next check would be 23 hours away; the later failed
  // attempt takes precedence and brings it to one hour.
  EXPECT_EQ(record(*shell).lastAttemptAt, kTen + kHour);
  EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), kHour * 1000);
  EXPECT_TRUE(lines("windows.showSettingsError").isEmpty());

  // On activation nothing is due while the timer runs; when it is stopped and the hour has not
  // passed, only the schedule is renewed.
  VeltoAppShellTestPeer peer(*shell);
  shell->checkForUpdatesIfDue();
  // Needed to reach the second case, since checkForUpdatesIfDue leaves a running timer alone.
  peer.timer(kUpdateCheckTimerName)->stop();
  now_ = kTen + kHour + 600;
  shell->checkForUpdatesIfDue();
  // Ten minutes of the hour are gone: (3600 - 600) * 1000 = 3000000 ms. Had the hour been started
  // afresh, this would be 3600000.
  EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), (kHour - 600) * 1000);
  EXPECT_EQ(sent("POST /v1/gui/update/check"), 2u);
}

// A record far in the future would otherwise put off checks until the clock caught up. For a
// success 30 days ahead that is 31 days, or 2678400000 ms, which doesn't even fit the int of a
// timer interval. The test fixes only two points, 30 days (dropped) and five minutes (kept), not
// the limit between them.
TEST_F(GuiShellUpdate, ARecordTimeFromAClockSetBackIsDueAtOnce) {
  daemon_.On("POST", "/v1/gui/update/check", json(checkAnswer(false)));
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "last success 30 days ahead" : "last attempt 30 days ahead");
    // The wait below expects a count of 1, so requests from the previous round must be gone.
    daemon_.ClearLog();
    auto shell = makeClocked();
    // The conditional below picks the field itself, so one time is set ahead and the other stays
    // as constructed.
    UpdateCheckRecord ahead;
    (succeeded ? ahead.lastSuccessfulCheckAt : ahead.lastAttemptAt) = now_ + 30 * kDay;
    shell->preferences()->setUpdateCheckRecord(currentGuiVersion(), ahead);
    shell->scheduleUpdateCheck(0);
    EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), 0);
    // Stopped before any event loop runs: a timer at 0 ms would fire by itself, and while it is
    // active checkForUpdatesIfDue does nothing, so the request couldn't be put down to that call.
    VeltoAppShellTestPeer(*shell).timer(kUpdateCheckTimerName)->stop();
    shell->checkForUpdatesIfDue();
    ASSERT_TRUE(waitSent("POST /v1/gui/update/check", 1));
    // Five minutes ahead is still taken as it stands.
    ASSERT_TRUE(QTest::qWaitFor([&] { return record(*shell).lastSuccessfulCheckAt == now_; }));
    UpdateCheckRecord near;
    near.lastSuccessfulCheckAt = now_ + 300;
    shell->preferences()->setUpdateCheckRecord(currentGuiVersion(), near);
    shell->scheduleUpdateCheck(0);
    // The day is counted from the recorded time, not from now: (86400 + 300) * 1000 = 86700000 ms.
    EXPECT_EQ(interval(*shell, kUpdateCheckTimerName), (kDay + 300) * 1000);
  }
}

TEST_F(GuiShellUpdate, AnOptionalReleaseIsAnnouncedOncePerDayPerRelease) {
  // Four replies go to automatic checks and the last one to the settings button. The release
  // number changes from 200 to 201 at the fourth.
  daemon_.Replies("POST", "/v1/gui/update/check",
                  {json(checkAnswer(true, 200)), json(checkAnswer(true, 200)),
                   json(checkAnswer(true, 200)), json(checkAnswer(true, 201)),
                   json(checkAnswer(true, 201))});
  auto shell = makeClocked();
  automaticCheck(*shell);
  EXPECT_EQ(lines("windows.showUpdateDialog"), QStringList{"windows.showUpdateDialog(200, false)"});
  // Both the time and the release are stored, because either one changing enough allows a new
  // announcement: a day passed, or another number.
  EXPECT_EQ(record(*shell).lastNotifiedAt, kTen);
  EXPECT_EQ(record(*shell).lastNotifiedVersionNum, 200);

  log_->lines.clear();
  now_ = kTen + 3 * kHour;
  automaticCheck(*shell);
  EXPECT_TRUE(lines("windows.showUpdateDialog").isEmpty());
  EXPECT_EQ(shell->appState()->update().versionNum, 200);  // still known

  // Exactly 24 hours after the announcement at kTen, so the end of the day counts as passed. The
  // silent check at three hours didn't move the stored time.
  now_ = kTen + kDay;
  automaticCheck(*shell);
  EXPECT_EQ(lines("windows.showUpdateDialog").size(), 1);

  log_->lines.clear();
  // Only an hour after release 200 was announced again; the new number alone brings the dialog.
  now_ = kTen + kDay + kHour;  // another release an hour later
  automaticCheck(*shell);
  EXPECT_EQ(lines("windows.showUpdateDialog"), QStringList{"windows.showUpdateDialog(201, false)"});

  // The settings button always shows it, and says nothing else.
  log_->lines.clear();
  emit windows_->checkUpdateRequested();
  ASSERT_TRUE(waitLine("windows.showUpdateDialog(201, false)"));
  // The busy state must be taken back by the time the dialog is seen, and once only, or the
  // settings button would stay busy.
  EXPECT_EQ(lines("windows.setUpdateCheckBusy"),
            (QStringList{"windows.setUpdateCheckBusy(true)", "windows.setUpdateCheckBusy(false)"}));
  EXPECT_TRUE(lines("windows.showInfoNotification").isEmpty());
}

TEST_F(GuiShellUpdate, ARequiredReleaseIsShownOnEveryCheckAndGatesConnects) {
  // In order: required twice, no update, required, the same release as optional, and required
  // again. Each automaticCheck below takes the next one, so adding a check in the middle shifts
  // every later expectation.
  daemon_.Replies("POST", "/v1/gui/update/check",
                  {json(checkAnswer(true, 300, true)), json(checkAnswer(true, 300, true)),
                   json(checkAnswer(false)), json(checkAnswer(true, 300, true)),
                   json(checkAnswer(true, 300, false)), json(checkAnswer(true, 300, true))});
  auto shell = makeClocked();
  VeltoAppShellTestPeer peer(*shell);
  automaticCheck(*shell);
  // One minute later, well inside the day that would silence an optional release.
  now_ += 60;
  automaticCheck(*shell);
  EXPECT_EQ(lines("windows.showUpdateDialog"),
            (QStringList{"windows.showUpdateDialog(300, true)", "windows.showUpdateDialog(300, true)"}));
  EXPECT_TRUE(peer.requiredUpdateGate());
  EXPECT_TRUE(record(*shell).forceUpgrade);

  // No update at all: the gate and the stored flag clear, and the dialog closes.
  log_->lines.clear();
  automaticCheck(*shell);
  EXPECT_FALSE(peer.requiredUpdateGate());
  EXPECT_FALSE(record(*shell).forceUpgrade);
  EXPECT_EQ(lines("windows.dismissUpdateDialog").size(), 1);

  // Required again, then still available but no longer required: shown again as optional.
  automaticCheck(*shell);
  // Removes the required dialog of the check just made, so that the list below holds only the
  // optional one.
  log_->lines.clear();
  automaticCheck(*shell);
  EXPECT_FALSE(peer.requiredUpdateGate());
  // Release 300 was shown moments ago, yet the change from required to optional is shown without
  // waiting for the next day.
  EXPECT_EQ(lines("windows.showUpdateDialog"), QStringList{"windows.showUpdateDialog(300, false)"});

  // With the gate set, a connect brings up the known required offer, sending no connect.
  automaticCheck(*shell);
  ASSERT_TRUE(peer.requiredUpdateGate());
  log_->lines.clear();
  // Gives the connect a valid runtime, so that the gate is what holds it back and not a missing
  // runtime.
  shell->appState()->setRuntime(shelltest::validRuntime());
  // The slot is called by name: a misspelled one compiles, prints a warning and does nothing,
  // which shows up here only as the missing dialog.
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  EXPECT_EQ(lines("windows.showUpdateDialog"), QStringList{"windows.showUpdateDialog(300, true)"});
  // Without a known required offer it starts a silent check.
  shell->appState()->setUpdate(UpdateInfo{});
  const size_t before = sent("POST /v1/gui/update/check");
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(waitSent("POST /v1/gui/update/check", before + 1));
  EXPECT_EQ(sent("POST /v1/connect"), 0u);
}

TEST_F(GuiShellUpdate, TheSettingsButtonJoinsARunningAutomaticCheck) {
  // The held answer keeps the automatic check open until Release(), so the button is pressed while
  // that request is under way.
  daemon_.On("POST", "/v1/gui/update/check", held(checkAnswer(false)));
  auto shell = makeClocked();
  VeltoAppShellTestPeer(*shell).fire(kUpdateCheckTimerName);
  ASSERT_TRUE(waitSent("POST /v1/gui/update/check", 1));
  emit windows_->checkUpdateRequested();
  EXPECT_EQ(lines("windows.setUpdateCheckBusy"), QStringList{"windows.setUpdateCheckBusy(true)"});
  daemon_.server().Release();
  // An automatic check says nothing when there is no update; once the user has joined it, the same
  // answer must be reported.
  ASSERT_TRUE(waitLine("windows.showInfoNotification(Velto is up to date)"));
  EXPECT_EQ(sent("POST /v1/gui/update/check"), 1u);
}

TEST_F(GuiShellUpdate, AnOfferThatCannotBeDownloadedHereOpensTheBrowser) {
  struct Case {
    const char* what;
    std::string answer;
  };
  // Each case spoils one condition and leaves the others valid, so a dropped condition makes
  // exactly its own case fail.
  const Case cases[] = {
      {"the artifact differs from the link",
       checkAnswer(true, 200, false, "https://mirror.velto.test/velto-200.exe")},
      {"no digest", checkAnswer(true, 200, false, "https://dl.velto.test/velto-200.exe", "")},
      {"no size", checkAnswer(true, 200, false, "https://dl.velto.test/velto-200.exe", "ab12", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.ClearLog();
    daemon_.On("POST", "/v1/gui/update/check", json(c.answer));
    auto shell = makeClocked();
    emit windows_->checkUpdateRequested();
    ASSERT_TRUE(waitLine("windows.showUpdateDialog(200, false)"));
    download();
    EXPECT_EQ(lines("windows.openUpdateDownloadLink"),
              QStringList{"windows.openUpdateDownloadLink(https://dl.velto.test/velto-200.exe)"});
    // Lets queued work run before counting, so that a request sent with a delay would have a
    // chance to appear.
    QCoreApplication::processEvents();
    EXPECT_EQ(sent("POST /v1/gui/update/download"), 0u);
  }
  // Without a usable offer nothing is sent either.
  auto shell = makeClocked();
  // This shell is new and has had no check, so it holds no offer, not even a link to open in the
  // browser.
  download();
  EXPECT_EQ(lines("windows.showUpdateDownloadLinkError"),
            QStringList{"windows.showUpdateDownloadLinkError(Update information is unavailable. "
                        "Check for updates again.)"});
}

// ---- the download ----

TEST_F(GuiShellUpdate, TheDownloadFromItsStartToTheInstaller) {
  daemon_.On("POST", "/v1/gui/update/download", json(downloadAnswer("checking")));
  // One reply for each poll. The last path has spaces around it on purpose; the installer must get
  // it trimmed.
  daemon_.Replies("GET", "/v1/gui/update/download",
                  {json(downloadAnswer("downloading", 200, R"(,"bytes_downloaded":1024)")),
                   json(downloadAnswer("verifying")),
                   json(downloadAnswer("ready", 200,
                                       R"(,"local_path":" /var/lib/velto/updates/velto-200.exe ")"))});
  daemon_.On("POST", "/v1/gui/update/check", json(checkAnswer(true)));
  auto shell = makeClocked();
  storeOffer(*shell);
  // Set up before the download starts, since a spy misses signals emitted earlier.
  QSignalSpy exits(shell.get(), &VeltoAppShell::exitRequested);
  download();
  // The preparing state at once, before any answer.
  EXPECT_EQ(lines("windows.showUpdateDownload"),
            QStringList{"windows.showUpdateDownload(checking, 200, 0, )"});
  // The first half is already true from the preparing state, which reads the same as the daemon's
  // "checking". The count of two is what really waits for the answer.
  ASSERT_TRUE(waitLine("windows.showUpdateDownload(checking, 200, 0, )") &&
              QTest::qWaitFor([&] { return lines("windows.showUpdateDownload").size() == 2; }));
  EXPECT_EQ(interval(*shell, kUpdateDownloadPollTimerName), 500);
  const std::string startLine = requestLog().front();
  // Compared only up to the version's value, which depends on the build. The expected number lets
  // the daemon know which release the user agreed to.
  EXPECT_EQ(startLine.rfind(R"(POST /v1/gui/update/download {"expected_version_num":200,"version":")", 0), 0u)
      << startLine;

  firePoll(*shell);
  ASSERT_TRUE(waitLine("windows.showUpdateDownload(downloading, 200, 1024, )"));
  // A check asked for while the download runs sends nothing and shows the offer with the
  // download's progress.
  log_->lines.clear();
  emit windows_->checkUpdateRequested();
  // The whole log is compared, so a busy state or any other window call would fail here too.
  EXPECT_EQ(log_->lines, (QStringList{"windows.showUpdateDialog(200, false)",
                                      "windows.showUpdateDownload(downloading, 200, 1024, )"}));
  EXPECT_EQ(sent("POST /v1/gui/update/check"), 0u);
  // A second Download while it runs starts nothing.
  download();
  EXPECT_EQ(sent("POST /v1/gui/update/download"), 1u);

  firePoll(*shell);
  ASSERT_TRUE(waitLine("windows.showUpdateDownload(verifying, 200, 0, )"));
  firePoll(*shell);
  ASSERT_TRUE(QTest::qWaitFor([&] { return exits.size() == 1; }));
  // The path and release come from the daemon's answer and the offer, the digest from the stored
  // offer, and the directory from the configuration paths.
  EXPECT_EQ(lines("windows.runInstaller"),
            QStringList{"windows.runInstaller(/var/lib/velto/updates/velto-200.exe, 200, ab12, "
                        "/var/lib/velto, 200)"});
  // One start and three polls: no check, no cancel, and no poll after "ready".
  EXPECT_EQ(requestLog().size(), 4u);
}

TEST_F(GuiShellUpdate, ACancelWhileTheStartIsOutstanding) {
  {
    SCOPED_TRACE("the start's answer is valid: the cancel right after it");
    daemon_.ClearLog();
    daemon_.On("POST", "/v1/gui/update/download", held(downloadAnswer("checking")));
    daemon_.On("DELETE", "/v1/gui/update/download", json(downloadAnswer("canceled")));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitSent("POST /v1/gui/update/download", 1));
    // The cancel is shown at once but can't be sent yet: until the start is answered, the DELETE
    // could reach the daemon before there is a download to cancel.
    cancel();
    EXPECT_EQ(lines("windows.showUpdateDownload").back(),
              "windows.showUpdateDownload(canceling, 200, 0, )");
    daemon_.server().Release();
    ASSERT_TRUE(waitLine("windows.showUpdateDownload(canceled, 200, 0, )"));
    EXPECT_EQ(sent("DELETE /v1/gui/update/download"), 1u);
    // The start and the DELETE, with no poll between them, as a valid answer already shows that
    // the download exists.
    EXPECT_EQ(requestLog().size(), 2u);
    EXPECT_EQ(interval(*shell, kUpdateCheckTimerName) >= 0, true);  // the schedule resumes
  }
  {
    SCOPED_TRACE("no valid answer: a poll at once, then the cancel once it shows the download");
    daemon_.ClearLog();
    // The previous block released its held answer; the server must be armed again for this one to
    // be held.
    daemon_.server().Rearm();
    // A failed reply doesn't prove that nothing started, so the shell must ask for the state
    // before it can either cancel or give up.
    ScriptedReply refused = FakeControlDaemon::ErrorReply(503, "");
    refused.hold = true;
    daemon_.On("POST", "/v1/gui/update/download", refused);
    daemon_.On("GET", "/v1/gui/update/download", json(downloadAnswer("downloading")));
    daemon_.On("DELETE", "/v1/gui/update/download", json(downloadAnswer("canceled")));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitSent("POST /v1/gui/update/download", 1));
    cancel();
    daemon_.server().Release();
    ASSERT_TRUE(waitLine("windows.showUpdateDownload(canceled, 200, 0, )"));
    // The first entry is compared with itself because its body holds the build's version; the
    // check is on the other two, their order and the total of three.
    EXPECT_EQ(requestLog(), (std::vector<std::string>{
                                requestLog()[0], "GET /v1/gui/update/download",
                                "DELETE /v1/gui/update/download"}));
    // value(0) gives an empty string for an empty list, so a missing message is a failed
    // comparison and not an out-of-range access.
    EXPECT_EQ(lines("windows.setUpdateStatusMessage").value(0),
              "windows.setUpdateStatusMessage(Could not confirm that the download started. "
              "Checking its status..., error)");
  }
  {
    SCOPED_TRACE("the daemon answers idle: the flow ends and can start again");
    daemon_.ClearLog();
    daemon_.server().Rearm();
    daemon_.Replies("POST", "/v1/gui/update/download",
                    {held(downloadAnswer("idle")), json(downloadAnswer("checking"))});
    daemon_.On("POST", "/v1/gui/update/check", json(checkAnswer(true)));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitSent("POST /v1/gui/update/download", 1));
    cancel();
    daemon_.server().Release();
    ASSERT_TRUE(waitLine(
        "windows.showUpdateDownloadLinkError(Could not start the update download)"));
    QCoreApplication::processEvents();
    // An idle daemon has nothing to cancel, so the pending cancel is dropped with the flow.
    EXPECT_EQ(sent("DELETE /v1/gui/update/download"), 0u);
    // Retry sends a second start, and the next automatic check goes out.
    VeltoAppShellTestPeer(*shell).fire(kUpdateCheckTimerName);
    ASSERT_TRUE(waitSent("POST /v1/gui/update/check", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return interval(*shell, kUpdateCheckTimerName) >= 0; }));
    download();
    ASSERT_TRUE(waitSent("POST /v1/gui/update/download", 2));
  }
}

TEST_F(GuiShellUpdate, ADownloadOfAnotherRelease) {
  {
    SCOPED_TRACE("while the daemon is busy: canceled first");
    daemon_.ClearLog();
    // The offer is for 200 but the daemon is already downloading 300, which it must give up before
    // the failure is final.
    daemon_.On("POST", "/v1/gui/update/download", json(downloadAnswer("downloading", 300)));
    daemon_.On("DELETE", "/v1/gui/update/download", json(downloadAnswer("canceled", 300)));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitLine("windows.showUpdateDownload(failed, 200, 0, release_mismatch)"));
    const QStringList shown = lines("windows.showUpdateDownload");
    // Preparing, canceling, failed. All three name release 200, the one the user asked for, and
    // not the daemon's 300.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[1], "windows.showUpdateDownload(canceling, 200, 0, release_mismatch)");
    EXPECT_EQ(sent("DELETE /v1/gui/update/download"), 1u);
  }
  {
    SCOPED_TRACE("when it is not busy: the failure at once");
    daemon_.ClearLog();
    daemon_.On("POST", "/v1/gui/update/download",
               json(downloadAnswer("ready", 300, R"(,"local_path":"/tmp/velto-300.exe")")));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitLine("windows.showUpdateDownload(failed, 200, 0, release_mismatch)"));
    // A finished download leaves nothing to cancel, and its installer must not run even though the
    // answer names a path.
    EXPECT_EQ(sent("DELETE /v1/gui/update/download"), 0u);
    EXPECT_TRUE(lines("windows.runInstaller").isEmpty());
  }
}

TEST_F(GuiShellUpdate, AReadyThatCannotBeRunStartsNothing) {
  const QString failure =
      "windows.showUpdateDownloadLinkError(The update was downloaded, but the installer could "
      "not be opened.)";
  // paths keeps the configuration paths, starts is what the fake windows answer to runInstaller,
  // and asked says whether that call is expected at all.
  struct Case {
    const char* what;
    std::string ready;
    bool paths;
    bool starts;
    bool asked;
  };
  // The first three cases must stop before runInstaller, the last one is refused by it. A number
  // of 0 counts as missing and gives this failure, unlike a different number such as 300, which is
  // a release mismatch.
  const Case cases[] = {
      {"version_num 0", downloadAnswer("ready", 0, R"(,"local_path":"/u/v.exe")"), true, true,
       false},
      {"a local_path of spaces", downloadAnswer("ready", 200, R"(,"local_path":"   ")"), true, true,
       false},
      {"no configuration paths", downloadAnswer("ready", 200, R"(,"local_path":"/u/v.exe")"),
       false, true, false},
      {"the installer check refuses", downloadAnswer("ready", 200, R"(,"local_path":"/u/v.exe")"),
       true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.ClearLog();
    // The start itself is answered with "ready", so no poll is needed to reach the installer step.
    daemon_.On("POST", "/v1/gui/update/download", json(c.ready));
    auto shell = makeClocked();
    storeOffer(*shell);
    if (!c.paths) shell->appState()->setConfigPaths(ConfigPaths{});
    windows_->installerStarts = c.starts;
    QSignalSpy exits(shell.get(), &VeltoAppShell::exitRequested);
    download();
    ASSERT_TRUE(waitLine(failure));
    EXPECT_EQ(lines("windows.runInstaller").size(), c.asked ? 1 : 0);
    // The shell may quit only after the installer has started; on these failures it stays and the
    // check schedule resumes.
    EXPECT_EQ(exits.size(), 0);
    EXPECT_GE(interval(*shell, kUpdateCheckTimerName), 0);
  }
}

TEST_F(GuiShellUpdate, TheFailedCodes) {
  struct Case {
    std::string code;
    QString line;
  };
  // Each code is matched to the one window call that marks its path: the browser for the first
  // two, a new check, or closing the dialog.
  const Case cases[] = {
      {"integrity_metadata_unavailable",
       "windows.openUpdateDownloadLink(https://dl.velto.test/velto-200.exe)"},
      {"download_not_supported", "windows.openUpdateDownloadLink(https://dl.velto.test/velto-200.exe)"},
      {"release_changed", "windows.setUpdateCheckBusy(true)"},
      {"no_update_available", "windows.dismissUpdateDialog()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    daemon_.ClearLog();
    // The code is followed by its closing quote here; downloadAnswer adds the final brace.
    daemon_.On("POST", "/v1/gui/update/download",
               json(downloadAnswer("failed", 200, R"(,"error_code":")" + c.code + "\"")));
    // Scripted for all cases, so a check sent by mistake gets a normal answer and is caught by the
    // count below.
    daemon_.On("POST", "/v1/gui/update/check", json(checkAnswer(true, 201)));
    auto shell = makeClocked();
    storeOffer(*shell);
    download();
    ASSERT_TRUE(waitLine(c.line));
    if (c.code == "release_changed") {
      // The new release is fetched and offered.
      ASSERT_TRUE(waitLine("windows.showUpdateDialog(201, false)"));
    } else {
      EXPECT_EQ(sent("POST /v1/gui/update/check"), 0u);
    }
  }
}

TEST_F(GuiShellUpdate, ADaemonThatStopsAnsweringIsPolledEveryTwoSeconds) {
  daemon_.On("POST", "/v1/gui/update/download", json(downloadAnswer("downloading")));
  daemon_.Replies("GET", "/v1/gui/update/download",
                  {FakeControlDaemon::ErrorReply(503, ""), FakeControlDaemon::ErrorReply(503, ""),
                   json(downloadAnswer("downloading", 200, R"(,"bytes_downloaded":7)"))});
  auto shell = makeClocked();
  storeOffer(*shell);
  download();
  // Polling has to be armed by the start's answer before the first poll is fired by hand.
  ASSERT_TRUE(QTest::qWaitFor([&] { return interval(*shell, kUpdateDownloadPollTimerName) == 500; }));
  for (int round = 1; round <= 2; ++round) {
    firePoll(*shell);
    // Each failed poll adds one message, so the count equals the round, and waiting for it means
    // the reply has been handled before the interval is read.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return lines("windows.setUpdateStatusMessage").size() == static_cast<qsizetype>(round); }));
    EXPECT_EQ(interval(*shell, kUpdateDownloadPollTimerName), 2000);
  }
  // The client's own text for a reply without one, shown as the Part's retry message would be.
  EXPECT_TRUE(lines("windows.setUpdateStatusMessage")[0].endsWith(", error)"))
      << lines("windows.setUpdateStatusMessage")[0].toStdString();
  firePoll(*shell);
  ASSERT_TRUE(waitLine("windows.showUpdateDownload(downloading, 200, 7, )"));
  // One good answer is enough to return from 2000 ms to the normal 500 ms.
  EXPECT_EQ(interval(*shell, kUpdateDownloadPollTimerName), 500);
}

}  // namespace
}  // namespace velto::gui
