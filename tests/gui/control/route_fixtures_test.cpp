// The golden replies of the settings, tools, profile and update routes (written by the daemon's
// own encoders, checked byte for byte on its side in tests/control/api), decoded here into the
// GUI's records.
#include <gtest/gtest.h>

#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

// The path is built from the source directory, not the working directory, and name includes the
// extension.
QByteArray golden(const std::string& name) {
  return QByteArray::fromStdString(
      testing::ReadFile(testing::SourceDir() / "tests/fixtures/control" / name));
}

// Only id and name differ between the two expected profiles; the other values are shared, so a
// change to them in profiles.json must be made here for both.
ProfileInfo goldenProfile(QString id, QString name) {
  return {.id = id,
          .name = name,
          .protocol = "wireguard",
          .region = "DE",
          .tags = {"office", "eu"},
          .metadataVersion = "5"};
}

// Most replies are compared as whole records, so a field not named in an expected value must
// decode to its default. A new field that the fixtures fill therefore has to be added here as
// well. One error string is passed to all the decoders and checked at the end.
TEST(GuiGoldenRoutes, DecodeIntoTheRecords) {
  QString error;
  ModeInfo mode;
  mode.valid = true;
  mode.transport = "proxy";
  mode.policy = "split";
  mode.systemProxy = "lock";
  mode.pacPort = 7891;
  mode.pacVersion = "v4";
  mode.localNetwork = "direct";
  // splitProfile and region are left at their defaults, so the comparison also shows that the
  // proxy profile is not read into its sibling.
  mode.proxySplitProfile = {
      .present = true, .defaultRoute = "direct", .proxyRegions = {"us"}, .gfwList = true};
  EXPECT_EQ(parseModeInfo(golden("mode.json"), &error), mode);
  // valid says only that the reply was decoded. It holds here together with a degraded guard and a
  // last error, which describe the state of the kill switch itself.
  EXPECT_EQ(parseKillSwitch(golden("kill_switch.json"), &error),
            (KillSwitchInfo{.valid = true,
                            .enabled = true,
                            .mode = "on",
                            .guard = "degraded",
                            .platform = "linux",
                            .blockMode = "ordinary-non-tunnel-block",
                            .lanPolicy = "private-subnets",
                            .lanDiscovery = {"mdns", "llmnr"},
                            .lastError = "filter reload failed"}));
  // Both listeners share one address and differ in name and scheme, so entries must not be merged
  // by address.
  EXPECT_EQ(parseProxyListenResult(golden("proxy_listen.json"), &error),
            (ProxyListenResultInfo{.valid = true,
                                   .proxyListeners = {{"local-socks", "socks5", "127.0.0.1:1081"},
                                                      {"local-http", "http", "127.0.0.1:1081"}},
                                   .appliesOnReconnect = true}));
  // Traffic is checked field by field, since spelling out 300 expected samples would be unwieldy;
  // the count and the two ends stand for the series.
  const TrafficInfo traffic = parseTrafficInfo(golden("traffic.json"), &error);
  EXPECT_TRUE(traffic.available);
  EXPECT_EQ(traffic.session, "s-42");
  EXPECT_EQ(traffic.unit, "payload");
  EXPECT_EQ(traffic.uploaded, 1234567);
  EXPECT_EQ(traffic.downloaded, 89012345);
  EXPECT_EQ(traffic.sampled_at, QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC));
  // ASSERT stops the test if the count is off, before indexes 0 and 299 are used.
  ASSERT_EQ(traffic.samples.size(), 300);
  // The first sample has a time and nothing else: zero rates and valid false. It must be kept, or
  // the count and the later indexes would shift.
  EXPECT_EQ(traffic.samples[0],
            (TrafficSample{.at = QDateTime(QDate(2026, 3, 1), QTime(8, 55), Qt::UTC)}));
  // From 08:55:00 to 08:59:59 there are 300 whole seconds, both ends included, which matches the
  // count. The last sample lies one second before sampled_at.
  EXPECT_EQ(traffic.samples[299].at, QDateTime(QDate(2026, 3, 1), QTime(8, 59, 59), Qt::UTC));
  // 1299.5 has an exact binary form, so comparing the floating-point value for equality is sound.
  EXPECT_EQ(traffic.samples[299].upload_bps, 1299.5);
  EXPECT_TRUE(traffic.samples[299].valid);
  // socketPath and controlAddr carry the same value in this fixture, but they are separate fields
  // and both must be filled.
  EXPECT_EQ(parseConfigPaths(golden("paths.json"), &error),
            (ConfigPaths{.valid = true,
                         .configDir = "/var/lib/velto",
                         .runtimeDir = "/run/velto",
                         .logDir = "/var/log/velto",
                         .stateFile = "/var/lib/velto/state.json",
                         .credentialsKeyFile = "/var/lib/velto/credentials.key",
                         .historyFile = "/var/lib/velto/history",
                         .profilesDir = "/var/lib/velto/profiles",
                         .socketPath = "/run/velto/control.sock",
                         .pidFile = "/run/velto/velto.pid",
                         .controlAddr = "/run/velto/control.sock"}));
  EXPECT_EQ(
      parseAPIURLConfigInfo(golden("api_url.json"), &error),
      (APIURLConfigInfo{.valid = true, .apiURL = "https://api.velto.test", .validated = true}));
  EXPECT_EQ(parseAutoConnectConfigInfo(golden("auto_connect.json"), &error),
            (AutoConnectConfigInfo{.valid = true,
                                   .autoConnect = "on",
                                   .reconnectSource = "node",
                                   .reconnectTarget = "jp-3"}));
  // Supported languages form a list, so their order in the reply is part of what is compared.
  EXPECT_EQ(parseLanguageConfigInfo(golden("language.json"), &error),
            (LanguageConfigInfo{.valid = true,
                                .source = "explicit",
                                .language = "de",
                                .effectiveLanguage = "de",
                                .supportedLanguages = {{"en-US", "English"}, {"de", "Deutsch"}}}));
  // Configured and effective servers differ on purpose of the comparison, two against one, so a
  // decoder that filled both from the same place would fail.
  EXPECT_EQ(parseSplitDNSInfo(golden("split_dns.json"), &error),
            (SplitDNSInfo{.valid = true,
                          .path = "/var/lib/velto/split/dns.json",
                          .configuredPolicy = "dual-explicit",
                          .configuredLocalDNS = {"192.0.2.53", "192.0.2.54:5353"},
                          .effectivePolicy = "dual-explicit",
                          .effectiveLocalDNS = {"192.0.2.53"},
                          .localDNSSource = "config",
                          .autoCNDefault = true,
                          .fakeIPEnabled = true,
                          .changed = true,
                          .runtimeReloaded = true}));
  // The block category has no rules yet must remain as a key with an empty list; dropping it would
  // make the hashes unequal.
  EXPECT_EQ(parseSplitRulesInfo(golden("split_rules.json"), &error),
            (SplitRulesInfo{.valid = true,
                            .dir = "/var/lib/velto/split/rules",
                            .files = {{"block", "/var/lib/velto/split/rules/block.txt"},
                                      {"direct", "/var/lib/velto/split/rules/direct.txt"}},
                            .rules = {{"block", {}},
                                      {"direct", {"domain:example.com", "cidr:192.0.2.0/24"}}}}));
  EXPECT_EQ(parseSplitRuleMutationInfo(golden("split_rule_mutation.json"), &error),
            (SplitRuleMutationInfo{.valid = true,
                                   .kind = "direct",
                                   .changed = true,
                                   .count = 2,
                                   .file = "/var/lib/velto/split/rules/direct.txt",
                                   .runtimeReloaded = true}));
  // The selection is held as an id, "p2", and not as a second copy of the profile.
  EXPECT_EQ(parseProfilesInfo(golden("profiles.json"), &error),
            (ProfilesInfo{.valid = true,
                          .profiles = {goldenProfile("p1", "Work"), goldenProfile("p2", "Home")},
                          .selected = "p2"}));
  // With amd64 recommended, the artifact URL equals the amd64 link. The universal and arm64 links
  // differ from it, so mixing those up is caught by the comparison.
  UpdateInfo update{
      .valid = true,
      .platform = "windows-gui",
      .currentVersion = "1.4.2",
      .currentVersionNum = 142,
      .updateAvailable = true,
      .versionCode = "1.5.0",
      .versionNum = 150,
      .grayReleaseUpgrade = true,
      .recommended = "amd64",
      .universalDownloadLink = "https://dl.velto.test/VeltoGUI-1.5.0.exe",
      .arm64DownloadLink = "https://dl.velto.test/VeltoGUI-1.5.0-arm64.exe",
      .amd64DownloadLink = "https://dl.velto.test/VeltoGUI-1.5.0-amd64.exe",
      .artifactURL = "https://dl.velto.test/VeltoGUI-1.5.0-amd64.exe",
      .artifactSHA256 = "5f0c6b1e2d3a4c5b6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5",
      .artifactSize = 48123904,
      .changeLog = {"Faster connect", "Fixes for the tray"},
      .checkedAt = "2026-03-01T08:00:00Z"};
  EXPECT_EQ(parseUpdateInfo(golden("update_status.json"), &error), update);
  // This covers all the decoders above, as they share the string; an error text left in it fails
  // here even when the records matched.
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

