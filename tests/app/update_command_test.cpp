// The update command against the fake control daemon (its check and the mirror into the local
// state) and the cached update notice on a fake clock.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/update_output.h"
#include "support/backend_env.h"
#include "support/state_fixture.h"
#include "support/testbackend.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using velto::testing::FakeControlDaemon;
using velto::testing::PendingUpdateState;

// The stored update records use this version too, since a notice is held back when the stored
// version differs from the running one.
constexpr const char* kVersion = "2.5.0-test";  // the fixtures' App version

// The deps go on using the caller's clock: a test that advances it later sees the app react.
// Declare the clock before the fixture, so that it is destroyed after it.
Deps clockDeps(Clock& clock) {
  Deps deps{.clock = clock};
  BindDaemonLifecycle(deps, daemon::MachineService(clock));
  return deps;
}

// Number 12 against the current 10 makes this an update. The tests below rely on the 12: stored
// notice numbers are compared with it.
state::UpdateStatus newerRelease() {
  state::UpdateStatus s{.Platform = "linux", .CurrentVersion = kVersion,
                        .CurrentVersionNum = 10, .UpdateAvailable = true};
  s.Latest.VersionCode = "2.6.0";
  s.Latest.VersionNum = 12;
  s.Latest.Download.Recommended = "https://dl.velto.test/velto-2.6.0.deb";
  s.CheckedAt = Time::FromUnix(1800000000);
  return s;
}

// On a load failure this reports the error and returns an empty state, so the caller's checks fail
// normally and nothing reads a value that is not there.
state::PersistentState load(DaemonAppFixture& f) {
  auto st = f.app->store().Load();
  EXPECT_TRUE(st) << st.error().Message();
  return st ? *st : state::PersistentState{};
}

TEST(UpdateCommand, WordsAndTheDaemonsCheck) {
  // The subcommand may be left out, shortened to "c" or written in capitals. A new fixture per
  // spelling lets the log comparison below demand exactly one request.
  for (const Words& words : {Words{"update"}, Words{"update", "check"}, Words{"update", "c"},
                             Words{"update", "--json"}, Words{"update", "CHECK", "--json"}}) {
    DaemonAppFixture f;
    f.daemon.Answer("POST", "/v1/update/check", newerRelease());
    Status st = f.Run(words);
    const std::string where = ::testing::PrintToString(words);
    ASSERT_TRUE(st) << where << ": " << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), Words{"POST /v1/update/check {}"}) << where;
    EXPECT_TRUE(f.Out().starts_with(words.back() == "--json" ? "{" : "update: available\n"))
        << where << ": " << f.Out();
  }
  struct Case {
    Words words;
    std::string err;
  } bad[] = {
      {{"update", "check", "now"}, "update check accepts no positional arguments"},
      {{"update", "--bogus"}, ""},
      {{"update", "x"}, "unknown update subcommand \"x\""},
  };
  for (const Case& c : bad) {
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    // An empty expected message skips the comparison: for the unknown option just the exit code
    // and the untouched daemon matter.
    if (!c.err.empty()) EXPECT_EQ(exitStatus(st.error()).second, c.err);
    EXPECT_TRUE(f.daemon.Log().empty());
  }
  DaemonAppFixture h;
  ASSERT_TRUE(h.Run({"update", "check", "-h"}));
  EXPECT_NE(h.Out().find("update [check]"), std::string::npos) << h.Out();
  EXPECT_TRUE(h.daemon.Log().empty());

  DaemonAppFixture e;
  // A refusal by the daemon ends in code 3, apart from the 2 of the usage errors above, and prints
  // nothing to standard output.
  e.daemon.On("POST", "/v1/update/check", FakeControlDaemon::ErrorReply(409, "client=2"));
  Status st = e.Run({"update"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 3);
  EXPECT_EQ(e.Out(), "");
  EXPECT_EQ(load(e).Update.LastCheckedAt, Time()) << "a failed check stores nothing";
}

