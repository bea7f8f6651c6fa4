// The settings file that Prepare writes, byte for byte against golden files, its modes and an earlier
// file kept whole by a failed write; the secret types' textual forms.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "engine/packet/packet.h"
#include "engine/packet/runtime_file.h"
#include "support/test_support.h"

namespace velto::packet {
namespace {

namespace fs = std::filesystem;

// A golden file with its working directory put in.
std::string Golden(const std::string& name, const fs::path& dir) {
  // A golden file that cannot be read or found shows up here first, before any comparison with
  // what Prepare wrote.
  std::string text =
      velto::testing::ReadFile(velto::testing::SourceDir() / "tests/engine/packet/testdata" / name);
  const std::string mark = "@WORKDIR@";
  // Only the first marker is replaced, so a golden file must hold it exactly once. With no marker
  // at all, find gives npos and replace throws std::out_of_range, which fails the test instead of
  // comparing unfilled text.
  text.replace(text.find(mark), mark.size(), dir.string());
  return text;
}

// Sets the endpoint, secrets, netconfig and tuning groups together, so that one golden file covers
// them all. The directory is the one value that varies between runs; it lands in WorkingDir, where
// Golden puts the same path.
PacketRuntimeSpec FullVeltoSpec(const fs::path& dir) {
  PacketRuntimeSpec s{.Backend = "daemon",
                      .Kind = "veltovpn",
                      .DisplayName = "VeltoCLI VPN",
                      .GenerationID = "gen-7"};
  VeltoVPNSpec& v = s.VeltoVPN.emplace();
  v.Policy = "gfwlist";
  v.Region = "us";
  v.LocalNetwork = "direct";
  v.SplitProfile = {.DefaultRoute = "direct", .GFWList = true, .CustomRules = true};
  v.DNSPolicy = "dual-auto";
  v.LocalDNS = {"192.0.2.53"};
  v.FakeIPEnabled = true;
  v.WorkingDir = dir.string();
  v.DisplayName = "VeltoCLI VPN";
  v.Endpoint = VeltoVPNEndpointSpec{.Server = "node.example",
                                    .ServerCandidates = std::vector<std::string>{"alt.example"},
                                    .ServerPort = 443,
                                    .PublicKey = "00ff",
                                    .Method = "chacha20-ietf-poly1305",
                                    .SSVersion = 36,
                                    .AuthUID = 4242,
                                    .UDPTimeoutSeconds = 60,
                                    .TCPFastOpen = "auto"};
  // Options is reached through the optional Endpoint, so this must come after the assignment that
  // fills it.
  v.Endpoint->Options = VeltoVPNEndpointOptions{.TCPDisableEarlyData = true};
  v.Secrets = VeltoVPNSecretsSpec{.AuthKey = std::vector<uint8_t>{1, 2, 3},
                                  .UDPSessionKey = std::vector<uint8_t>{4, 5},
                                  .BootstrapSecret = "bootstrap"};
  v.Netconfig = VeltoVPNNetconfigSpec{.InterfaceAddresses = {"198.18.0.1/32"},
                                      .DNS = {"1.1.1.1"},
                                      .BypassEndpoints = {"203.0.113.7:443"}};
  v.Runtime = VeltoVPNRuntimeTuningSpec{
      .UDPSendQueueDepth = 64, .UDPSessionTTL = 60, .UDPSessionHardCap = 4096};
  return s;
}

// Leaves the VeltoVPN part unset: a spec carries the part that matches its Kind. The endpoint in
// UAPIConfig and the one in PeerEndpoints are the same address and port.
PacketRuntimeSpec FullWireGuardSpec(const fs::path& dir) {
  PacketRuntimeSpec s{.Backend = "daemon", .Kind = "wireguard"};
  WireGuardSpec& w = s.WireGuard.emplace();
  w.UAPIConfig = "private_key=0011\npublic_key=2233\nendpoint=192.0.2.1:51820\n";
  w.MTU = 1280;
  w.InterfaceAddresses = {"10.64.0.2/32"};
  w.DNS = {"10.64.0.1"};
  w.PeerEndpoints = {"192.0.2.1:51820"};
  w.AllowedIPs = {"0.0.0.0/0"};
  w.WorkingDir = dir.string();
  w.LocalNetwork = "protected";
  return s;
}

class SpecFileTest : public ::testing::Test {
 protected:
  // Declared first because root_ is initialised from its path. Members are destroyed in reverse,
  // so the controller goes before the temporary directory.
  velto::testing::TempDir tmp_;
  // The fixture does not create this path; the modes checked in the first test are those of
  // directories that Prepare made.
  fs::path root_ = tmp_.path() / "run/packet";
  std::unique_ptr<Controller> ctl_ = NewDaemonController({});
};

// One controller serves three calls: a full veltovpn spec, the same spec with HotUpstream over the
// same file, then a WireGuard spec in a directory of its own.
TEST_F(SpecFileTest, WrittenByteForByte) {
  const fs::path vdir = root_ / "veltovpn", wdir = root_ / "wireguard";
  PacketRuntimeSpec velto = FullVeltoSpec(vdir);
  ASSERT_TRUE(ctl_->Prepare(Context::Background(), velto));
  EXPECT_EQ(velto::testing::ReadFile(vdir / "spec.json"), Golden("veltovpn_runtime.json", vdir));
  struct stat st {};
  ASSERT_EQ(::stat((vdir / "spec.json").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the match is exact: a
  // regular file's 0100600 becomes 0600, while 0104600 would fail as 04600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(vdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A copy with the same working directory, so this Prepare has to replace the file written above.
  PacketRuntimeSpec hot = velto;
  hot.VeltoVPN->HotUpstream = true;
  ASSERT_TRUE(ctl_->Prepare(Context::Background(), hot));
  const std::string text = velto::testing::ReadFile(vdir / "spec.json");
  EXPECT_EQ(text, Golden("veltovpn_hot_runtime.json", vdir));
  // The keys must be absent, not merely empty, although the spec passed in still holds their
  // values. The quotes in each pattern match a whole key, so a longer name containing it does not
  // count.
  for (const char* key : {"\"public_key\"", "\"auth_uid\"", "\"auth_key\"", "\"udp_session_key\"",
                          "\"bootstrap_secret\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(hot.VeltoVPN->Endpoint->PublicKey, "00ff");  // the caller's settings are unchanged
  EXPECT_EQ(hot.VeltoVPN->Secrets->AuthKey, (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(ctl_->Prepare(Context::Background(), FullWireGuardSpec(wdir)));
  EXPECT_EQ(velto::testing::ReadFile(wdir / "spec.json"), Golden("wireguard_runtime.json", wdir));
  // Two veltovpn specs came before this, so the status follows the latest Prepare.
  EXPECT_EQ(As<StatusSnapshotter>(ctl_.get())->StatusSnapshot().TunnelKind, "wireguard");
}

// A write that fails (the directory is not writable to the writer) leaves the earlier file.
TEST_F(SpecFileTest, AFailedWriteKeepsTheEarlierFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another uid";
  const fs::path vdir = root_ / "veltovpn";
  ASSERT_TRUE(ctl_->Prepare(Context::Background(), FullVeltoSpec(vdir)));
  const std::string before = velto::testing::ReadFile(vdir / "spec.json");
  // Prepare leaves these directories at 0700. They are opened for search so that the other uid can
  // reach the last one, and the failure comes from creating a file there, not from walking the
  // path.
  for (const fs::path& p : {tmp_.path(), tmp_.path() / "run", root_}) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(vdir.c_str(), 0555), 0);
  PacketRuntimeSpec other = FullVeltoSpec(vdir);
  // A different name makes the new content differ, so the byte comparison at the end would notice
  // a write that went through.
  other.DisplayName = "changed";
  velto::Status st;
  // Filesystem access as uid 65534 on this thread only (which drops root's override of modes).
  std::thread([&] {
    // The call returns the previous filesystem uid, which is 0 for root. A failed ASSERT leaves
    // only this lambda; st then keeps its initial success and the ASSERT_FALSE after the join
    // fails too.
    ASSERT_EQ(::syscall(SYS_setfsuid, 65534), 0);
    st = ctl_->Prepare(Context::Background(), other);
  }).join();
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message, the system's own reason, is left open.
  EXPECT_EQ(st.error().Message().rfind("write packet runtime spec: create temp packet runtime "
                                       "spec: ",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ(velto::testing::ReadFile(vdir / "spec.json"), before);
  ::chmod(vdir.c_str(), 0700);
}

// Both fields are marked Always, so empty secrets are still written as keys, in the order of this
// tuple.
struct Holder {
  RedactedString s;
  RedactedBytes b;
  static constexpr auto kFields = std::tuple{json::Field{"s", &Holder::s, json::Always},
                                             json::Field{"b", &Holder::b, json::Always}};
};

TEST(RedactedTypes, TextualForms) {
  const RedactedString secret("hunter2"), none;
  const RedactedBytes key(std::vector<uint8_t>{1, 2}), no_key;
  // Every verb gives the same bare placeholder; %q adds no quotes, as it would for an ordinary
  // string.
  EXPECT_EQ(Sprintf("%s|%v|%q", secret, secret, secret), "[REDACTED]|[REDACTED]|[REDACTED]");
  EXPECT_EQ(Sprintf("%s|%v|%q", key, key, key), "[REDACTED]|[REDACTED]|[REDACTED]");
  // An unset secret prints as nothing, even under %q, so the output tells whether a secret is set
  // but not its content.
  EXPECT_EQ(Sprintf("<%s|%v|%q>", none, no_key, none), "<||>");
  EXPECT_EQ(json::Marshal(Holder{secret, key}), R"({"s":"[REDACTED]","b":"[REDACTED]"})");
  EXPECT_EQ(json::Marshal(Holder{}), R"({"s":"","b":""})");

  // The placeholder reads back as an empty secret, so redacted output fed in again never becomes a
  // literal "[REDACTED]" value. A number for the string or an array for the bytes is an error.
  struct Case {
    std::string json;
    std::string s;
    std::vector<uint8_t> b;
    bool ok;
  } cases[] = {
      {R"({"s":"[REDACTED]","b":"[REDACTED]"})", "", {}, true},
      {R"({"s":"","b":""})", "", {}, true},
      {R"({"s":"abc","b":"abc"})", "abc", {'a', 'b', 'c'}, true},  // no base64
      {R"({"s":1})", "", {}, false},
      {R"({"b":[1,2]})", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from non-empty values, so an empty result proves that Unmarshal overwrote them and
    // did not just skip the field.
    Holder h{RedactedString("old"), RedactedBytes(std::vector<uint8_t>{9})};
    velto::Status st = json::Unmarshal(c.json, h);
    ASSERT_EQ(st.has_value(), c.ok);
    // After an error nothing is claimed about the holder's contents; the s and b columns of those
    // rows are not used.
    if (!c.ok) continue;
    EXPECT_EQ(h.s.value(), c.s);
    EXPECT_EQ(h.b.bytes(), c.b);
  }
}

}  // namespace
}  // namespace velto::packet
