// The release check: the platform words and build numbers, the normalisation of a reply for each
// target, the result's JSON, and checks against the test backend with the request log and the
// stored record read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "state/device_id.h"
#include "state/store.h"
#include "support/backend_env.h"
#include "support/backend_fixture.h"
#include "support/test_support.h"
#include "update/update.h"

namespace velto::update {
namespace {

using testing::BackendClientEnv;
using testing::BackendRequest;

constexpr std::string_view kVersion = "1.4.2+317";
// 64 hex digits, the length of a SHA-256, written in upper case so that the cases can tell a
// lower-cased digest from one copied through unchanged.
const std::string kSha = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

// An empty Error tests false, so this gives "ok" for it and the text otherwise; the assertions
// stream it to show why a result failed.
std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }

TEST(ReleasePlatform, VersionNumbersAndPlatformWords) {
  // The number is what follows the plus sign, with spaces dropped: "2.0+ 12 " gives 12. A missing,
  // non-numeric or negative build number gives 0 and not an error, so a caller can't tell "dev"
  // from a build numbered 0.
  const std::vector<std::pair<std::string, int64_t>> nums = {
      {"1.4.2+317", 317}, {"1.4.2", 0},  {"dev", 0}, {"", 0},
      {"1.0+abc", 0},     {"1.0+-5", 0}, {"DEV", 0}, {"2.0+ 12 ", 12}};
  for (const auto& [v, want] : nums) EXPECT_EQ(clientVersionNum(v), want) << "version " << v;

  struct Words {
    std::string goos, cli, gui;
  };
  // The input is trimmed and matched without regard to case, as " Linux " shows. darwin is the row
  // where neither word comes from the system's own name, and an unknown system gives two empty
  // strings.
  const std::vector<Words> words = {{"windows", "windows-cli", "WINDOWS"},
                                    {"linux", "linux-cli", "LINUX"},
                                    {"darwin", "macos-cli", "MAC"},
                                    {" Linux ", "linux-cli", "LINUX"},
                                    {"plan9", "", ""}};
  for (const Words& w : words) {
    EXPECT_EQ(PlatformForGOOS(w.goos), w.cli) << "goos " << w.goos;
    EXPECT_EQ(GUIPlatformForGOOS(w.goos), w.gui) << "goos " << w.goos;
  }
  // Ties the test to its host: this line holds only when the tests run on Linux.
  EXPECT_EQ(PlatformForGOOS(RunningGOOS()), "linux-cli");
}

TEST(ReleaseNormalise, LinkAndArtifactPerTarget) {
  // One reply and one target per row. The link and the artifact are expected separately, because a
  // reply can yield a link to recommend while its artifact is refused.
  struct Case {
    std::string where;
    std::string system, arch;
    std::string reply;  // the "data" record's JSON
    std::string recommended;
    std::optional<state::UpdateArtifact> artifact;
  };
  // The upper-case extension is deliberate: the rows that expect an artifact from this link fail
  // if the check for an installer file becomes case-sensitive.
  const std::string exe = "https://dl.velto.test/VeltoGUI-320.EXE";
  const state::UpdateArtifact good{.URL = exe, .SHA256 = unicode::ToLower(kSha), .SizeBytes = 1234};
  // Builds a reply with a single AMD64 link. The spaces around %s are part of the test: the
  // expected values have none, so normalising must trim the link.
  auto gui = [&](std::string link, std::string sha, int64_t size) {
    return Sprintf(
        R"({"platform": "WINDOWS", "downloadDetail": {"amd64DownloadLink": " %s ",
            "amd64Sha256": "%s", "amd64SizeBytes": %d}})",
        link, sha, size);
  };
  // Rows that spoil one property of the good artifact (size 0, a 63-digit digest, http, user
  // information, a .zip path) still expect the link itself. In the .zip row the URL ends in
  // ".exe", but only in its query, so the file name has to be judged by the path. The order rows
  // list the links in another order than the expected preference, so taking the first one found
  // would fail: on Linux the universal link beats the generic one written before it, and on darwin
  // it beats the ARM64 link.
  const std::vector<Case> cases = {
      {"a cli release's only link is the exe", "windows", "amd64",
       R"({"platform": "windows-cli", "downloadDetail": {"exeDownloadLink": "https://dl.velto.test/v.exe",
           "exeSha256": ")" +
           kSha + R"(", "exeSizeBytes": 5}})",
       "https://dl.velto.test/v.exe", std::nullopt},
      {"the GUI installer gives its artifact, digest lower-cased", "windows", "amd64",
       gui(exe, kSha, 1234), exe, good},
      {"size 0", "windows", "amd64", gui(exe, kSha, 0), exe, std::nullopt},
      {"63 digits", "windows", "amd64", gui(exe, kSha.substr(1), 1234), exe, std::nullopt},
      {"plain http", "windows", "amd64", gui("http://dl.velto.test/VeltoGUI-320.exe", kSha, 1234),
       "http://dl.velto.test/VeltoGUI-320.exe", std::nullopt},
      {"user information", "windows", "amd64",
       gui("https://u:p@dl.velto.test/VeltoGUI-320.exe", kSha, 1234),
       "https://u:p@dl.velto.test/VeltoGUI-320.exe", std::nullopt},
      {"not an installer file", "windows", "amd64",
       gui("https://dl.velto.test/VeltoGUI-320.zip?x=.exe", kSha, 1234),
       "https://dl.velto.test/VeltoGUI-320.zip?x=.exe", std::nullopt},
      {"only an ARM64 link", "windows", "amd64",
       R"({"platform": "WINDOWS", "downloadDetail": {"arm64DownloadLink": "https://dl.velto.test/a.exe",
           "arm64Sha256": ")" +
           kSha + R"(", "arm64SizeBytes": 9}})",
       "https://dl.velto.test/a.exe", std::nullopt},
      {"Linux never has an installer", "linux", "amd64",
       R"({"platform": "LINUX", "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/v.exe",
           "amd64Sha256": ")" +
           kSha + R"(", "amd64SizeBytes": 9}})",
       "https://dl.velto.test/v.exe", std::nullopt},
      {"Linux order: AMD64 before universal and generic", "linux", "amd64",
       R"({"platform": "LINUX", "downloadDetail": {"universalDownloadLink": "https://u.test/u",
           "downloadLink": "https://g.test/g", "amd64DownloadLink": "https://a.test/a"}})",
       "https://a.test/a", std::nullopt},
      {"Linux without AMD64: universal, then generic", "linux", "amd64",
       R"({"platform": "LINUX", "downloadDetail": {"downloadLink": "https://g.test/g",
           "universalDownloadLink": "https://u.test/u", "arm64DownloadLink": "https://r.test/r"}})",
       "https://u.test/u", std::nullopt},
      {"darwin on ARM64 takes the universal package first", "darwin", "arm64",
       R"({"platform": "MAC", "downloadDetail": {"arm64DownloadLink": "https://dl.velto.test/a.pkg",
           "universalDownloadLink": "https://dl.velto.test/u.PKG", "universalSha256": ")" +
           kSha + R"(", "universalSizeBytes": 7}})",
       "https://dl.velto.test/u.PKG",
       state::UpdateArtifact{
           .URL = "https://dl.velto.test/u.PKG", .SHA256 = unicode::ToLower(kSha), .SizeBytes = 7}},
      {"keys in any letter case", "windows", "amd64",
       R"({"PLATFORM": "windows", "DOWNLOADDETAIL": {"AMD64DOWNLOADLINK": ")" + exe +
           R"(", "amd64sha256": ")" + kSha + R"(", "Amd64SizeBytes": 1234}})",
       exe, good},
      {"no links at all", "windows", "amd64", R"({"platform": "WINDOWS"})", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows hold just the inner record; the decoder expects it under "data", so the envelope is
    // added here.
    Result<latestRelease> rel = decodeLatestReleaseReply(R"({"data": )" + c.reply + "}");
    ASSERT_TRUE(rel) << c.where << ": " << Msg(rel.error());
    state::UpdateRelease got = normalizeReleaseForTarget(c.system, c.arch, *rel);
    EXPECT_EQ(got.Download.Recommended, c.recommended) << c.where;
    // Comparing the JSON covers the URL, digest and size at once, handles an absent artifact on
    // either side, and prints readable text on a mismatch.
    EXPECT_EQ(json::Marshal(got.Download.RecommendedArtifact), json::Marshal(c.artifact))
        << c.where;
  }
}

