// WireGuard configuration files: the first bad line with its field, the engine text against
// golden files, key fixtures from wg(8), and the candidate rewrite.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "connectconfig/connectconfig.h"
#include "support/test_support.h"
#include "test_util.h"

namespace velto::connectconfig {
namespace {

// Two distinct base64 keys of 44 characters with one pad sign, the shape of 32 bytes, so the
// loader accepts them and a case fails only for the line it adds.
const std::string kKey1 = "BxQhLjtIVWJvfImWo7C9ytfk8f4LGCUyP0xZZnOAjZo=";
const std::string kKey2 = "DhsoNUJPXGl2g5CdqrfE0d7r+AUSHyw5RlNgbXqHlKE=";

// The path starts at SourceDir(), not at the working directory of the test run.
std::string Golden(const std::string& name) {
  return testing::ReadFile(testing::SourceDir() / "tests/connectconfig/testdata" / name);
}

std::string Minimal(const std::string& interface_extra = "", const std::string& peer_extra = "") {
  return "[Interface]\nPrivateKey = " + kKey1 + "\n" + interface_extra +
         "[Peer]\nPublicKey = " + kKey2 + "\n" + peer_extra;
}

TEST(WireGuardFile, FirstErrorNamesFieldAndLine) {
  struct Case {
    std::string name, text, error;
    int line = 0;  // a line error's line, 0 for a plain error
  };
  // The loader quotes the path it was given in front of the cause. The case without a peer section
  // does not use this prefix, because its message carries the path in its own sentence.
  const std::string p = R"(parse wireguard config "/etc/wg0.conf": )";
  const std::vector<Case> cases = {
      {"bad private key", "[Interface]\nPrivateKey = nope\n[Peer]\n",
       p + "invalid WireGuard PrivateKey at line 2", 2},
      {"24-byte private key",
       "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n[Peer]\n",
       p + "invalid WireGuard PrivateKey at line 2", 2},
      {"peer without public key before a complete one",
       "[Interface]\nPrivateKey = " + kKey1 +
           "\n\n[Peer]\nEndpoint = a.example:1\n[Peer]\nPublicKey = " + kKey2 + "\n",
       p + "invalid WireGuard Peer.PublicKey at line 4", 4},
      {"trailing peer without public key", Minimal("", "[Peer]\n# nothing\n"),
       p + "invalid WireGuard Peer.PublicKey at line 5", 5},
      {"mtu 0", Minimal("MTU = 0\n"), p + R"(invalid mtu "0")"},
      {"mtu text", Minimal("MTU = big\n"), p + R"(invalid mtu "big")"},
      {"no peer section", "[Interface]\nPrivateKey = " + kKey1 + "\n",
       R"(wireguard config "/etc/wg0.conf" must contain [Interface] and [Peer] sections)"},
      {"key line before the first header", "PrivateKey = " + kKey1 + "\n" + Minimal(),
       p + "wireguard config must start with [Interface]"},
      {"blanks inside the brackets", "[ Interface ]\n" + Minimal(),
       p + "invalid WireGuard configuration at line 1", 1},
      {"byte-order mark", "\xEF\xBB\xBF" + Minimal(),
       p + "invalid WireGuard configuration at line 1", 1},
      {"address without prefix length", Minimal("Address = 10.0.0.2\n"),
       p + "invalid WireGuard Address at line 3", 3},
      {"listen port too large", Minimal("ListenPort = 65536\n"),
       p + "invalid WireGuard ListenPort at line 3", 3},
      {"endpoint without port", Minimal("", "Endpoint = a.example\n"),
       p + "invalid WireGuard Endpoint at line 5", 5},
      {"endpoint with empty host", Minimal("", "Endpoint = :51820\n"),
       p + "invalid WireGuard Endpoint at line 5", 5},
      {"bracketed endpoint that is no IPv6", Minimal("", "Endpoint = [a.example]:1\n"),
       p + "invalid WireGuard Endpoint at line 5", 5},
      {"keep-alive off", Minimal("", "PersistentKeepalive = off\n"),
       p + "invalid WireGuard PersistentKeepalive at line 5", 5},
      {"bad allowed ip", Minimal("", "AllowedIPs = 10.0.0.0/33\n"),
       p + "invalid WireGuard AllowedIPs at line 5", 5},
      {"bad preshared key", Minimal("", "PresharedKey = x\n"),
       p + "invalid WireGuard PresharedKey at line 5", 5},
      {"no private key", "[Interface]\n[Peer]\nPublicKey = " + kKey2 + "\n",
       p + "missing Interface.PrivateKey"},
      {"interface only, peer header present later as text",
       "[Interface]\nPrivateKey = " + kKey1 + "\n[Peer]\n",
       p + "invalid WireGuard Peer.PublicKey at line 3", 3},
  };
  // A failed ASSERT leaves the whole test, so the remaining cases do not run; the trace tells
  // which case it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WireGuardLocalConfig> got = loadWireGuardLocalConfigData("/etc/wg0.conf", c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // Callers can take the line from the typed error without parsing the message. The check runs
    // both ways: a plain error must not carry this type, and a line error must hold the same
    // number as its text.
    const auto* line = errors::As<state::wireGuardConfigLineError>(got.error());
    if (c.line == 0) {
      EXPECT_EQ(line, nullptr);
    } else {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->Line, c.line);
    }
  }
}