// Each state name serves twice, to choose the fixture file and as the expected state, so adding a
// state takes both a new list entry and a file named after it.
TEST(GuiGoldenRoutes, DownloadInEachState) {
  for (const char* state : {"idle", "checking", "downloading", "verifying", "canceling", "ready",
                            "failed", "canceled"}) {
    QString error;
    const GUIUpdateDownloadInfo d =
        parseGUIUpdateDownloadInfo(golden(std::string("gui_download_") + state + ".json"), &error);
    // The base record common to all states. Even idle and failed replies keep the version, the
    // byte counts and the times, so the decoder must not blank them according to state.
    GUIUpdateDownloadInfo want{.valid = true,
                               .state = state,
                               .currentVersion = "1.4.2",
                               .versionCode = "1.5.0",
                               .versionNum = 150,
                               .bytesDownloaded = 4096,
                               .bytesTotal = 8192,
                               .egress = "direct",
                               .startedAt = "2026-03-01T08:00:00Z",
                               .updatedAt = "2026-03-01T08:00:05Z"};
    // Only the ready reply has a local path. In the other seven it must decode as empty, because
    // the whole record is compared.
    if (want.state == "ready") want.localPath = "/var/lib/velto/updates/VeltoGUI-150.exe";
    // Error code and message belong to failed alone; canceled is expected to carry neither.
    if (want.state == "failed") {
      want.errorCode = "sha256_mismatch";
      want.errorMessage = "installer checksum does not match";
    }
    // EXPECT lets the loop go on after a mismatch, and the appended state tells which fixture it
    // came from.
    EXPECT_EQ(d, want) << state;
    EXPECT_TRUE(error.isEmpty()) << state;
  }
}

}  // namespace
}  // namespace velto::gui