TEST(ReleaseNormalise, ReplyFieldsAndTimes) {
  // The platform, version code and time are padded with spaces to show that they are trimmed.
  Result<latestRelease> rel = decodeLatestReleaseReply(
      R"({"data": {"platform": " linux-cli ", "versionCode": " 2.0.0 ", "changeLog": [" a ", "b"],
          "isForceUpgrade": true, "versionNum": 320, "releaseTime": " 2026-05-01T10:00:00Z "}})");
  ASSERT_TRUE(rel) << Msg(rel.error());
  state::UpdateRelease r = normalizeReleaseForTarget("linux", "amd64", *rel);
  EXPECT_EQ(r.Platform, "linux-cli");
  EXPECT_EQ(r.VersionCode, "2.0.0");
  // Change log entries are the exception to the trimming: " a " keeps its spaces.
  EXPECT_EQ(r.ChangeLog, (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(r.IsForceUpgrade);
  EXPECT_EQ(r.VersionNum, 320);
  EXPECT_EQ(r.ReleaseTime, Time::ParseRFC3339("2026-05-01T10:00:00Z"));

  // A time that can't be parsed is dropped, not reported: decoding succeeds and the release
  // carries the zero time. Code that reads ReleaseTime must therefore expect zero.
  rel = decodeLatestReleaseReply(R"({"data": {"releaseTime": "yesterday"}})");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(normalizeReleaseForTarget("linux", "amd64", *rel).ReleaseTime.IsZero());

  // A wrong JSON type is stricter than a bad time: "320" as a string fails the whole decode, and
  // the error says which step failed.
  Result<latestRelease> bad = decodeLatestReleaseReply(R"({"data": {"versionNum": "320"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode update check reply: ")) << Msg(bad.error());
  EXPECT_FALSE(decodeLatestReleaseReply("{nope"));
}