// Only acceptance is checked here, not the parsed values. The first text also lacks a final
// newline, and an endpoint with nothing after the equals sign passes although ":51820" is refused
// in the test above.
TEST(WireGuardFile, AcceptedForms) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"lower-case headers",
       "[interface]\nPrivateKey = " + kKey1 + "\n[peer]\nPublicKey = " + kKey2},
      {"host name endpoint", Minimal("", "Endpoint = vpn.example:51820\n")},
      {"empty endpoint", Minimal("", "Endpoint =\n")},
      {"zoned bracketed endpoint", Minimal("", "Endpoint = [fe80::1%eth0]:1\n")},
      {"unknown keys", Minimal("Table = off\n", "Foo = bar\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WireGuardLocalConfig> got = loadWireGuardLocalConfigData("x.conf", c.text);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(got) << got.error().Message();
  }
}

TEST(WireGuardFile, EngineTextAndListsAgainstGolden) {
  const std::string text = Golden("two_peers.conf");
  Result<WireGuardLocalConfig> got = loadWireGuardLocalConfigData("/w/two_peers.conf", text);
  ASSERT_TRUE(got) << got.error().Message();
  // The whole engine text is compared, so the order of its lines counts as much as their content.
  EXPECT_EQ(got->UAPIConfig, Golden("two_peers.uapi"));
  EXPECT_EQ(got->ConfigPath, "/w/two_peers.conf");
  EXPECT_EQ(got->MTU, 1380);
  EXPECT_EQ(got->InterfaceAddresses, (std::vector<std::string>{"10.7.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(got->DNS, (std::vector<std::string>{"1.1.1.1", "2606:4700::1111"}));
  // The domain name is kept apart from the DNS list, which holds just the two addresses.
  EXPECT_EQ(got->DNSSearchDomains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(got->PeerEndpoints,
            (std::vector<std::string>{"vpn.example:51820", "[2001:db8::9]:51821"}));
  EXPECT_EQ(got->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // Loading a file leaves the candidates empty; the selection test below fills them by hand.
  EXPECT_TRUE(got->ServerCandidates.empty());

  // Carriage returns are trimmed with the rest of each line.
  std::string crlf;
  // Every "\n" becomes "\r\n", and the second load must then give the same result as the first.
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  Result<WireGuardLocalConfig> again = loadWireGuardLocalConfigData("/w/two_peers.conf", crlf);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->UAPIConfig, got->UAPIConfig);
  EXPECT_EQ(again->DNSSearchDomains, got->DNSSearchDomains);
}

// Keys made by wg(8), and their hex checked against base64 -d, independently of our decoder.
TEST(WireGuardFile, KeysFromWgTool) {
  if (!testutil::HaveTool("wg")) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
  // EXPECT is used because ASSERT cannot return from a function with a result. Trimming drops the
  // newline the tools print, which would otherwise split the config lines and the hex.
  auto run = [](const std::string& cmd) {
    testutil::CommandOutput r = testutil::RunCommand(cmd);
    EXPECT_TRUE(r.ok) << cmd;
    return unicode::TrimSpace(r.out);
  };
  const std::string priv = run("wg genkey");
  const std::string pub = run("echo " + priv + " | wg pubkey");
  const std::string psk = run("wg genpsk");
  // od needs -v, since it would otherwise print a repeated row as "*" and shorten the hex of a key
  // whose two 16-byte rows are equal.
  auto hex_of = [&](const std::string& b64) {
    return run("echo " + b64 + " | base64 -d | od -An -v -tx1 | tr -d ' \\n'");
  };
  const std::string text = "[Interface]\nPrivateKey = " + priv + "\n[Peer]\nPublicKey = " + pub +
                           "\nPresharedKey = " + psk + "\nAllowedIPs = 10.0.0.0/8\n";
  Result<WireGuardLocalConfig> got = loadWireGuardLocalConfigData("k.conf", text);
  ASSERT_TRUE(got) << got.error().Message();
  // Keys that the file does not set, such as the listen port and the endpoint, leave no line in
  // the engine text.
  EXPECT_EQ(got->UAPIConfig, "private_key=" + hex_of(priv) + "\nreplace_peers=true\npublic_key=" +
                                 hex_of(pub) + "\npreshared_key=" + hex_of(psk) +
                                 "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n");
  // Called directly, the converter accepts blanks around the key and tells the exact length rule,
  // which the loader replaces with the field and line.
  Result<std::string> direct = wireGuardKeyBase64ToHex(" " + pub + " ");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, hex_of(pub));
  Result<std::string> short_key = wireGuardKeyBase64ToHex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "wireguard key must decode to 32 bytes");
}

TEST(WireGuardFile, SelectServerCandidate) {
  Result<WireGuardLocalConfig> file =
      loadWireGuardLocalConfigData("f.conf", Minimal("", "Endpoint = 192.0.2.1:51820\n"));
  ASSERT_TRUE(file);
  // With no candidates even index 0 is out of range.
  Result<WireGuardLocalConfig> no_candidates = file->SelectServerCandidate(0);
  ASSERT_FALSE(no_candidates);
  EXPECT_EQ(no_candidates.error().Message(), "wireguard server candidate index is out of range");

  WireGuardLocalConfig node = *file;
  node.ServerCandidates = {"192.0.2.1:51820", "[2001:db8::1]:51820"};
  // The index is signed, so both ends are tried: one below zero, and 2, the first index past two
  // candidates.
  for (int64_t bad : {int64_t{-1}, int64_t{2}}) {
    Result<WireGuardLocalConfig> r = node.SelectServerCandidate(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wireguard server candidate index is out of range");
  }

  Result<WireGuardLocalConfig> picked = node.SelectServerCandidate(1);
  ASSERT_TRUE(picked) << picked.error().Message();
  std::string want = node.UAPIConfig;
  // The old endpoint text is 24 characters, 9 for "endpoint=" and 15 for the address and port.
  // This count must change together with the address, and all other engine text must stay byte for
  // byte.
  want.replace(want.find("endpoint=192.0.2.1:51820"), 24, "endpoint=[2001:db8::1]:51820");
  EXPECT_EQ(picked->UAPIConfig, want);
  EXPECT_EQ(picked->PeerEndpoints, std::vector<std::string>{"[2001:db8::1]:51820"});
  // The result keeps the full list, so another candidate can be picked from it later.
  EXPECT_EQ(picked->ServerCandidates, node.ServerCandidates);
  // The receiver is unchanged.
  EXPECT_NE(node.UAPIConfig.find("endpoint=192.0.2.1:51820"), std::string::npos);
  EXPECT_EQ(node.PeerEndpoints, std::vector<std::string>{"192.0.2.1:51820"});

  // The same address in both peers gets past the check for one peer and is stopped by the one on
  // the engine text, hence its different message.
  struct Case {
    std::string name, peers, error;
  } cases[] = {
      {"no endpoint", "", "wireguard server candidates require exactly one peer"},
      {"two peers",
       "Endpoint = 192.0.2.1:1\n[Peer]\nPublicKey = " + kKey1 + "\nEndpoint = 192.0.2.2:1\n",
       "wireguard server candidates require exactly one peer"},
      {"two peers with one endpoint each, the same one",
       "Endpoint = 192.0.2.1:1\n[Peer]\nPublicKey = " + kKey1 + "\nEndpoint = 192.0.2.1:1\n",
       "wireguard server candidates require exactly one UAPI endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WireGuardLocalConfig> cfg = loadWireGuardLocalConfigData("f.conf", Minimal("", c.peers));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // One candidate puts index 0 in range, so the call reaches the peer checks instead of the
    // range error.
    cfg->ServerCandidates = {"192.0.2.9:1"};
    Result<WireGuardLocalConfig> r = cfg->SelectServerCandidate(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(WireGuardFile, ReadErrorsAndCallerReader) {
  testing::TempDir dir;
  // Just the prefix is compared, because the rest of the message comes from the failed read.
  Result<WireGuardLocalConfig> missing = LoadWireGuardLocalConfig((dir / "none.conf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read wireguard config: "))
      << missing.error().Message();
  int reads = 0;
  // The given reader takes the place of the disk: it ignores the path and counts its calls, so the
  // load must succeed with exactly one read and still record the path.
  ReadFileFunc read = [&](const std::string&) -> Result<std::string> {
    ++reads;
    return Minimal();
  };
  Result<WireGuardLocalConfig> got = LoadWireGuardLocalConfig("/not/there.conf", read);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(got->ConfigPath, "/not/there.conf");
}

}  // namespace
}  // namespace velto::connectconfig