TEST(UpdateCommand, MirrorKeepsOrClearsTheNoticeBookkeeping) {
  const Time notified = Time::FromUnix(1799990000);
  struct Case {
    const char* where;
    Words words;
    bool keeps;
  } cases[] = {
      {"a text run clears it for a newer release", {"update"}, false},
      {"a JSON run keeps it for the same release", {"update", "--json"}, true},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    velto::testing::StateFixture state(f.paths, false);
    ASSERT_TRUE(state.Write([&](state::PersistentState& st) {
      // The pending state already holds release 12, the number the daemon is about to answer with.
      // The bookkeeping is then set as if that release had been announced, which gives the run
      // something to keep or clear.
      st.Update = PendingUpdateState(kVersion);
      st.Update.LastNoticeVersionNum = 12;
      st.Update.LastNotifiedAt = notified;
    }));
    f.daemon.Answer("POST", "/v1/update/check", newerRelease());
    ASSERT_TRUE(f.Run(c.words)) << c.where;
    const state::UpdateState u = load(f).Update;
    EXPECT_EQ(u.LatestVersionNum, 12) << c.where;
    EXPECT_EQ(u.RecommendedDownload, "https://dl.velto.test/velto-2.6.0.deb") << c.where;
    EXPECT_EQ(u.LastCheckedAt, Time::FromUnix(1800000000)) << c.where;
    // Both cases store the same release, so the difference comes from the output form: the text
    // run resets the number to 0 and the time to zero, while the JSON run leaves 12 and the old
    // time.
    EXPECT_EQ(u.LastNoticeVersionNum, c.keeps ? 12 : 0) << c.where;
    EXPECT_EQ(u.LastNotifiedAt, c.keeps ? notified : Time()) << c.where;
  }

  // Another latest release clears it whatever the form; an unset check time is the clock's.
  FakeClock clock(Time::FromUnix(1850000000));
  DaemonAppFixture f(clockDeps(clock));
  velto::testing::StateFixture state(f.paths, false);
  ASSERT_TRUE(state.Write([&](state::PersistentState& st) {
    st.Update = PendingUpdateState(kVersion);
    st.Update.LastNoticeVersionNum = 12;
    st.Update.LastNotifiedAt = notified;
  }));
  state::UpdateStatus thirteen = newerRelease();
  // With --json, release 12 would have kept its bookkeeping; 13 differs from the stored 12, so it
  // is cleared even here.
  thirteen.Latest.VersionNum = 13;
  // With no time from the daemon, the app has to fill in its own clock's 1850000000.
  thirteen.CheckedAt = Time();
  f.daemon.Answer("POST", "/v1/update/check", thirteen);
  ASSERT_TRUE(f.Run({"update", "--json"}));
  const state::UpdateState u = load(f).Update;
  EXPECT_EQ(u.LatestVersionNum, 13);
  EXPECT_EQ(u.LastNoticeVersionNum, 0);
  EXPECT_EQ(u.LastCheckedAt, Time::FromUnix(1850000000));
}