// Compares the text with a stored file in the source tree. With VELTO_UPDATE_GOLDEN set to exactly
// 1 it overwrites that file and returns without comparing, so such a run proves nothing about the
// output. Binary mode keeps the bytes as marshalled on every platform.
void expectGolden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = testing::SourceDir() / "tests/update/golden" / name;
  if (const char* u = std::getenv("VELTO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, testing::ReadFile(path)) << "golden " << name;
}

TEST(ReleaseStatusJSON, GoldenFiles) {
  // A default-constructed status pins how zero times, empty strings and an empty change log are
  // written. The added newline makes the golden files end in one.
  expectGolden("status_empty.json", json::Marshal(state::UpdateStatus{}) + "\n");
  // The half second in the release time pins how fractions are printed, next to a check time in
  // whole seconds.
  state::UpdateStatus full{
      .Platform = "WINDOWS",
      .CurrentVersion = "1.4.2+317",
      .CurrentVersionNum = 317,
      .UpdateAvailable = true,
      .Latest = {.Platform = "WINDOWS",
                 .VersionCode = "2.0.0",
                 .ChangeLog = {"Faster", "Fixes"},
                 .Download = {.Recommended = "https://dl.velto.test/VeltoGUI-320.exe",
                              .AMD64DownloadLink = "https://dl.velto.test/VeltoGUI-320.exe",
                              .RecommendedArtifact =
                                  state::UpdateArtifact{
                                      .URL = "https://dl.velto.test/VeltoGUI-320.exe",
                                      .SHA256 = unicode::ToLower(kSha),
                                      .SizeBytes = 52428800}},
                 .IsForceUpgrade = true,
                 .VersionNum = 320,
                 .ReleaseTime = *Time::ParseRFC3339("2026-05-01T10:00:00.5Z")},
      .CheckedAt = *Time::ParseRFC3339("2026-05-02T08:30:00Z")};
  expectGolden("status_full.json", json::Marshal(full) + "\n");
  // Changes the same object after its full form was compared, so the two golden files differ only
  // in the flag and in how an absent artifact is written.
  full.UpdateAvailable = false;
  full.Latest.Download.RecommendedArtifact.reset();
  expectGolden("status_no_artifact.json", json::Marshal(full) + "\n");
}

// ---- against the test backend ----

constexpr std::string_view kCliRelease = R"({"platform": "linux-cli", "versionCode": "2.0.0",
    "versionNum": 320, "changeLog": ["Faster"], "releaseTime": "2026-05-01T10:00:00Z",
    "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/velto-320.tar.gz"}})";

