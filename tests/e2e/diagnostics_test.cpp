// The daemon's diagnostics through its control API, on the real `velto daemon` in the harness's
// namespace: the diagnostic switch puts the backend client's attempts into velto.log, the
// metrics and heap-profile routes answer (the profile read back by protoc), and the doctor
// answers its rows in order, then the service's own when it has any.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apiutil/frame.h"
#include "daemon_harness.h"
#include "proxy_chain.h"
#include "support/hex.h"
#include "support/testbackend.h"
#include "support/testnode.h"

namespace velto::e2e {
namespace {

// The body of a curl -i reply (after the last header block).
std::string BodyOf(const std::string& reply) {
  size_t at = reply.rfind("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

TEST(E2EDiagnostics, SwitchMetricsHeapProfileAndDoctor) {
  if (::geteuid() != 0) GTEST_SKIP() << "the harness's namespace needs root";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  auto backend =
      velto::testing::TestBackend::Start({.https_listeners = 1,
                                          .plain_listeners = 0,
                                          .seal_key_hex = std::string(apiutil::kNodeDataKeyHex),
                                          .netns = &h.ns(),
                                          .log_file = h.logDir() / "backend.log"});
  ASSERT_TRUE(backend) << backend.error().Message();
  h.SetEnv("SSL_CERT_FILE", (*backend)->ca_path().string());
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  const std::string base_url = "https://127.0.0.1:" + std::to_string((*backend)->https_ports()[0]);
  RunOutcome api = h.InNamespace({VeltoBinary(), "config", "api-url", base_url});
  ASSERT_EQ(api.code, 0) << api.err << api.out;

  // Diagnostics on for "control" at "debug"; a bad level is refused with its text.
  std::string on = h.Control("POST", "/v1/logs/diagnostics",
                             R"({"level":"debug","categories":["control"],"ttl_seconds":600})");
  ASSERT_NE(on.find("HTTP/1.1 200"), std::string::npos) << on;
  EXPECT_NE(BodyOf(on).find(R"("enabled":true,"level":"debug","categories":["control"])"),
            std::string::npos)
      << on;
  std::string bad = h.Control("POST", "/v1/logs/diagnostics", R"({"level":"verbose"})");
  EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
  EXPECT_NE(bad.find("unsupported diagnostic log level \\\"verbose\\\""), std::string::npos) << bad;
  std::string snapshot = h.Control("GET", "/v1/logs/diagnostics");
  EXPECT_NE(BodyOf(snapshot).find(R"("enabled":true,"level":"debug")"), std::string::npos)
      << snapshot;

  // A sign-in to the test backend: its attempts reach the daemon's velto.log.
  std::string login = h.Control("POST", "/v1/session/login",
                                R"({"username":"alice@velto.test","password":"alice-password-1"})");
  ASSERT_NE(login.find("HTTP/1.1 200"), std::string::npos) << login << h.DaemonLogFile();
  const std::string file = h.DaemonLogFile();
  EXPECT_NE(file.find(" DEBUG source=daemon diag category=control api attempt start base_url="),
            std::string::npos)
      << file;

  // The metrics and a heap profile after a collection, read back by protoc.
  std::string metrics = h.Control("GET", "/v1/diagnostics/runtime/metrics");
  ASSERT_NE(metrics.find("HTTP/1.1 200"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"("process":{"goroutines":)"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"("/memory/classes/total:bytes":)"), std::string::npos) << metrics;
  std::string heap = h.Control("POST", "/v1/diagnostics/runtime/heap-profile", R"({"gc":true})");
  ASSERT_NE(heap.find("HTTP/1.1 200"), std::string::npos) << heap;
  const std::string body = BodyOf(heap);
  EXPECT_NE(body.find(R"("gc":true)"), std::string::npos) << body;
  const std::string path = chain_detail::StringMember(body, "path");
  ASSERT_FALSE(path.empty()) << body;
  EXPECT_NE(path.find("/heap-"), std::string::npos);
  std::string decoded =
      velto::testing::CommandOutput("gzip -dc '" + path + "' | protoc --decode_raw");
  EXPECT_NE(decoded.find("inuse_space"), std::string::npos) << decoded.substr(0, 1000);
  EXPECT_NE(decoded.find("alloc_objects"), std::string::npos);
  std::string after = h.Control("GET", "/v1/diagnostics/runtime/metrics");
  EXPECT_NE(after.find(R"("num_gc":)"), std::string::npos) << after;

  // The doctor: the report's rows in their order, then the service's own.
  std::string doctor = BodyOf(h.Control("POST", "/v1/doctor"));
  std::vector<std::string> names;
  for (size_t at = 0; (at = doctor.find("\"name\":\"", at)) != std::string::npos;) {
    at += 8;
    names.push_back(doctor.substr(at, doctor.find('"', at) - at));
  }
  const std::vector<std::string> first = {"config_dir", "runtime_dir",       "daemon",
                                          "runtime",    "kill_switch",       "catalog",
                                          "api_url",    "control_plane_dns", "auto_connect"};
  ASSERT_GE(names.size(), first.size() + 4) << doctor;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + first.size()), first);
  // After the report's last row only the rows the service appends may follow (when its live
  // checks or its network monitor had something to say).
  auto last = std::find(names.begin(), names.end(), "system_proxy_state");
  ASSERT_NE(last, names.end()) << doctor;
  for (auto it = last + 1; it != names.end(); ++it) {
    EXPECT_TRUE(*it == "live_verification" || *it == "network_monitor") << *it << " in " << doctor;
  }
  for (const std::string& n : names) EXPECT_FALSE(n.starts_with("wintun_")) << n;

  ASSERT_TRUE(h.Control("POST", "/v1/logs/diagnostics", R"({"reset":true})").find("HTTP/1.1 200") !=
              std::string::npos);
  EXPECT_EQ(h.StopDaemon(), 0) << h.DaemonLog();
}

}  // namespace
}  // namespace velto::e2e