TEST(UpdateCommand, ChecksInProcessWhenNoDaemonAnswers) {
  FakeClock clock(Time::FromUnix(1850000000));
  Deps deps = clockDeps(clock);
  int calls = 0;
  // The double replaces the in-process check and counts its calls. It captures locals by
  // reference, so it must not be called after this test's scope ends, and it must be installed
  // before deps is moved into the fixture.
  Doubles(deps).on.checkUpdateLocally = [&](const Context&, state::Store&,
                                             std::string_view version) {
    ++calls;
    EXPECT_EQ(version, kVersion);
    state::UpdateStatus s = newerRelease();
    // Left unset so that the stored time checked below can come only from the app's clock.
    s.CheckedAt = Time();
    return Result<state::UpdateStatus>(s);
  };
  DaemonAppFixture f(std::move(deps), /*listen=*/false);
  ASSERT_TRUE(f.Run({"update"}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.Out().starts_with("update: available\n")) << f.Out();
  EXPECT_EQ(load(f).Update.LastCheckedAt, Time::FromUnix(1850000000));

  // With the system service in charge the daemon's answer stands: no check here.
  DaemonAppFixture s(TestDeps(), /*listen=*/false);
  // This makes the app treat the system service as in charge, which turns the silent daemon into
  // an error and no longer a cue to check in-process.
  s.service = true;
  Status st = s.Run({"update"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(exitStatus(st.error()).second.starts_with("velto daemon unavailable"));
}

// No daemon, and none in charge: the command line asks the release service itself, stores the
// record and keeps the base URL that answered.
TEST(UpdateCommand, ChecksInProcessAgainstTheReleaseService) {
  // Two listeners are needed, one to fail and one to answer.
  auto b = velto::testing::TestBackend::Start({.https_listeners = 2});
  ASSERT_TRUE(b) << b.error().Message();
  std::unique_ptr<velto::testing::TestBackend> backend = std::move(*b);
  // Listener https0 answers the release route with 503, while https1 serves version 2.6.0, number
  // 12. The one download link given is the amd64 one, and it is expected below as the recommended
  // download.
  ASSERT_TRUE(backend->SetScript(R"({"releases": {"linux-cli": {"platform": "linux-cli",
      "versionCode": "2.6.0", "versionNum": 12, "downloadDetail": {
      "amd64DownloadLink": "https://dl.velto.test/velto-2.6.0.tar.gz"}}},
      "routes": {"latest_release": {"listener": "https0", "status": 503}}})"));
  Deps deps = TestDeps();
  Doubles(deps).on.backendEnv = [&](Clock& clock) -> apiutil::BackendEnv {
    velto::testing::BackendClientEnv env(*backend, clock);
    env.directory_disabled = true;
    return env;
  };
  DaemonAppFixture f(std::move(deps), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths);
  // The order of attempts follows from this state: the custom URL fails on listener 0, then the
  // stored domain succeeds on listener 1. APIBaseURL is cleared so that its value after the run
  // must have been written by the run.
  ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
    st.CustomAPIBaseURL = backend->BaseURL(0);  // tried first
    st.APIBaseURL.clear();
    st.APIDomains = {backend->BaseURL(1)};
  }));
  Status st = f.Run({"update", "check"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(f.Out().starts_with("update: available\ncurrent: 2.5.0-test\nlatest:  2.6.0+12\n"))
      << f.Out();
  auto log = backend->Requests("latest_release");
  ASSERT_TRUE(log);
  // ASSERT, not EXPECT, because the next lines index the second entry. Two requests mean one
  // failed attempt and one fallback, with no retry on either base.
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[1].path, "/api/latest-releases/linux-cli");
  EXPECT_EQ((*log)[1].listener, "https1");
  const state::PersistentState saved = load(f);
  EXPECT_EQ(saved.Update.LatestVersionNum, 12);
  EXPECT_EQ(saved.Update.RecommendedDownload, "https://dl.velto.test/velto-2.6.0.tar.gz");
  EXPECT_FALSE(saved.Update.LastCheckedAt.IsZero());
  // The base that answered is saved as the current one and stands first among the domains,
  // although the custom URL was tried before it.
  EXPECT_EQ(saved.APIBaseURL, backend->BaseURL(1));
  EXPECT_EQ(saved.APIDomains.front(), backend->BaseURL(1));
}

TEST(UpdateCommand, StatusText) {
  state::UpdateStatus s = newerRelease();
  s.Latest.Download.UniversalDownloadLink = "https://dl.velto.test/u";
  s.Latest.Download.AMD64DownloadLink = "https://dl.velto.test/amd64";
  // A link of blanks counts as missing, so no arm64 line is expected.
  s.Latest.Download.ARM64DownloadLink = "  ";
  // Changelog entries are trimmed, the empty one is dropped, and control characters are escaped,
  // as the two expected bullets show.
  s.Latest.ChangeLog = {"  Faster connects  ", "", "title \x1b]0;pwned\x07"};
  StringWriter w;
  writeUpdateStatusText(w, s);
  EXPECT_EQ(w.str(),
            "update: available\n"
            "current: 2.5.0-test\n"
            "latest:  2.6.0+12\n"
            "platform: linux\n"
            "force: false\n"
            "gray_release: false\n"
            "recommended_download: https://dl.velto.test/velto-2.6.0.deb\n"
            "downloads:\n"
            "  universal: https://dl.velto.test/u\n"
            "  amd64:    https://dl.velto.test/amd64\n"
            "changelog:\n"
            "  - Faster connects\n"
            "  - title \\x1b]0;pwned\\x07\n");

  // A number without a version code prints as "+12". UpdateAvailable is unset, so the headline
  // says current even though the number is 12 and the upgrade is forced: the text follows the flag
  // and compares nothing itself. Empty platform, download and changelog parts leave no lines.
  state::UpdateStatus bare{.CurrentVersion = "2.5.0"};
  bare.Latest.VersionNum = 12;
  bare.Latest.IsForceUpgrade = true;
  StringWriter b;
  writeUpdateStatusText(b, bare);
  EXPECT_EQ(b.str(), "update: current\ncurrent: 2.5.0\nlatest:  +12\nforce: true\ngray_release: false\n");
  // With neither code nor number, the "latest" line goes too.
  state::UpdateStatus none{.CurrentVersion = "2.5.0"};
  StringWriter n;
  writeUpdateStatusText(n, none);
  EXPECT_EQ(n.str(), "update: current\ncurrent: 2.5.0\nforce: false\ngray_release: false\n");
}

