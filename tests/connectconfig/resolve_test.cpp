// Files and profiles resolved into the connect record, over the table of what each resolver
// produces; the protocol word of the connect command.
#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "connectconfig/connectconfig.h"
#include "state/profile_store.h"
#include "support/test_support.h"
#include "test_util.h"

namespace velto::connectconfig {
namespace {

using testutil::kAuthKeyHex;
using testutil::kPublicKeyHex;

// No ss_version is given, so the loader takes it as v36, which needs a non-zero auth_uid and a
// 24-byte auth_key (here 48 hex digits). The local_port of 1085 is there to be traced: the file
// tests expect it back, the profile tests expect the caller's port in its place.
const std::string kVeltosocksDoc = R"({"server":"198.51.100.7","server_port":8388,"public_key":")" +
                                   kPublicKeyHex + R"(","auth_uid":7,"auth_key":")" + kAuthKeyHex +
                                   R"(","local_port":1085})";
// Both sections have to stay, because the WireGuard loader refuses text that lacks [Interface] or
// [Peer].
const std::string kWireGuardDoc =
    "[Interface]\nPrivateKey = BxKcEumAMZZdcLxXf9U2jmup3u0KZCDjV7qNPvPKaBj=\n[Peer]\n"
    "PublicKey = DhsoNUJPXGl2g5CdqrfE0d7r+AUSHyw5RlNgbXqHlKE=\nEndpoint = 192.0.2.1:51820\n";

// A case that expects an error leaves this as {}; its loop moves on before the record is compared,
// so those defaults are not read.
struct Want {
  std::string protocol, override_word;
  bool veltosocks = false, wireguard = false;
};

// Uses EXPECT rather than ASSERT, so one run reports all the fields that differ. Callers must have
// checked the result first, and must still test a pointer before following it, since a mismatch
// here does not stop them.
void ExpectRecord(const ResolvedConnectConfig& r, const Want& w) {
  EXPECT_EQ(r.Protocol, w.protocol);
  EXPECT_EQ(r.TransportOverride, w.override_word);
  EXPECT_EQ(r.Veltosocks != nullptr, w.veltosocks);
  EXPECT_EQ(r.WireGuard != nullptr, w.wireguard);
  // Resolving alone leaves the upstream flag and the source and target texts unset, whichever
  // protocol was found.
  EXPECT_FALSE(r.HotVeltoVPNUpstream);
  EXPECT_EQ(r.Source, "");
  EXPECT_EQ(r.Target, "");
}

