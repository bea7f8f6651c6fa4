// The split, log, diag and update commands of the real binary against the real daemon, and the
// per-user agent run in the background beside it: the rule file the daemon writes, the split DNS
// policy it stores, its log merged with the agent's, its runtime counters, its release check.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "control/api/records.h"
#include "daemon_harness.h"
#include "log/file/logfile.h"
#include "support/testbackend.h"
#include "support/wait.h"

namespace velto::e2e {
namespace {

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(CommandLineAgainstDaemon, SplitRulesAndSplitDNS) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.StartDaemon());

  RunOutcome add = h.InNamespace({VeltoBinary(), "split", "rules", "add", "direct", "example.com"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_TRUE(add.out.starts_with("added direct: example.com\n")) << add.out;
  RunOutcome again = h.InNamespace({VeltoBinary(), "split", "rules", "add", "direct", "example.com"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "already exists direct: example.com\n");

  RunOutcome path = h.InNamespace({VeltoBinary(), "split", "rules", "path", "--json"});
  ASSERT_EQ(path.code, 0) << path.err;
  control::api::SplitRulesPathResult files;
  ASSERT_TRUE(json::Unmarshal(path.out, files)) << path.out;
  ASSERT_TRUE(files.Files.contains("direct")) << path.out;
  EXPECT_TRUE(files.Files["direct"].ends_with("direct.txt")) << files.Files["direct"];
  EXPECT_NE(velto::testing::ReadFile(files.Files["direct"]).find("example.com\n"),
            std::string::npos);

  RunOutcome list = h.InNamespace({VeltoBinary(), "split", "rules", "list", "direct"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "[direct]\n  example.com\n");

  RunOutcome policy = h.InNamespace({VeltoBinary(), "split", "dns", "policy", "tunnel-only"});
  ASSERT_EQ(policy.code, 0) << policy.err;
  RunOutcome shown = h.InNamespace({VeltoBinary(), "split", "dns"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("dns_policy: tunnel-only\n")) << shown.out;
  RunOutcome refused = h.InNamespace({VeltoBinary(), "split", "dns", "policy", "fastest"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("velto invalid input"), std::string::npos) << refused.err;
}

TEST(CommandLineAgainstDaemon, LogMergesTheAgentsLinesAndDiagPrintsCounters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  h.RunAsUser(4242);  // the agent runs as a user, never as root
  ASSERT_FALSE(h.StartDaemon());
  h.StartAgent({"--background", "--supervisor", "linux-user"});

  // The user daemon and the agent write the same file: the user's log folder.
  const std::string user_log = h.runtimeDir() + "/logs/velto.log";
  ASSERT_TRUE(velto::testing::Eventually(
      [&] {
        auto entries = logfile::ReadPath(user_log);
        if (!entries) return false;
        for (const auto& e : *entries) {
          if (e.Source == "system-proxy-agent") return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << h.AgentLog();

  RunOutcome all = h.InNamespace({VeltoBinary(), "log", "--all"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("] [daemon] "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("] [system-proxy-agent] "), std::string::npos) << all.out;
  EXPECT_EQ(countOf(all.out, "  daemon: " + user_log + "\n"), 1u) << all.out;
  // Each line of the one file once, though the daemon's reply and the user's read both hold it.
  std::vector<std::string> lines;
  for (size_t start = 0; start < all.out.size();) {
    size_t end = all.out.find('\n', start);
    lines.push_back(all.out.substr(start, end - start));
    start = end == std::string::npos ? all.out.size() : end + 1;
  }
  for (const std::string& line : lines) {
    if (line.find("] [") != std::string::npos) EXPECT_EQ(countOf(all.out, line + "\n"), 1u) << line;
  }
  RunOutcome tail = h.InNamespace({VeltoBinary(), "log", "-n", "2"});
  ASSERT_EQ(tail.code, 0) << tail.err;
  EXPECT_NE(tail.out.find("lines: 2 of "), std::string::npos) << tail.out;

  // A second agent of the same user nudges the first and ends at once.
  RunOutcome second = h.InNamespace({VeltoBinary(), "run", "--user-agent", "--background"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(h.StopAgent(), 0) << h.AgentLog();

  RunOutcome diag = h.InNamespace({VeltoBinary(), "diag", "runtime"});
  ASSERT_EQ(diag.code, 0) << diag.err;
  EXPECT_NE(diag.out.find("process:\n  goroutines:           "), std::string::npos) << diag.out;
  EXPECT_NE(diag.out.find("\n  sys_bytes:            "), std::string::npos) << diag.out;
}

// `velto update check` asks the daemon, which asks the release service (the test backend as its
// base URL) and stores the record.
TEST(CommandLineAgainstDaemon, UpdateCheckAnswersFromTheDaemonsCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  auto backend = velto::testing::TestBackend::Start(
      {.https_listeners = 1,
       .plain_listeners = 0,
       .script = R"({"releases": {"linux-cli": {"platform": "linux-cli", "versionCode": "7.3.1",
           "versionNum": 99999999, "downloadDetail": {
           "amd64DownloadLink": "https://dl.velto.test/velto-7.3.1.tar.gz"}}}})",
       .netns = &h.ns(),
       .log_file = h.logDir() / "backend.log"});
  ASSERT_TRUE(backend) << backend.error().Message();
  h.SetEnv("SSL_CERT_FILE", (*backend)->ca_path().string());
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  const std::string base_url = "https://127.0.0.1:" + std::to_string((*backend)->https_ports()[0]);
  RunOutcome api = h.InNamespace({VeltoBinary(), "config", "api-url", base_url});
  ASSERT_EQ(api.code, 0) << api.err << api.out;

  RunOutcome check = h.InNamespace({VeltoBinary(), "update", "check"});
  ASSERT_EQ(check.code, 0) << check.err << h.DaemonLogFile();
  EXPECT_TRUE(check.out.starts_with("update: available\ncurrent: ")) << check.out;
  EXPECT_NE(check.out.find("\nlatest:  7.3.1+99999999\nplatform: linux-cli\n"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  amd64:    https://dl.velto.test/velto-7.3.1.tar.gz\n"),
            std::string::npos)
      << check.out;
  const std::string state = velto::testing::ReadFile(h.dir() / "config/VeltoCLI/state.json");
  const size_t rec = state.find("\"update\"");
  ASSERT_NE(rec, std::string::npos) << state;
  EXPECT_NE(state.find("\"latest_version_num\": 99999999", rec), std::string::npos) << state;

  EXPECT_EQ(h.StopDaemon(), 0) << h.DaemonLog();
}

}  // namespace
}  // namespace velto::e2e