// Runs whole checks against a local backend with two HTTPS listeners: the first is the preferred
// base URL, the second the fallback. The tests then read back the request log and the stored
// state.
class ReleaseCheckTest : public testing::BackendFixture {
 protected:
  ReleaseCheckTest() : BackendFixture({.https_listeners = 2}) {}
  void SetUp() override {
    BackendFixture::SetUp();
    ASSERT_TRUE(backend_->SetScript(Releases(R"("linux-cli": )" + std::string(kCliRelease))));
  }
  // Puts a backend script together from raw JSON. The entries are the members of an object without
  // its braces, so an empty string means no releases; the routes are a complete object, by default
  // one with no rules.
  static std::string Releases(const std::string& entries, const std::string& routes = "{}") {
    return R"({"routes": )" + routes + R"(, "releases": {)" + entries + "}}";
  }
  // The order matters: index 0 is tried first, and the fallback tests count on index 1 being asked
  // only after it.
  std::vector<std::string> Bases() { return {backend_->BaseURL(0), backend_->BaseURL(1)}; }
  // Fills in the base URLs and the version when a test leaves them empty, then runs the check on
  // the loop until it has a result. An empty version or list therefore can't be tested through
  // this helper.
  Result<state::UpdateStatus> Check(CheckOptions o) {
    if (o.api_base_urls.empty()) o.api_base_urls = Bases();
    if (o.current_version.empty()) o.current_version = std::string(kVersion);
    return loop_.Run(CheckWithOptions(Context::Background(), *env_, store_.get(), std::move(o)));
  }
  // The raw text of the store's file, or an empty string while there is none, so that a before and
  // after comparison also works when nothing has been written yet.
  std::string StateText() {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "state.json", ec)) return "";
    return testing::ReadFile(dir_.path() / "state.json");
  }
};

