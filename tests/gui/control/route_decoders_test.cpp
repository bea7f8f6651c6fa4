// The decoders and body builders of the mode, traffic, repair, configuration, split, profile and
// update requests, as tables of the cases that tell a right reading from a plausible wrong one.
#include <gtest/gtest.h>

#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

// Bodies are compared byte for byte, so key order, the lack of whitespace and the choice to leave
// a key out are all fixed here. The expected objects list their keys alphabetically.
TEST(GuiRouteBodies, ModeAndListenersBytes) {
  // Each field set on this record is one the mode request must leave out, so the body stays {}.
  // Only transport, policy, region and the two split profiles appear in the expected bodies.
  ModeInfo everything;
  everything.localNetwork = "protected";
  everything.systemProxy = "on";
  everything.proxyLAN = true;
  everything.pacPort = 7;
  // Being present is not enough to be sent: with no setting filled in, the whole split_profile key
  // is dropped instead of going out as an empty object.
  ModeInfo presentEmpty;
  presentEmpty.splitProfile.present = true;
  ModeInfo gfwOnly;
  gfwOnly.splitProfile = {.present = true, .gfwList = true};
  // The present flag gates the profile. gfwList is true here as in gfwOnly, yet nothing may reach
  // the body.
  ModeInfo notPresent;
  notPresent.splitProfile = {.present = false, .gfwList = true};
  ModeInfo full;
  full.transport = "veltovpn";
  full.policy = "split";
  full.region = "JP";
  // This goes out under proxy_split_profile, while gfwOnly above fills split_profile. gfwList
  // stays unset, and the expected text has no gfwlist key, so a false flag is omitted and not
  // written as false.
  full.proxySplitProfile = {.present = true,
                            .defaultRoute = "direct",
                            .directRegions = {"cn", "ru"},
                            .proxyRegions = {"us"},
                            .lanRouting = "proxy",
                            .customRules = true};
  const struct {
    const char* name;
    // The builders run while the table is being initialised, so all bodies exist before the first
    // comparison.
    QByteArray got;
    // Blank input is treated differently by field. A blank listener address drops that listener,
    // and blank language and if_source drop their keys, but an empty source is still written as
    // "". DNS servers are trimmed and blanks removed while duplicates stay, so four entries become
    // two equal ones. Rule content keeps its newlines although the kind beside it is trimmed.
    QByteArray want;
  } cases[] = {
      {"default mode", modeRequestBody(ModeInfo{}), "{}"},
      {"never the preferences", modeRequestBody(everything), "{}"},
      {"present profile with nothing set", modeRequestBody(presentEmpty), "{}"},
      {"gfwList alone", modeRequestBody(gfwOnly), R"({"split_profile":{"gfwlist":true}})"},
      {"a profile not present", modeRequestBody(notPresent), "{}"},
      {"full", modeRequestBody(full),
       R"({"policy":"split","proxy_split_profile":{"custom_rules":true,"default_route":"direct",)"
       R"("direct_regions":["cn","ru"],"lan_routing":"proxy","proxy_regions":["us"]},)"
       R"("region":"JP","transport":"veltovpn"})"},
      {"padded socks, no http", proxyListenersRequestBody("  127.0.0.1:1080 ", ""),
       R"({"proxy_listeners":[{"address":"127.0.0.1:1080","name":"local-socks","scheme":"socks5"}]})"},
      {"both", proxyListenersRequestBody("a:1", " b:2"),
       R"({"proxy_listeners":[{"address":"a:1","name":"local-socks","scheme":"socks5"},)"
       R"({"address":"b:2","name":"local-http","scheme":"http"}]})"},
      {"two blanks", proxyListenersRequestBody(" ", "\t"), R"({"proxy_listeners":[]})"},
      {"language padded", languageRequestBody(" explicit ", " en-US ", " system "),
       R"({"if_source":"system","language":"en-US","source":"explicit"})"},
      {"language system only", languageRequestBody("system", "", " "), R"({"source":"system"})"},
      {"language empty source", languageRequestBody("", "zh-Hans", ""),
       R"({"language":"zh-Hans","source":""})"},
      {"servers", splitDNSLocalBody({" 192.0.2.1 ", "", "  ", "192.0.2.1"}),
       R"({"local_direct_dns":["192.0.2.1","192.0.2.1"]})"},
      {"only blank servers", splitDNSLocalBody({" ", ""}), R"({"local_direct_dns":[]})"},
      {"rule import", splitRuleImportBody(" direct ", "\n a.com \n"),
       R"({"content":"\n a.com \n","kind":"direct"})"},
      {"download", guiUpdateDownloadBody(" 1.5.0 ", 150),
       R"({"expected_version_num":150,"version":"1.5.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(GuiRouteBodies, ProfileMutations) {
  // The padded name must go out as " Work ", untrimmed, and the empty region, tags and metadata
  // version are written as "" and [] instead of being left out as the mode body does.
  const ProfileInfo untagged{.id = "p1", .name = " Work ", .region = "", .metadataVersion = ""};
  // Its metadata version "4" must not show up in the UpdateContent body, which carries the
  // revision argument in that role. Delete sends the id alone, under profile_id, where the two
  // updates call it profile.
  const ProfileInfo tagged{
      .id = "p2", .name = "Home", .region = "DE", .tags = {"a", "b"}, .metadataVersion = "4"};
  const struct {
    ProfileOperation op;
    ProfileInfo profile;
    const char* path;
    QByteArray want;
  } cases[] = {
      {ProfileOperation::Import, untagged, "/v1/profiles/import-content",
       R"({"content":"c","name":" Work ","region":"","tags":[]})"},
      {ProfileOperation::UpdateMetadata, untagged, "/v1/profiles/update-metadata",
       R"({"metadata_version":"","name":" Work ","profile":"p1","region":"","tags":[]})"},
      {ProfileOperation::Delete, tagged, "/v1/profiles/delete-by-id", R"({"profile_id":"p2"})"},
      {ProfileOperation::UpdateContent, tagged, "/v1/profiles/update-content",
       R"({"content":"c","name":"Home","profile":"p2","region":"DE","revision":"r","tags":["a","b"]})"},
  };
  // Content "c" and revision "r" are passed for every operation, so their absence from an expected
  // body proves that the operation ignores them: UpdateMetadata sends neither, and Import sends
  // the content but no revision and no id.
  for (const auto& c : cases) {
    EXPECT_EQ(profileMutationPath(c.op), c.path);
    EXPECT_EQ(profileMutationBody(c.op, c.profile, "c", "r"), c.want) << c.path;
  }
}

TEST(GuiRouteDecoders, Traffic) {
  // A fragment without braces, holding the required fields except unit, so that each row can pick
  // its own unit or omit it.
  const char* ok =
      R"("available":true,"session":"s","sampled_at":"2026-03-01T09:00:00.123456789Z")";
  // The rest is appended straight after the fragment, so it must be empty or begin with a comma to
  // give valid JSON.
  auto body = [&](const std::string& rest) {
    return QByteArray::fromStdString("{" + std::string(ok) + rest + "}");
  };
  // Strictness depends on the place of the error. A negative or fractional total reads as 0 and
  // the reply stands, but one sample with a negative rate, no time or an impossible date such as
  // 30 February rejects the whole reply. An absent samples key is fine while null is not, and a
  // sample marked invalid is still counted.
  const struct {
    const char* name;
    QByteArray body;
    bool valid;  // accepted with available true
    // Rejected rows rely on these zero defaults, since a refused reply must come back without
    // samples or totals.
    int samples = 0;
    qint64 uploaded = 0;
  } cases[] = {
      {"unit missing", body(""), false},
      {"inner_ip without samples", body(R"(,"unit":"inner_ip","uploaded":5)"), true, 0, 5},
      {"negative total", body(R"(,"unit":"payload","uploaded":-5)"), true, 0, 0},
      {"fractional total", body(R"(,"unit":"payload","uploaded":5.5)"), true, 0, 0},
      {"a sample with a negative rate",
       body(R"(,"unit":"payload","samples":[{"at":"2026-03-01T09:00:00Z","upload_bps":-1}])"),
       false},
      {"a sample without a time", body(R"(,"unit":"payload","samples":[{"upload_bps":1}])"), false},
      {"an invalid sample is kept",
       body(R"(,"unit":"payload","samples":[{"at":"2026-03-01T09:00:00Z","valid":false},)"
            R"({"at":"2026-03-01T09:00:01.5Z","upload_bps":3,"download_bps":4,"valid":true}])"),
       true, 2},
      {"samples null", body(R"(,"unit":"payload","samples":null)"), false},
      {"a time with an offset",
       body(R"(,"unit":"payload","samples":[{"at":"2026-03-01T10:00:00+01:00"}])"), true, 1},
      {"a day that does not exist",
       body(R"(,"unit":"payload","samples":[{"at":"2026-02-30T10:00:00Z"}])"), false},
      {"a time without seconds",
       body(R"(,"unit":"payload","samples":[{"at":"2026-03-01T10:00Z"}])"), true, 1},
      {"unknown unit", body(R"(,"unit":"bytes")"), false},
      {"no session", R"({"available":true,"unit":"payload","sampled_at":"2026-03-01T09:00:00Z"})",
       false},
      {"no sampled_at", R"({"available":true,"unit":"payload","session":"s"})", false},
      {"available a string", R"({"available":"true"})", false},
      {"available missing", R"({})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    // A fresh string for each row, so an error from one row cannot satisfy or spoil the check of
    // the next.
    QString error;
    const TrafficInfo t = parseTrafficInfo(c.body, &error);
    EXPECT_EQ(t.available, c.valid) << c.name;
    EXPECT_EQ(error, c.valid ? QString() : QString("Invalid traffic response")) << c.name;
    EXPECT_EQ(t.samples.size(), c.samples) << c.name;
    EXPECT_EQ(t.uploaded, c.uploaded) << c.name;
    // Rejection yields the default record, with no session, unit or earlier good samples left over
    // from a partly read reply.
    if (!c.valid) EXPECT_EQ(t, TrafficInfo{}) << c.name;
  }
  QString error;
  // Even the unit given here is dropped. Both this reply and a malformed one return the default
  // record, so the error string is what tells them apart.
  EXPECT_EQ(parseTrafficInfo(R"({"available":false,"unit":"payload"})", &error), TrafficInfo{});
  EXPECT_TRUE(error.isEmpty()) << "available false is no failure";
  const TrafficInfo t = parseTrafficInfo(body(R"(,"unit":"payload","samples":[)"
                                              R"({"at":"2026-03-01T09:00:01.5Z","upload_bps":3,)"
                                              R"("download_bps":4.25,"valid":true}])"),
                                         &error);
  // The nine fraction digits .123456789 come down to 123 ms, as QDateTime holds no finer unit.
  EXPECT_EQ(t.sampled_at, QDateTime(QDate(2026, 3, 1), QTime(9, 0, 0, 123), Qt::UTC));
  // The daemon's own form is read without Qt's parser: the same instants as Qt's reading.
  for (const char* at : {"2026-03-01T09:00:00Z", "1999-12-31T23:59:59.9996Z",
                         "2024-02-29T12:34:56.5Z", "0001-01-01T00:00:00Z"}) {
    // The time is spliced in as the only sample, so the reading is tested through the public
    // decoder. The inputs cover no fraction, one digit, a leap day, year 1, and 59.9996, where
    // cutting and rounding to milliseconds would differ.
    const QByteArray one =
        body(std::string(R"(,"unit":"payload","samples":[{"at":")") + at + R"("}])");
    const TrafficInfo got = parseTrafficInfo(one, &error);
    // ASSERT leaves the test on failure, which keeps the index below from reaching into an empty
    // list.
    ASSERT_EQ(got.samples.size(), 1) << at;
    EXPECT_EQ(got.samples[0].at, QDateTime::fromString(at, Qt::ISODateWithMs)) << at;
    // QDateTime equality compares instants, so a value held in local time could pass the check
    // above. The time spec has to be checked on its own.
    EXPECT_EQ(got.samples[0].at.timeSpec(), Qt::UTC) << at;
  }
  ASSERT_EQ(t.samples.size(), 1);
  // The half second becomes 500 ms and the rate keeps its fraction, 4.25, unlike the totals, where
  // 5.5 reads as 0.
  EXPECT_EQ(t.samples[0],
            (TrafficSample{.at = QDateTime(QDate(2026, 3, 1), QTime(9, 0, 1, 500), Qt::UTC),
                           .upload_bps = 3,
                           .download_bps = 4.25,
                           .valid = true}));
}

TEST(GuiRouteDecoders, ModeKillSwitchAndListen) {
  QString error;
  // An empty body is a parse failure: default record plus error text. The empty object further
  // down is also not valid but sets no error, so callers have to look at both.
  EXPECT_EQ(parseModeInfo("", &error), ModeInfo{});
  EXPECT_EQ(error, "invalid mode JSON");
  // The same string is passed on, so it is cleared by hand before the check that the next call
  // reports nothing.
  error.clear();
  EXPECT_FALSE(parseModeInfo("{}", &error).valid) << "an empty mode object is not a mode";
  EXPECT_TRUE(error.isEmpty());
  EXPECT_FALSE(parseKillSwitch("{}", &error).valid);
  EXPECT_EQ(parseKillSwitch("null", &error), KillSwitchInfo{});
  EXPECT_EQ(error, "invalid kill-switch JSON");
  error.clear();
  // Unlike mode and kill switch, an empty object is a valid listen result, with no listeners.
  EXPECT_EQ(parseProxyListenResult("{}", &error), ProxyListenResultInfo{.valid = true});
  // Wrong types are skipped, not fatal: the number 1 is dropped from the list, and the string
  // "true" is not a boolean, so appliesOnReconnect stays false.
  const ProxyListenResultInfo listen = parseProxyListenResult(
      R"({"proxy_listeners":[1,{"name":"n","scheme":"socks5","address":"a:1"}],)"
      R"("applies_on_reconnect":"true"})",
      &error);
  EXPECT_EQ(listen, (ProxyListenResultInfo{.valid = true,
                                           .proxyListeners = {{"n", "socks5", "a:1"}},
                                           .appliesOnReconnect = false}));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(parseProxyListenResult("x", &error), ProxyListenResultInfo{});
  EXPECT_EQ(error, "invalid proxy listen JSON");
}

TEST(GuiRouteDecoders, Configuration) {
  QString error;
  EXPECT_EQ(parseConfigPaths("{}", &error), ConfigPaths{.valid = true});
  // A number or null in place of a path reads as empty while the record stays valid, and the
  // remaining path is still taken.
  EXPECT_EQ(parseConfigPaths(R"({"LogDir":3,"StateFile":null,"PIDFile":"/p"})", &error),
            (ConfigPaths{.valid = true, .pidFile = "/p"}));
  EXPECT_EQ(parseAPIURLConfigInfo(R"({"api_url":""})", &error), APIURLConfigInfo{.valid = true});
  EXPECT_TRUE(error.isEmpty());
  // Codes and names are trimmed. The bare string "en" and the entry whose code is only blanks are
  // dropped, so one option of three survives.
  const LanguageConfigInfo l = parseLanguageConfigInfo(
      R"({"source":"system","supported_languages":["en",{"code":"  ","name":"x"},)"
      R"({"code":" zh-Hans ","name":"  Chinese "}]})",
      &error);
  EXPECT_EQ(l.supportedLanguages, (QList<LanguageOption>{{"zh-Hans", "Chinese"}}));
  // An object where the list belongs costs only the list; the reply remains valid.
  EXPECT_TRUE(parseLanguageConfigInfo(R"({"supported_languages":{"code":"en"}})", &error).valid);
  const struct {
    const char* text;
    // The decoders return different record types, so each is wrapped in a callable that reports
    // only whether valid came back false. The inputs vary between empty text, an unclosed array,
    // and well-formed JSON that is not an object.
    std::function<bool(QString*)> decodeFails;
  } invalid[] = {
      {"invalid config path JSON", [](QString* e) { return !parseConfigPaths("", e).valid; }},
      {"invalid API URL config JSON",
       [](QString* e) { return !parseAPIURLConfigInfo("[]", e).valid; }},
      {"invalid auto-connect config JSON",
       [](QString* e) { return !parseAutoConnectConfigInfo("1", e).valid; }},
      {"invalid language config JSON",
       [](QString* e) { return !parseLanguageConfigInfo("null", e).valid; }},
      {"invalid split DNS JSON", [](QString* e) { return !parseSplitDNSInfo("", e).valid; }},
      {"invalid split rules JSON", [](QString* e) { return !parseSplitRulesInfo("[", e).valid; }},
      {"invalid split rule mutation JSON",
       [](QString* e) { return !parseSplitRuleMutationInfo("\"x\"", e).valid; }},
      {"invalid profiles JSON", [](QString* e) { return !parseProfilesInfo("[]", e).valid; }},
      {"invalid update JSON", [](QString* e) { return !parseUpdateInfo("", e).valid; }},
      {"invalid GUI update download JSON",
       [](QString* e) { return !parseGUIUpdateDownloadInfo("[]", e).valid; }},
  };
  for (const auto& c : invalid) {
    QString e;
    EXPECT_TRUE(c.decodeFails(&e)) << c.text;
    EXPECT_EQ(e, c.text);
  }
}

TEST(GuiRouteDecoders, Split) {
  QString error;
  // With config null, the fake_ip_enabled flags at the top level and under effective must not
  // stand in for the configured one, and a top-level auto_cn_default is ignored too.
  EXPECT_EQ(parseSplitDNSInfo(R"({"path":"/p","config":null,"auto_cn_default":true,)"
                              R"("fake_ip_enabled":true,"effective":{"fake_ip_enabled":true}})",
                              &error),
            (SplitDNSInfo{.valid = true, .path = "/p"}));
  // fakeIPEnabled is taken from config, but auto_cn_default inside config has no effect. The
  // non-string server is dropped from the list.
  EXPECT_EQ(parseSplitDNSInfo(R"({"config":{"policy":"dual-auto","local_direct_dns":["a",1],)"
                              R"("fake_ip_enabled":true,"auto_cn_default":true}})",
                              &error),
            (SplitDNSInfo{.valid = true,
                          .configuredPolicy = "dual-auto",
                          .configuredLocalDNS = {"a"},
                          .fakeIPEnabled = true}));
  const SplitRulesInfo rules = parseSplitRulesInfo(
      R"({"dir":"/d","files":{"block":"/b","direct":7},"rules":{"block":"x","direct":["a",2,"b"]}})",
      &error);
  // A file entry of the wrong type loses its key, whereas a rules entry of the wrong type keeps
  // its key with an empty list, so block appears in the rules below.
  EXPECT_EQ(rules.files, (QHash<QString, QString>{{"block", "/b"}}));
  EXPECT_EQ(rules.rules, (QHash<QString, QStringList>{{"block", {}}, {"direct", {"a", "b"}}}));
  // A count must be a whole JSON number within range. 12.5 is not cut to 12, the string is not
  // converted, and 4294967296, which is 2 to the 32nd, is refused; all read as 0.
  for (const char* count : {"12.5", "\"12\"", "4294967296"}) {
    const QByteArray body = QByteArray(R"({"kind":"direct","count":)") + count + "}";
    EXPECT_EQ(parseSplitRuleMutationInfo(body, &error).count, 0) << count;
  }
  EXPECT_EQ(parseSplitRuleMutationInfo(R"({"count":12})", &error).count, 12);
  EXPECT_TRUE(error.isEmpty());
}

TEST(GuiRouteDecoders, ProfilesAndUpdates) {
  QString error;
  // A profile needs a string id, so three of the four entries are skipped. A selected object
  // without an id leaves the selection empty.
  const ProfilesInfo p = parseProfilesInfo(
      R"({"profiles":[{"name":"no id"},{"id":7},"plain",{"id":"p1","tags":["a"]}],)"
      R"("selected":{"name":"x"}})",
      &error);
  EXPECT_EQ(p, (ProfilesInfo{.valid = true, .profiles = {{.id = "p1", .tags = {"a"}}}}));
  // The selected object is reduced to its id, and that id need not occur in the profile list.
  EXPECT_EQ(parseProfilesInfo(R"({"selected":{"id":"p9"}})", &error).selected, "p9");
  EXPECT_TRUE(error.isEmpty());

  // The latest version number is truncated, 1.9 to 1, but the current version given as a string
  // and the fractional size 10.5 both fall back to their defaults.
  const UpdateInfo u = parseUpdateInfo(
      R"({"current_version_num":"142","latest":{"version_num":1.9,"change_log":["a",1,"b"],)"
      R"("download":{"recommended_artifact":{"size_bytes":10.5}}}})",
      &error);
  EXPECT_EQ(u, (UpdateInfo{.valid = true, .versionNum = 1, .changeLog = {"a", "b"}}));
  EXPECT_EQ(parseUpdateInfo("{}", &error), UpdateInfo{.valid = true});
  // Truncation is toward zero: -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(parseUpdateInfo(R"({"latest":{"version_num":-2.7}})", &error).versionNum, -2);

  // The state decides validity. It is trimmed and lowercased, so " Ready " becomes "ready", while
  // an unknown, empty or absent state rejects the reply.
  const struct {
    const char* body;
    bool valid;
    const char* state;
  } downloads[] = {
      {R"({"state":" Ready ","version_num":1.9})", true, "ready"},
      {R"({"state":"failed","error_code":"x"})", true, "failed"},
      {R"({"state":"paused"})", false, ""},
      {R"({"state":""})", false, ""},
      {R"({"version_num":3})", false, ""},
  };
  for (const auto& c : downloads) {
    QString e;
    const GUIUpdateDownloadInfo d = parseGUIUpdateDownloadInfo(c.body, &e);
    EXPECT_EQ(d.valid, c.valid) << c.body;
    EXPECT_EQ(d.state, c.state) << c.body;
    // The first row matters here: 1.9 reads as 0 in a download reply, not as 1 the way
    // parseUpdateInfo reads it. In the last row the whole number 3 is discarded with the rejected
    // reply.
    EXPECT_EQ(d.versionNum, 0) << c.body;
    EXPECT_EQ(e, c.valid ? "" : "GUI update download state is invalid") << c.body;
    if (!c.valid) EXPECT_EQ(d, GUIUpdateDownloadInfo{}) << c.body;
  }
}

}  // namespace
}  // namespace velto::gui