TEST(ResolveConnectConfig, Files) {
  testing::TempDir dir;
  const std::string vs = (dir / "node.json").string();
  const std::string wg = (dir / "wg0.conf").string();
  const std::string ovpn = (dir / "office.ovpn").string();
  const std::string missing = (dir / "missing.json").string();
  testing::WriteFile(vs, kVeltosocksDoc);
  testing::WriteFile(wg, kWireGuardDoc);
  testing::WriteFile(ovpn, "client\nremote vpn.example 1194\n");
  // Errors are matched by prefix because a failed read ends in text that comes from the reader, as
  // in the three cases of the missing file.
  struct Case {
    std::string path, protocol;
    Want want;
    std::string error_prefix;  // empty: resolves
    // Stays false for unreadable files and for a WireGuard file without its sections: those errors
    // must not count as ErrInvalidInput. Only an unsupported protocol does.
    bool invalid_input = false;
  };
  // The requested word and the detected protocol are separate results. On a Veltosocks file "auto"
  // and "" give no override, "veltosocks" gives "proxy" and "veltovpn" gives itself, while the
  // protocol stays "veltosocks". A WireGuard file gives "wireguard" even under "auto". Words are
  // compared exactly, so "Auto" is refused.
  const std::vector<Case> cases = {
      {vs, "auto", {"veltosocks", "", true, false}},
      {vs, "", {"veltosocks", "", true, false}},
      {vs, "veltosocks", {"veltosocks", "proxy", true, false}},
      {vs, "veltovpn", {"veltosocks", "veltovpn", true, false}},
      {wg, "auto", {"wireguard", "wireguard", false, true}},
      {wg, "wireguard", {"wireguard", "wireguard", false, true}},
      {ovpn,
       "auto",
       {},
       R"(velto invalid input: connect config protocol "openvpn" is not supported yet)",
       true},
      {vs,
       "openvpn",
       {},
       R"(velto invalid input: connect protocol "openvpn" is not supported yet)",
       true},
      {vs,
       "Auto",
       {},
       R"(velto invalid input: connect protocol "Auto" is not supported yet)",
       true},
      {missing, "auto", {}, "read connect config \"" + missing + "\": "},
      {missing, "veltosocks", {}, "read veltosocks config: "},
      {missing, "wireguard", {}, "read wireguard config: "},
      {vs,
       "wireguard",
       {},
       "wireguard config \"" + vs + "\" must contain [Interface] and [Peer] sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.protocol);
    int reads = 0;
    // Counts the calls and passes them on to the real reader, so missing files still fail in the
    // ordinary way.
    ReadFileFunc read = [&](const std::string& path) {
      ++reads;
      return readWholeFile(path);
    };
    Result<ResolvedConnectConfig> got = ResolveConnectConfig(c.path, c.protocol, read);
    if (!c.error_prefix.empty()) {
      // ASSERT, because error() is read next; a failure here ends the whole test and the later
      // cases do not run.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error_prefix)) << got.error().Message();
      // Compares with the flag instead of only checking for true, so an error wrongly marked as
      // invalid input fails as well.
      EXPECT_EQ(errors::Is(got.error(), ErrInvalidInput), c.invalid_input);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Under "auto" the content is needed twice, to detect the protocol and to load it. One read
    // means both work on the same bytes, even if the file changes in between.
    EXPECT_EQ(reads, 1);
    ExpectRecord(*got, c.want);
    if (got->Veltosocks) {
      EXPECT_EQ(got->Veltosocks->Frontend.ListenPort, 1085);
    }
    if (got->WireGuard) {
      // The record keeps the path as it was passed in.
      EXPECT_EQ(got->WireGuard->ConfigPath, wg);
    }
  }
}

TEST(ResolveConnectConfig, ResolutionsShareNothing) {
  testing::TempDir dir;
  const std::string vs = (dir / "node.json").string();
  testing::WriteFile(vs, kVeltosocksDoc);
  Result<ResolvedConnectConfig> a = ResolveConnectConfig(vs, "auto");
  Result<ResolvedConnectConfig> b = ResolveConnectConfig(vs, "auto");
  ASSERT_TRUE(a && b);
  // Both results are still alive here, so equal addresses could only mean one shared object,
  // through which a change to one connect would reach the other.
  EXPECT_NE(a->Veltosocks.get(), b->Veltosocks.get());
}

TEST(ResolveConnectProfile, Profiles) {
  testing::TempDir dir;
  config::Paths paths;
  paths.ConfigDir = (dir / "cfg").string();
  paths.ProfilesDir = (dir / "profiles").string();
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    state::Profile profile;
    std::string content;  // not written when empty
    Want want;
    // Compared in full, unlike the file cases, since no text from a failed read is part of these
    // messages.
    std::string error;  // exact; empty: resolves
  };
  // Sets just the three fields that the cases vary; the rest of the profile keeps its defaults.
  auto profile = [](std::string id, std::string name, std::string protocol) {
    state::Profile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Protocol = std::move(protocol);
    return p;
  };
  // The override word is empty throughout, as a profile has no requested word. The stored protocol
  // is trimmed but its case counts: " wireguard " resolves, "WireGuard" does not, though its
  // content is valid. With no stored protocol, name and content decide.
  const std::vector<Case> cases = {
      {"wireguard",
       profile("p1", "Home", "wireguard"),
       kWireGuardDoc,
       {"wireguard", "", false, true}},
      {"veltosocks",
       profile("p2", "Office", "veltosocks"),
       kVeltosocksDoc,
       {"veltosocks", "", true, false}},
      {"veltovpn runs on the stored mode",
       profile("p3", "Office", "veltovpn"),
       kVeltosocksDoc,
       {"veltosocks", "", true, false}},
      {"protocol trimmed",
       profile("p4", "Home", " wireguard "),
       kWireGuardDoc,
       {"wireguard", "", false, true}},
      {"detected from the name and content",
       profile("p5", "home.conf", ""),
       kWireGuardDoc,
       {"wireguard", "", false, true}},
      {"byte-order mark dropped (veltosocks)",
       profile("p6", "Office", "veltosocks"),
       bom + kVeltosocksDoc,
       {"veltosocks", "", true, false}},
      {"byte-order mark dropped (wireguard)",
       profile("p7", "Home", "wireguard"),
       bom + kWireGuardDoc,
       {"wireguard", "", false, true}},
      {"stored protocol compared exactly",
       profile("p8", "Home", "WireGuard"),
       kWireGuardDoc,
       {},
       R"(velto invalid input: connect profile protocol "WireGuard" is not supported yet)"},
      {"openvpn profile",
       profile("p9", "x.ovpn", "openvpn"),
       "client\n",
       {},
       R"(velto invalid input: connect profile protocol "openvpn" is not supported yet)"},
      {"nothing detected",
       profile("p10", "notes", ""),
       "hello",
       {},
       "velto invalid input: unsupported profile format"},
  };
  // The port differs from the 1085 in the document, so the check below shows which of the two
  // wins.
  const proxy::SOCKS5Config frontend{"127.0.0.1", 1099};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = state::profileContentPath(paths, c.profile);
    // The folder of the content file is not made anywhere else in this test, and the write needs
    // it. Calling this again for a folder that exists is no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::WriteFile(path, c.content);
    Result<ResolvedConnectConfig> got = ResolveConnectProfile(frontend, paths, c.profile);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ExpectRecord(*got, c.want);
    if (got->WireGuard) {
      // WireGuard is pointed at the stored content file itself.
      EXPECT_EQ(got->WireGuard->ConfigPath, path);
    }
    if (got->Veltosocks) {
      // The caller's listener replaces the one in the document: 1099 is expected, not 1085.
      EXPECT_EQ(got->Veltosocks->Frontend.ListenAddress, "127.0.0.1");
      EXPECT_EQ(got->Veltosocks->Frontend.ListenPort, 1099);
    }
  }
  // No content was written for this profile, so the read fails. It stands outside the table
  // because only the start of its message is fixed, and that start names the ID "gone", not the
  // name "Gone".
  Result<ResolvedConnectConfig> missing =
      ResolveConnectProfile(frontend, paths, profile("gone", "Gone", "wireguard"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(R"(read profile content "gone": )"))
      << missing.error().Message();
}

TEST(ProfileDataValidator, ChecksWithTheFullLoader) {
  // The validator is a plain function value: it takes the content as text, with the listener
  // address and port, so no profile file has to exist.
  state::ResolveProfileDataFunc validate = ProfileDataValidator();
  state::Profile p;
  p.Name = "Office";
  p.Protocol = "veltosocks";
  EXPECT_TRUE(validate("imported.profile", kVeltosocksDoc, "127.0.0.1", 1080, p));
  // A check only the full loader makes: the bound of the reuse pool size.
  Status bad = validate("imported.profile",
                        R"({"server":"a","server_port":1,"ss_version":35,"method":"aes-256-gcm",)"
                        R"("public_key":")" +
                            kPublicKeyHex + R"(","tcp_reuse_pool_size":-3})",
                        "127.0.0.1", 1080, p);
  // The document is otherwise a complete v35 one, which needs no auth_uid or auth_key, so -3 is
  // the only thing to refuse. The message comes through without a prefix.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "tcp_reuse_pool_size must be >= -1 (-1 disables reuse, 0 is unbounded), got -3");
}

}  // namespace
}  // namespace velto::connectconfig