TEST(UpdateNotice, LinesAndSuppression) {
  const Time now = Time::FromUnix(1900000000);
  state::UpdateState st = PendingUpdateState("2.5.0");
  // The call returns a pair: the lines to print, and whether to show them at all, which the quiet
  // cases below check.
  EXPECT_EQ(cachedUpdateNoticeLines("2.5.0", now, st).first,
            (std::vector<std::string>{"update available: 2.6.0+12",
                                      "download: https://dl.velto.test/velto-2.6.0.deb",
                                      "run `velto update check` for details"}));
  st.IsForceUpgrade = true;
  // A blank version code leaves the bare number, "12" without a plus sign, and an empty download
  // drops its line. The force flag changes the headline.
  st.LatestVersionCode = " ";
  st.RecommendedDownload = "";
  EXPECT_EQ(cachedUpdateNoticeLines("2.5.0", now, st).first,
            (std::vector<std::string>{"force update required: 12",
                                      "run `velto update check` for details"}));
  struct Quiet {
    const char* where;
    std::function<void(state::UpdateState&)> edit;
    // The running client's version. It equals the stored one unless a case overrides it, as the
    // first does with 2.4.0.
    std::string version = "2.5.0";
  } quiet[] = {
      {"another client version", [](state::UpdateState&) {}, "2.4.0"},
      {"no stored version", [](state::UpdateState& s) { s.CurrentVersion = " "; }},
      {"no current number", [](state::UpdateState& s) { s.CurrentVersionNum = 0; }},
      {"current", [](state::UpdateState& s) { s.CurrentVersionNum = 12; }},
      {"shown an hour ago",
       [&](state::UpdateState& s) {
         s.LastNoticeVersionNum = 12;
         s.LastNotifiedAt = now.Add(-std::chrono::hours(1));
       }},
      {"shown in the future",
       [&](state::UpdateState& s) {
         s.LastNoticeVersionNum = 12;
         // The elapsed time is minus five hours, which still counts as less than a day, so a clock
         // that was set back does not bring the notice up again.
         s.LastNotifiedAt = now.Add(std::chrono::hours(5));
       }},
  };
  for (const Quiet& q : quiet) {
    state::UpdateState s = PendingUpdateState("2.5.0");
    q.edit(s);
    EXPECT_FALSE(cachedUpdateNoticeLines(q.version, now, s).second) << q.where;
  }
  state::UpdateState older = PendingUpdateState("2.5.0");
  // Shown this very moment, but for release 11. The waiting time holds per release, so the pending
  // 12 is announced at once.
  older.LastNoticeVersionNum = 11;
  older.LastNotifiedAt = now;
  EXPECT_TRUE(cachedUpdateNoticeLines("2.5.0", now, older).second) << "another release shown";

  // The empty string stands for no command, and " update " shows that the name is trimmed before
  // it is compared.
  for (const char* c : {"", "run", "help", "stop", "start", "watch", "daemon", "update", "restart",
                        "service", "version", " update "}) {
    EXPECT_TRUE(cachedUpdateNoticeSuppressed(c, {})) << c;
  }
  // What counts is that the option is present, not its value: "--json=false" suppresses as well.
  // The "x" in front shows that later words are examined too.
  for (const char* w : {"--json", "-json", "--json=false", "-json=1", "--help", "-h", "help"}) {
    EXPECT_TRUE(cachedUpdateNoticeSuppressed("status", {"x", w})) << w;
  }
  // Near misses: a longer option, other letter case and a word without dashes must not suppress
  // the notice.
  for (const char* w : {"--jsonl", "--JSON", "-H", "json"}) {
    EXPECT_FALSE(cachedUpdateNoticeSuppressed("status", {w})) << w;
  }
}

