// The route commands of the real binary against the real daemon: what `velto doctor`, `velto
// trace` and `velto kill-switch` print is the daemon's own answer on its control socket.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "daemon_harness.h"
#include "state/daemon_status.h"
#include "state/killswitch.h"
#include "state/trace.h"

namespace velto::e2e {
namespace {

// The body of a curl -i reply.
std::string bodyOf(const std::string& reply) {
  size_t at = reply.rfind("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

// The record's compact encoding, so that the command's indented JSON and the route's compact
// reply compare as values.
template <typename T>
std::string canonical(const std::string& text) {
  T v{};
  velto::Status st = json::Unmarshal(text, v);
  EXPECT_TRUE(st) << text;
  return json::Marshal(v);
}

TEST(RouteCommands, DoctorTraceAndKillSwitchPrintTheDaemonsAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.StartDaemon());

  RunOutcome doctor = h.InNamespace({VeltoBinary(), "doctor", "--json"});
  ASSERT_EQ(doctor.code, 0) << doctor.err;
  EXPECT_EQ(canonical<state::DoctorReport>(doctor.out),
            canonical<state::DoctorReport>(bodyOf(h.Control("POST", "/v1/doctor", "{}"))));
  RunOutcome doctor_text = h.InNamespace({VeltoBinary(), "doctor"});
  ASSERT_EQ(doctor_text.code, 0) << doctor_text.err;
  EXPECT_TRUE(doctor_text.out.starts_with("overall:  ")) << doctor_text.out;

  RunOutcome trace = h.InNamespace({VeltoBinary(), "trace", "--json", "example.test"});
  ASSERT_EQ(trace.code, 0) << trace.err;
  EXPECT_EQ(canonical<state::TraceDecision>(trace.out),
            canonical<state::TraceDecision>(
                bodyOf(h.Control("POST", "/v1/trace", R"({"target":"example.test"})"))));
  RunOutcome trace_text = h.InNamespace({VeltoBinary(), "trace", "example.test"});
  ASSERT_EQ(trace_text.code, 0) << trace_text.err;
  EXPECT_TRUE(trace_text.out.starts_with("target:")) << trace_text.out;

  RunOutcome ks = h.InNamespace({VeltoBinary(), "kill-switch", "--json"});
  ASSERT_EQ(ks.code, 0) << ks.err;
  EXPECT_EQ(canonical<state::KillSwitchStatus>(ks.out),
            canonical<state::KillSwitchStatus>(bodyOf(h.Control("GET", "/v1/kill-switch"))));
  RunOutcome ks_text = h.InNamespace({VeltoBinary(), "kill-switch"});
  ASSERT_EQ(ks_text.code, 0) << ks_text.err;
  EXPECT_TRUE(ks_text.out.starts_with("kill_switch: off\n")) << ks_text.out;

  // Every area answers: the proxy repair of a caller the per-user socket names no SID for is a
  // noop, the VPN repair the controller's, the kill switch its repair.
  RunOutcome repair = h.InNamespace({VeltoBinary(), "repair"});
  EXPECT_EQ(repair.code, 0) << repair.err;
  EXPECT_NE(repair.out.find("proxy:        noop (system proxy repair requires a current-user "
                            "system-proxy agent on this platform)\n"),
            std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("\nvpn:          "), std::string::npos) << repair.out;
  EXPECT_NE(repair.out.find("\nkill_switch:  off guard=inactive"), std::string::npos) << repair.out;
}

}  // namespace
}  // namespace velto::e2e
