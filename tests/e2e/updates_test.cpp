// The daemon's release checks and the forced-update gate on the real `velto daemon`, with the
// test backend as its base URL: the check stores its record, a forced upgrade for the running
// version refuses node connects but not a configuration file's, a record of another version is
// cleared at the first gated connect, and the desktop program's check on Linux has no installer,
// so its download ends "failed" without writing one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "apiutil/frame.h"
#include "daemon_harness.h"
#include "proxy_chain.h"
#include "support/testbackend.h"
#include "support/wait.h"

namespace velto::e2e {
namespace {

constexpr std::string_view kScript = R"({"releases": {
    "linux-cli": {"platform": "linux-cli", "versionCode": "9.9.9", "versionNum": 999999,
                  "isForceUpgrade": true,
                  "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/velto.tar.gz"}},
    "LINUX": {"platform": "LINUX", "versionCode": "9.9.9", "versionNum": 999999,
              "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/VeltoGUI.exe",
                  "amd64Sha256": "00000000000000000000000000000000000000000000000000000000000000aa",
                  "amd64SizeBytes": 1000}}}})";

TEST(E2EUpdates, CheckForcedUpgradeGateAndTheGUIRelease) {
  if (::geteuid() != 0) GTEST_SKIP() << "the harness's namespace needs root";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));
  ASSERT_FALSE(h.StartHTTP({{"index.html", "hello\n"}}));
  ASSERT_FALSE(h.StartNode({"page.test=" + std::to_string(h.httpPort())}));
  auto backend =
      velto::testing::TestBackend::Start({.https_listeners = 1,
                                          .plain_listeners = 0,
                                          .script = std::string(kScript),
                                          .seal_key_hex = std::string(apiutil::kNodeDataKeyHex),
                                          .netns = &h.ns(),
                                          .log_file = h.logDir() / "backend.log"});
  ASSERT_TRUE(backend) << backend.error().Message();
  h.SetEnv("SSL_CERT_FILE", (*backend)->ca_path().string());
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  ASSERT_FALSE(h.SetProxyListeners(h.listen()));
  const std::string base_url = "https://127.0.0.1:" + std::to_string((*backend)->https_ports()[0]);
  RunOutcome api = h.InNamespace({VeltoBinary(), "config", "api-url", base_url});
  ASSERT_EQ(api.code, 0) << api.err << api.out;

  // The daemon's own check: answered and stored.
  std::string check = h.Control("POST", "/v1/update/check", "{}");
  ASSERT_EQ(chain_detail::StatusOf(check), 200) << check << h.DaemonLogFile();
  const std::string version =
      chain_detail::StringMember(chain_detail::BodyOf(check), "current_version");
  ASSERT_FALSE(version.empty()) << check;
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(check), "platform"), "linux-cli");
  const fs::path state_file = h.dir() / "config/VeltoCLI/state.json";
  std::string state = velto::testing::ReadFile(state_file);
  EXPECT_NE(state.find("\"update\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"is_force_upgrade\": true"), std::string::npos) << state;

  // A forced upgrade for the running version: node connects are refused, a file's connect is not.
  std::string node = h.Control("POST", "/v1/connect", R"({"node":"101"})");
  EXPECT_EQ(chain_detail::StatusOf(node), 426) << node;
  EXPECT_NE(node.find("velto update required: version " + version +
                      " is no longer supported; run `velto update check` and install "
                      "9.9.9+999999"),
            std::string::npos)
      << node;
  const fs::path cfg = h.dir() / "files/node.json";
  velto::testing::WriteFile(cfg, NodeConfig(h.nodePort()));
  std::string file = h.Control("POST", "/v1/connect",
                               R"({"config_path":")" + cfg.string() + R"(","type":"veltosocks"})");
  EXPECT_EQ(chain_detail::StatusOf(file), 200) << file << h.DaemonLog();
  ASSERT_EQ(chain_detail::StatusOf(h.Control("POST", "/v1/disconnect")), 200);

  // A record left by another version is stale: the first gated connect clears it.
  const size_t rec = state.find("\"update\"");
  const std::string key = "\"current_version\": \"" + version + "\"";
  const size_t cur = state.find(key, rec);
  ASSERT_NE(cur, std::string::npos) << state;
  state.replace(cur, key.size(), "\"current_version\": \"0.0.1+1\"");
  velto::testing::WriteFile(state_file, state);
  node = h.Control("POST", "/v1/connect", R"({"node":"101"})");
  EXPECT_NE(chain_detail::StatusOf(node), 426) << node;
  EXPECT_TRUE(velto::testing::Eventually([&] {
    return h.DaemonLogFile().find(
               "cleared stale force-update state recorded_version=0.0.1+1 "
               "running_version=" +
               version) != std::string::npos;
  })) << h.DaemonLogFile();
  EXPECT_EQ(velto::testing::ReadFile(state_file).find("\"is_force_upgrade\": true"),
            std::string::npos);

  // The desktop program's release on Linux: recommended, never an installer to verify.
  std::string gui = h.Control("POST", "/v1/gui/update/check", R"({"version":"1.0.0+1"})");
  ASSERT_EQ(chain_detail::StatusOf(gui), 200) << gui;
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(gui), "platform"), "LINUX");
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(gui), "recommended"),
            "https://dl.velto.test/VeltoGUI.exe");
  EXPECT_EQ(chain_detail::BodyOf(gui).find("recommended_artifact"), std::string::npos) << gui;
  std::string blank = h.Control("POST", "/v1/gui/update/check", R"({"version":" "})");
  EXPECT_EQ(chain_detail::StatusOf(blank), 400) << blank;
  EXPECT_NE(blank.find("velto invalid input: gui version is required"), std::string::npos) << blank;

  // The installer download: accepted, then the release's re-check finds no installer this
  // system can verify, and the cache folder holds none.
  std::string start = h.Control("POST", "/v1/gui/update/download",
                                R"({"version":"1.0.0+1","expected_version_num":999999})");
  ASSERT_EQ(chain_detail::StatusOf(start), 202) << start;
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(start), "state"), "checking") << start;
  std::string status;
  EXPECT_TRUE(velto::testing::Eventually([&] {
    status = h.Control("GET", "/v1/gui/update/download", "");
    return chain_detail::StringMember(chain_detail::BodyOf(status), "state") == "failed";
  })) << status;
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(status), "error_code"),
            "integrity_metadata_unavailable")
      << status;
  EXPECT_EQ(chain_detail::StringMember(chain_detail::BodyOf(status), "error_message"),
            "Verified in-app download is not available for this release.");
  const fs::path updates = h.dir() / "config/VeltoCLI/updates";
  ASSERT_TRUE(fs::is_directory(updates)) << updates;
  EXPECT_TRUE(fs::is_empty(updates)) << updates;

  EXPECT_EQ(h.StopDaemon(), 0) << h.DaemonLog();
}

}  // namespace
}  // namespace velto::e2e