TEST(UpdateNotice, OncePerDayAtATerminal) {
  FakeClock clock(Time::FromUnix(1900000000));
  DaemonAppFixture f(clockDeps(clock), true, /*is_tty=*/true);
  f.daemon.ServeStatus();
  velto::testing::StateFixture state(f.paths, false);
  ASSERT_TRUE(state.Write([](state::PersistentState& st) { st.Update = PendingUpdateState(kVersion); }));
  const std::string notice =
      "update available: 2.6.0+12\ndownload: https://dl.velto.test/velto-2.6.0.deb\n"
      "run `velto update check` for details\n";
  size_t seen = 0;
  // Counts complete three-line notices in everything written to standard error so far. The output
  // accumulates between runs, so a new notice raises the count by one and silence leaves it
  // unchanged.
  const auto noticesSoFar = [&] {
    const std::string err = f.Err();
    size_t n = 0;
    for (size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(f.Run({"status"}));
  EXPECT_EQ(noticesSoFar(), ++seen);
  EXPECT_EQ(load(f).Update.LastNotifiedAt, clock.Now());
  EXPECT_EQ(load(f).Update.LastNoticeVersionNum, 12);
  clock.Advance(std::chrono::hours(23));
  ASSERT_TRUE(f.Run({"status"}));
  EXPECT_EQ(noticesSoFar(), seen) << "not again within 24 h";
  // 23 h plus 1 h is exactly 24 h after the first notice, so the limit itself already allows the
  // next one.
  clock.Advance(std::chrono::hours(1));
  (void)f.Run({"status", "--jsonl"});  // status refuses the option; the notice came first
  EXPECT_EQ(noticesSoFar(), ++seen) << "again at 24 h; --jsonl does not suppress it";
  // Two days pass first, so that silence in the loop below is due to the words and not to the
  // waiting time.
  clock.Advance(std::chrono::hours(48));
  for (const Words& words : {Words{"status", "--json"}, Words{"status", "-h"},
                             Words{"version"}, Words{"help"}, Words{"service", "--help"}}) {
    (void)f.Run(words);
    EXPECT_EQ(noticesSoFar(), seen) << ::testing::PrintToString(words);
  }
  // Not at a terminal: nothing, and nothing recorded.
  DaemonAppFixture pipe(clockDeps(clock), true, /*is_tty=*/false);
  pipe.daemon.ServeStatus();
  velto::testing::StateFixture piped(pipe.paths, false);
  ASSERT_TRUE(piped.Write([](state::PersistentState& st) { st.Update = PendingUpdateState(kVersion); }));
  ASSERT_TRUE(pipe.Run({"status"}));
  // The pending update is the same as before, so the missing terminal alone accounts for the
  // silence.
  EXPECT_EQ(pipe.Err(), "");
  EXPECT_EQ(load(pipe).Update.LastNoticeVersionNum, 0);
}

// A standard error that runs `interpose` once, at the first write holding `marker`: the notice is
// written after its load of the state and before its record, so a store there is a check landing
// between the two.
struct InterposingStderr {
  // Set the marker and the callback before the first write. Afterwards an empty callback tells the
  // test that it has run.
  std::string marker;
  std::function<void()> interpose;
  std::string text;

  // The stream keeps a pointer to this object, so the object must stay in place until fclose. Such
  // a stream is buffered: the write function runs when the buffer is flushed, so the notice must
  // be flushed before the record for the callback to land between the two.
  std::FILE* Open() {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* buf, size_t n) -> ssize_t {
      auto* self = static_cast<InterposingStderr*>(cookie);
      self->text.append(buf, n);
      // Searching the collected text, not just this chunk, finds a marker that was split over two
      // writes.
      if (self->interpose && self->text.find(self->marker) != std::string::npos) {
        // The callback is taken out before it is called, so neither a write from inside it nor a
        // later one can run it again.
        std::exchange(self->interpose, nullptr)();
      }
      // Reports the whole chunk as written; a smaller count would look like a write error to
      // stdio.
      return static_cast<ssize_t>(n);
    };
    return ::fopencookie(this, "w", io);
  }
};

TEST(UpdateNotice, RecordsOnlyTheReleaseItShowed) {
  const Time rechecked_at = Time::FromUnix(1900000500);
  struct Case {
    const char* where;
    int64_t stored_num;  // the latest release the interposed check stores
    bool recorded;
  } cases[] = {
      {"a check stored a newer release meanwhile", 13, false},
      {"a check stored the same release again", 12, true},
  };
  for (const Case& c : cases) {
    FakeClock clock(Time::FromUnix(1900000000));
    DaemonAppFixture f(clockDeps(clock), true, /*is_tty=*/true);
    f.daemon.ServeStatus();
    velto::testing::StateFixture state(f.paths, false);
    ASSERT_TRUE(state.Write([](state::PersistentState& st) { st.Update = PendingUpdateState(kVersion); }));
    state::UpdateStatus rechecked = newerRelease();
    rechecked.Latest.VersionNum = c.stored_num;
    if (c.stored_num != 12) {
      rechecked.Latest.VersionCode = "2.7.0";
      rechecked.Latest.Download.Recommended = "https://dl.velto.test/velto-2.7.0.deb";
    }
    // The marker is the notice's last line, so the callback fires once the full notice is out.
    InterposingStderr err{.marker = "run `velto update check` for details\n"};
    err.interpose = [&] {
      ASSERT_TRUE(state.Write([&](state::PersistentState& st) {
        // Resetting here empties the bookkeeping in both cases, so a 12 found at the end must have
        // been recorded after this store.
        applyUpdateStatus(st.Update, rechecked, rechecked_at, /*reset_notice=*/true);
      }));
    };
    std::FILE* stderr_file = err.Open();
    ASSERT_NE(stderr_file, nullptr);
    Deps deps = clockDeps(clock);
    Doubles(deps).on.usesSystemService = [] { return false; };
    // The fixture's app is replaced by one that writes to the interposing stream. This app is
    // built directly, so the service question is answered by the double above.
    f.app = std::make_unique<App>(kVersion, f.paths, stdin, f.out, /*is_tty=*/true, stderr_file,
                                  "/usr/bin/velto", std::move(deps));
    ASSERT_TRUE(f.Run({"status"})) << c.where;
    // The app holds the stream, so it goes before the stream is closed.
    f.app.reset();
    std::fclose(stderr_file);
    EXPECT_FALSE(err.interpose) << c.where << ": the notice was not written: " << err.text;
    // The text still names 2.6.0 in both cases, as it was built from the state loaded before the
    // callback stored its result.
    EXPECT_TRUE(err.text.starts_with("update available: 2.6.0+12\n")) << c.where << ": " << err.text;

    auto saved = state.Load();
    ASSERT_TRUE(saved) << saved.error().Message();
    const state::UpdateState& u = saved->Update;
    // Recording the notice must not write the earlier loaded state back over the check's result:
    // the release, link and check time just stored have to survive.
    EXPECT_EQ(u.LatestVersionNum, c.stored_num) << c.where;
    EXPECT_EQ(u.LatestVersionCode, rechecked.Latest.VersionCode) << c.where;
    EXPECT_EQ(u.RecommendedDownload, rechecked.Latest.Download.Recommended) << c.where;
    EXPECT_EQ(u.LastCheckedAt, rechecked_at) << c.where;
    // With 13 stored, the shown 12 is no longer the latest, so nothing is recorded and a notice
    // for 13 is not held back. With 12 stored again, the number and the clock's time are recorded.
    EXPECT_EQ(u.LastNoticeVersionNum, c.recorded ? 12 : 0) << c.where;
    EXPECT_EQ(u.LastNotifiedAt, c.recorded ? clock.Now() : Time()) << c.where;
  }
}

}  // namespace
}  // namespace velto::app