TEST_F(ReleaseCheckTest, RequestHeadersAndTheStoredRecord) {
  // Seeds a record of an earlier notice for build 320, the same number the scripted release has.
  // The padded version must still count as the running one, or the notice fields would be reset.
  ASSERT_TRUE(store_->Update([&](state::PersistentState& st) -> Status {
    st.Update = {.CurrentVersion = " 1.4.2+317 ",
                 .LatestVersionNum = 320,
                 .LastNoticeVersionNum = 320,
                 .LastNotifiedAt = Time::FromUnix(1700000000)};
    // The first listener's URL is stored second and with a trailing slash, so moving it to the
    // front without a duplicate requires comparing the URLs without that slash.
    st.APIDomains = {"https://other.velto.test", Sprintf("%s/", Bases()[0])};
    return {};
  }));
  Result<state::UpdateStatus> s = Check({.remember_answering_base_url = true});
  ASSERT_TRUE(s) << Msg(s.error());
  EXPECT_EQ(s->Platform, "linux-cli");
  // 317 comes from the "+317" of the version, and as the release has 320 an update is reported.
  EXPECT_EQ(s->CurrentVersionNum, 317);
  EXPECT_TRUE(s->UpdateAvailable);
  EXPECT_EQ(s->Latest.VersionCode, "2.0.0");
  EXPECT_EQ(s->Latest.Download.Recommended, "https://dl.velto.test/velto-320.tar.gz");
  EXPECT_FALSE(s->CheckedAt.IsZero());

  std::vector<BackendRequest> log = Log("latest_release");
  ASSERT_EQ(log.size(), 1u);
  const BackendRequest& r = log[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/latest-releases/linux-cli");
  EXPECT_EQ(r.listener, "https0");
  EXPECT_EQ(r.Header("api-version"), "v1.0");
  EXPECT_TRUE(r.Header("Accept-Language"));
  EXPECT_EQ(r.Header("app-version-num"), "317");
  EXPECT_EQ(r.Header("product-identifier"), "VeltoCLI");
  EXPECT_TRUE(r.Header("X-Timestamp"));
  EXPECT_TRUE(r.Header("User-Agent"));
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);
  // The seed sets no device ID, yet the header must equal the one found in the store afterwards:
  // the ID sent is the ID kept.
  EXPECT_EQ(r.Header("device-identifier"), st->DeviceID);
  EXPECT_FALSE(st->DeviceID.empty());
  // The check is made without credentials.
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);

  // The same release for the same version keeps the notice bookkeeping.
  EXPECT_EQ(st->Update.LatestVersionCode, "2.0.0");
  EXPECT_EQ(st->Update.LatestVersionNum, 320);
  EXPECT_EQ(st->Update.CurrentVersion, kVersion);
  EXPECT_EQ(st->Update.RecommendedDownload, "https://dl.velto.test/velto-320.tar.gz");
  EXPECT_EQ(st->Update.LastCheckedAt, s->CheckedAt);
  EXPECT_EQ(st->Update.LastNoticeVersionNum, 320);
  EXPECT_EQ(st->Update.LastNotifiedAt, Time::FromUnix(1700000000));
  // The answering base URL is remembered, first among the domains and once.
  EXPECT_EQ(st->APIBaseURL, Bases()[0]);
  EXPECT_EQ(st->APIDomains, (std::vector<std::string>{Bases()[0], "https://other.velto.test"}));
  EXPECT_NE(StateText().find("\"update\""), std::string::npos);

  // A new latest number clears it; with remember off the base URL stays.
  ASSERT_TRUE(backend_->SetScript(Releases(
      R"("LINUX-CLI": {"platform": "linux-cli", "versionCode": "2.0.1", "versionNum": 321})")));
  // Only the second listener is offered, so if the answering URL were stored despite the option
  // being off, the base URL below would change.
  s = Check({.api_base_urls = {Bases()[1]}});
  ASSERT_TRUE(s) << Msg(s.error());
  st = store_->Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Update.LatestVersionNum, 321);
  EXPECT_EQ(st->Update.LastNoticeVersionNum, 0);
  EXPECT_TRUE(st->Update.LastNotifiedAt.IsZero());
  EXPECT_EQ(st->APIBaseURL, Bases()[0]);

  // Not persisted, for another platform and target: the store is untouched.
  ASSERT_TRUE(backend_->SetScript(Releases(
      R"("windows": {"platform": "WINDOWS", "versionNum": 400, "downloadDetail": {
          "amd64DownloadLink": "https://dl.velto.test/VeltoGUI-400.exe", "amd64Sha256": ")" +
      kSha + R"(", "amd64SizeBytes": 10}})")));
  const std::string before = StateText();
  // The platform picks the release that is asked for, and the target picks the link and artifact
  // from it. Without the target a Linux host would yield no artifact, since Linux never gets one.
  s = Check({.platform = " windows ",
             .do_not_persist = true,
             .target = Target{.system = "windows", .arch = "amd64"}});
  ASSERT_TRUE(s) << Msg(s.error());
  EXPECT_EQ(s->Platform, "windows");
  ASSERT_TRUE(s->Latest.Download.RecommendedArtifact);
  EXPECT_EQ(s->Latest.Download.RecommendedArtifact->SizeBytes, 10);
  EXPECT_EQ(StateText(), before);
}

TEST_F(ReleaseCheckTest, FallbackMovesOnOrStopsAndAFailureStoresNothing) {
  // An empty sentinel or prefix means that the row makes no claim about it; the terminal check
  // still applies to each row that stops.
  struct Case {
    std::string where, rule;  // the rule for https0
    bool second_answers;
    Error sentinel;
    std::string prefix;  // of the message of a stop
  };
  // A server error or a broken connection says something about one listener, so the next is tried.
  // A 4xx is an answer about the request itself and ends the check. Keep a row that succeeds
  // first: it leaves a device ID in the store, which a failing check would otherwise have to write
  // itself, upsetting the comparison of the stored text.
  const std::vector<Case> cases = {
      {"503 moves on", R"({"listener": "https0", "status": 503, "error": {"message": "busy"}})",
       true, Error(), ""},
      {"a closed connection moves on", R"({"listener": "https0", "action": "close"})", true,
       Error(), ""},
      {"404 ends the check",
       R"({"listener": "https0", "status": 404, "error": {"message": "no such platform"}})", false,
       ErrNotFound, "velto resource not found: api https://"},
      {"400 is invalid input",
       R"({"listener": "https0", "status": 400, "error": {"message": "bad platform"}})", false,
       ErrInvalidInput, "velto invalid input: api https://"},
      {"429 is terminal", R"({"listener": "https0", "status": 429})", false, ErrRateLimited, ""},
      {"another 4xx is terminal", R"({"listener": "https0", "status": 418})", false, Error(), ""},
  };
  for (const Case& c : cases) {
    // The rule names https0 only, so the second listener would serve the normal release if it were
    // asked.
    ASSERT_TRUE(backend_->SetScript(Releases(R"("linux-cli": )" + std::string(kCliRelease),
                                             R"({"latest_release": )" + c.rule + "}")));
    // The log is counted per row, so requests of earlier rows have to go first.
    ASSERT_TRUE(backend_->ClearRequests());
    const std::string before = StateText();
    Result<state::UpdateStatus> s = Check({.remember_answering_base_url = true});
    std::vector<BackendRequest> log = Log("latest_release");
    if (c.second_answers) {
      ASSERT_TRUE(s) << c.where << ": " << Msg(s.error());
      ASSERT_EQ(log.size(), 2u) << c.where;
      EXPECT_EQ(log[1].listener, "https1") << c.where;
      Result<state::PersistentState> st = store_->Load();
      ASSERT_TRUE(st);
      // The URL remembered is the one that answered, not the one tried first. The next row still
      // starts at https0, because Check passes the list explicitly.
      EXPECT_EQ(st->APIBaseURL, Bases()[1]) << c.where;
      continue;
    }
    ASSERT_FALSE(s) << c.where;
    ASSERT_EQ(log.size(), 1u) << c.where << ": the second listener saw a request";
    if (c.sentinel)
      EXPECT_TRUE(errors::Is(s.error(), c.sentinel)) << c.where << ": " << Msg(s.error());
    EXPECT_TRUE(apiutil::IsTerminalAPIClientError(s.error())) << c.where;
    if (!c.prefix.empty()) {
      EXPECT_TRUE(s.error().Message().starts_with(c.prefix)) << c.where << ": " << Msg(s.error());
      EXPECT_NE(s.error().Message().find("#"), std::string::npos) << "redacted: " << Msg(s.error());
      EXPECT_NE(s.error().Message().find(" failed: "), std::string::npos) << Msg(s.error());
    }
    EXPECT_EQ(StateText(), before) << c.where << ": a failed check changed the store";
  }
}

// A backend that never answers is cut at 10 s per attempt and 30 s in all.
TEST_F(ReleaseCheckTest, AHangingBackendIsCutAtTheFallbacksLimits) {
  // A fake clock drives the timeouts, so the 30 seconds take no real time. It needs an environment
  // of its own, with the default fallback limits in place of the fixture's.
  FakeClock clock;
  BackendClientEnv env(*backend_, clock, apiutil::DefaultAPIBaseURLFallbackConfig());
  // The rule names no listener, so both hang.
  ASSERT_TRUE(backend_->SetScript(Releases("", R"({"latest_release": {"action": "hang"}})")));
  ASSERT_TRUE(state::EnsureDeviceID(store_.get()));  // the check's own first write
  const std::string before = StateText();
  const MonoTime start = clock.Monotonic();
  CheckOptions o{.current_version = std::string(kVersion), .api_base_urls = Bases()};
  // Started without waiting, unlike in Check, because this thread has to move the clock while the
  // check is in progress.
  auto fut = loop_.Start(CheckWithOptions(Context::Background(), env, store_.get(), o));
  for (int i = 1; i <= 3; ++i) {
    // Each attempt is ended by its own 10 s limit; the third by the budget as well.
    ASSERT_TRUE(clock.WaitForTimersAt(start + std::chrono::seconds(10 * i), 1)) << "attempt " << i;
    clock.Advance(std::chrono::seconds(10));
  }
  // Nothing advances the clock any more, so this returns only if the check has given up at 30 s
  // and not begun a fourth attempt.
  Result<state::UpdateStatus> s = fut.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrDeadlineExceeded)) << Msg(s.error());
  EXPECT_TRUE(s.error().Message().starts_with("update check request to https://"))
      << Msg(s.error());
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::seconds(30));
  // The device ID was stored before the snapshot, so any difference here would come from the
  // failed check.
  EXPECT_EQ(StateText(), before);
}

}  // namespace
}  // namespace velto::update
