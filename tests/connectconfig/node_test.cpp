// Node payloads: the sealed text opened as openssl seals it, and the opened JSON resolved into
// the connect record, with the lenient value types, detection order, credentials and the
// WireGuard server list; no credential of a payload ever shows in an error or a log line.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "apiutil/nodedata.h"
#include "apiutil/settings.h"
#include "base/hex.h"
#include "base/sentinels.h"
#include "connectconfig/connectconfig.h"
#include "log/diaglog/diaglog.h"
#include "log/logx/logx.h"
#include "support/test_support.h"
#include "test_util.h"

namespace velto::connectconfig {
namespace {

using namespace std::chrono_literals;
using testutil::kAuthKeyHex;
using testutil::kPublicKeyHex;

// WireGuardPayload puts this key in its payloads. The generated configuration carries it, so a new
// value also needs new golden files.
const std::string kServerPub = "DhsoNUJPXGl2g5CdqrfE0d7r+AUSHyw5RlNgbXqHlKE=";
// Input gives this key to each case, and the cases about a missing or malformed key overwrite it.
// The golden files depend on it as well.
const std::string kClientPriv = "BxQhLjtIVWJvfImWo7C9ytfk8f4LGCUyP0xZZnOAjZo=";

// Seals `printf_text` (a printf format of fixed text and octal escapes) with openssl under the
// build's key.
std::string Seal(const std::string& printf_text, bool nopad = false) {
  // The text stands between single quotes in a shell command and is printf's format, so it must
  // hold no single quote, and percent signs and backslashes take effect. An escape written \\003
  // in the source reaches printf as \003 and becomes one byte. With nopad openssl adds no padding,
  // so the text must fill whole 16-byte blocks by itself; that is how the tests write bad padding
  // by hand.
  testutil::CommandOutput r = testutil::RunCommand(
      "printf '" + printf_text + "' | openssl enc -aes-128-ecb -K " +
      std::string(apiutil::kNodeDataKeyHex) + (nopad ? " -nopad" : "") + " -base64 -A");
  EXPECT_TRUE(r.ok) << printf_text;
  return r.out;
}

TEST(NodeConnectData, OpensWhatOpenSSLSeals) {
  if (!testutil::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  // The texts are 19, 23 and 2 bytes long, so openssl adds 13, 9 and 14 bytes of padding, and
  // opening must strip exactly those. The blanks and line breaks added around the sealed text must
  // not matter either.
  for (const std::string& json : {std::string(R"({"ss_enabled":true})"),
                                  std::string(R"({"a":"0123456789abcde"})"), std::string("{}")}) {
    SCOPED_TRACE(json);
    Result<std::string> opened = apiutil::DecryptNodeConnectData(" \n" + Seal(json) + "\r\n ");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, json);
  }
}

TEST(NodeConnectData, LengthAndPaddingErrors) {
  if (!testutil::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  // Encodes without encrypting. That is enough for the length cases, which are refused for their
  // size whatever the bytes are.
  auto b64 = [](const std::string& printf_text) {
    return testutil::RunCommand("printf '" + printf_text + "' | openssl base64 -A").out;
  };
  const std::string len_error =
      "velto invalid input: invalid encrypted node connect payload length";
  struct Case {
    std::string name, sealed, error;
  };
  // One byte short of an AES block, so a single escape after it completes the block and is read as
  // the padding count.
  const std::string block15 = "0123456789abcde";
  // The escapes are octal: \021 is 17, more than a block can hold. In the last row 29 bytes of
  // text are followed by 3, 2 and 3. The final 3 is the count, so offsets 29 to 31 must all hold
  // 3, and the 2 at offset 30 is reported. That offset counts from the start of the whole text,
  // not of its block.
  const std::vector<Case> cases = {
      {"decoded length 0", "", len_error},
      {"decoded length 15", b64(block15), len_error},
      {"decoded length 17", b64(block15 + "fg"), len_error},
      {"not base64", "@@@@", "decode node connect base64: illegal base64 data at input byte 0"},
      {"pad count 0", Seal(block15 + "\\000", true),
       "trim node connect padding: invalid padding length 0"},
      {"pad count 17", Seal(block15 + "\\021", true),
       "trim node connect padding: invalid padding length 17"},
      {"differing pad byte in the second block",
       Seal("0123456789abcdef0123456789abc\\003\\002\\003", true),
       "trim node connect padding: invalid padding byte at 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> opened = apiutil::DecryptNodeConnectData(c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.error);
  }
  // Sixteen bytes of 16 are a block of nothing but padding, which PKCS#7 adds when the data
  // already ends on a block boundary. The result is empty and not an error.
  const uint8_t full[16] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  Result<std::span<const uint8_t>> whole = apiutil::trimPKCS7(full, 16);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->empty());
  // trimPKCS7 checks the length itself. DecryptNodeConnectData refuses such a payload earlier with
  // another message, so this one is reached by a direct call.
  Result<std::span<const uint8_t>> odd = apiutil::trimPKCS7(std::span(full, 15), 16);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "invalid block length 15");
}

// ---- resolution ----

std::string WireGuardPayload(const std::string& wvpn_extra = "", const std::string& extra = "",
                             const std::string& servers = R"(["10.0.0.1"])") {
  // Joins JSON as text: wvpn_extra goes last in the wvpn object and extra last in the outer one,
  // both without a leading comma. Repeating a key overrides it, because the later value wins:
  // "server_port":0 after the built-in 51820 is how a case gets a missing port. Nothing is
  // escaped, so arguments must be JSON already.
  std::string s = R"({"wg_enabled":true,"wg_token":"tok-1","server":)" + servers +
                  R"(,"wvpn":{"manage_ip":"10.0.0.1","manage_port":"8080","server_port":51820,)"
                  R"("server_pubkey":")" +
                  kServerPub + "\"";
  if (!wvpn_extra.empty()) s += "," + wvpn_extra;
  s += "}";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// The same joining for a veltosocks node. An extra "auth_uid":0 replaces the 9 written here.
std::string VeltosocksPayload(const std::string& extra = "") {
  std::string s =
      R"({"ss_enabled":true,"server":["198.51.100.7","198.51.100.8"],"server_port":443,)"
      R"("public_key":")" +
      kPublicKeyHex + R"(","auth_uid":9,"auth_key":")" + kAuthKeyHex + "\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Builds an input that is complete for either protocol, so a case changes only what it tests. An
// empty protocol leaves the choice to detection from the payload. Source and Target carry blanks
// and capitals on purpose: the results must read "api" and "direct".
NodeConnectInput Input(std::string data, std::string protocol = "") {
  NodeConnectInput in;
  in.Node.ID = "101";
  in.Node.Name = "n1";
  in.Protocol = std::move(protocol);
  in.Frontend = proxy::SOCKS5Config{"127.0.0.1", 1080};
  in.UserNumber = "12345";
  in.Data = std::move(data);
  in.Source = " API ";
  in.Target = "Direct";
  in.WireGuardClientPrivateKey = kClientPriv;
  in.WireGuardAssignedAddresses = {"10.66.0.9/32", "fd66::9/114"};
  return in;
}

struct NodeCase {
  std::string name;
  NodeConnectInput in;
  // Compared with the whole message, so a change of wording in the library shows up here.
  std::string error;  // exact; empty: resolves
  // Runs only for rows that resolve; rows that expect an error leave it out.
  std::function<void(const ResolvedConnectConfig&)> check;
};

TEST(NodeResolution, Payloads) {
  // 48 hex digits are 24 bytes. The row that cuts the text to 46 digits expects length 23 in its
  // error, as the length is counted in bytes.
  const std::string session48 = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";
  // Without a requested protocol the enabled flags decide, ss before wg, and ov alone ends in an
  // error. A requested protocol is not replaced by another: the node must offer it or the call
  // fails. The row with line breaks in a DNS entry guards the generated configuration, which is
  // line-based text: the entry would otherwise open a second [Peer] section with its own key and
  // routes.
  const std::vector<NodeCase> cases = {
      {"veltosocks node", Input(VeltosocksPayload(R"("timeout":5,"udp_timeout":0)")), "",
       [](const ResolvedConnectConfig& r) {
         EXPECT_EQ(r.Protocol, "veltosocks");
         EXPECT_EQ(r.TransportOverride, "");
         EXPECT_FALSE(r.HotVeltoVPNUpstream);
         EXPECT_EQ(r.WireGuard, nullptr);
         ASSERT_NE(r.Veltosocks, nullptr);
         EXPECT_EQ(r.Source, "api");
         EXPECT_EQ(r.Target, "direct");
         EXPECT_EQ(r.Veltosocks->Source, "api");
         EXPECT_EQ(r.Veltosocks->Target, "direct");
         const veltosocks::EndpointConfig& ep = r.Veltosocks->Endpoint;
         EXPECT_EQ(ep.ServerCandidates, (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
         // The first candidate becomes the server in use, and the full list is kept beside it.
         EXPECT_EQ(ep.Server, "198.51.100.7");
         // The payload says timeout 5 and udp_timeout 0, but neither number reaches these two
         // fields as it stands.
         EXPECT_EQ(ep.UDPTimeout, 60s);
         EXPECT_EQ(ep.TCPConnectTimeout, 10s);
         EXPECT_EQ(ep.AuthUID, 9u);
         EXPECT_EQ(hex::Encode(ep.AuthKey), kAuthKeyHex);
         EXPECT_EQ(r.Veltosocks->Frontend.ListenPort, 1080);
       }},
      {"ss and wg both enabled: veltosocks first", Input(VeltosocksPayload(R"("wg_enabled":true)")),
       "", [](const ResolvedConnectConfig& r) { EXPECT_EQ(r.Protocol, "veltosocks"); }},
      {"ov alone", Input(R"({"ov_enabled":true})"),
       "velto control route not implemented: openvpn node runtime is not implemented yet"},
      {"server as text falls back to content detection, then fails the decode",
       Input(R"({"server":"198.51.100.7","server_port":443})"),
       R"(decode node connect payload "n1": json: cannot decode string into field "server" (array))"},
      {"nothing to detect", Input(R"({"x":1})"), "velto invalid input: unsupported profile format"},
      {"unknown protocol", Input(VeltosocksPayload(), "openvpn"),
       R"(velto invalid input: connect node protocol "openvpn" is not supported yet)"},
      {"veltosocks asked of a node without it", Input(R"({"server":["a"]})", "veltosocks"),
       R"(velto control route not implemented: node "n1" does not expose a veltosocks runtime)"},
      {"channel session ID of 46 digits",
       Input(VeltosocksPayload(R"("channel_session_id":")" + session48.substr(0, 46) + "\"")),
       "invalid channel_session_id length 23"},
      {"channel session ID with the cached user number",
       Input(VeltosocksPayload(R"("channel_session_id":" )" + session48 + " \"")), "",
       [&](const ResolvedConnectConfig& r) {
         // A channel session ID, trimmed of blanks, replaces auth_key as the key. The user ID then
         // comes from the cached user number 12345 and not from the payload's auth_uid 9.
         EXPECT_EQ(r.Veltosocks->Endpoint.AuthUID, 12345u);
         EXPECT_EQ(hex::Encode(r.Veltosocks->Endpoint.AuthKey), session48);
       }},
      {"empty user number falls back to auth_uid",
       [&] {
         NodeConnectInput in =
             Input(VeltosocksPayload(R"("channel_session_id":")" + session48 + "\""));
         // A blank user number counts as missing, so auth_uid 9 is used instead.
         in.UserNumber = " ";
         return in;
       }(),
       "", [](const ResolvedConnectConfig& r) { EXPECT_EQ(r.Veltosocks->Endpoint.AuthUID, 9u); }},
      {"empty user number without auth_uid",
       [&] {
         // The second auth_uid overrides the 9 of the helper, and 0 counts as not given, so
         // neither source of a user ID is left.
         NodeConnectInput in = Input(
             VeltosocksPayload(R"("channel_session_id":")" + session48 + R"(","auth_uid":0)"));
         in.UserNumber = "";
         return in;
       }(),
       "missing cached user_number for node connect auth"},
      {"user number that is no number, without auth_uid",
       [&] {
         NodeConnectInput in = Input(
             VeltosocksPayload(R"("channel_session_id":")" + session48 + R"(","auth_uid":0)"));
         // This is 2 to the power of 32, one more than an unsigned 32-bit number holds. With no
         // auth_uid to turn to, the parse error is what the caller gets.
         in.UserNumber = "4294967296";
         return in;
       }(),
       R"(parse cached user_number "4294967296": strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"auth_reserved 65536", Input(VeltosocksPayload(R"("auth_reserved":65536)")),
       "auth_reserved out of range: 65536"},
      {"auth_reserved -1", Input(VeltosocksPayload(R"("auth_reserved":-1)")),
       "auth_reserved out of range: -1"},
      {"auth_uid -1", Input(VeltosocksPayload(R"("auth_uid":-1)")),
       "auth_uid must be >= 0, got -1"},
      {"DNS from dns when dns_server is empty",
       Input(VeltosocksPayload(R"("dns_server":[],"dns":" 9.9.9.9 , ,9.9.9.9")")), "",
       [](const ResolvedConnectConfig& r) {
         // An empty dns_server list gives way to dns, whose text is split at commas, trimmed, and
         // cleared of blank and repeated entries, leaving one address.
         EXPECT_EQ(r.Veltosocks->DNS, std::vector<std::string>{"9.9.9.9"});
       }},
      {"dns_server wins", Input(VeltosocksPayload(R"("dns_server":"1.1.1.1","dns":"9.9.9.9")")), "",
       [](const ResolvedConnectConfig& r) {
         // The two fields are not merged: a filled dns_server hides dns.
         EXPECT_EQ(r.Veltosocks->DNS, std::vector<std::string>{"1.1.1.1"});
       }},
      {"password as the key text",
       Input(R"({"server":["a.example"],"server_port":1,"ss_version":35,)"
             R"("method":"aes-128-gcm","password":")" +
             kPublicKeyHex + "\"}"),
       "",
       [](const ResolvedConnectConfig& r) {
         // The payload has no public_key, so the password serves as the key text. It carries no
         // enabled flag either, so the protocol is found from the other fields.
         EXPECT_EQ(r.Veltosocks->Endpoint.ServerPublicKeyText, kPublicKeyHex);
         EXPECT_EQ(r.Veltosocks->Endpoint.UDPSessionKey.size(), 32u);
       }},
      {"wireguard node, servers cleaned",
       Input(WireGuardPayload(
           "", "",
           R"([" [2001:db8::1] ","::ffff:10.0.0.1","0.0.0.0","::","fe80::1%eth0","vpn.example","10.0.0.1"])")),
       "",
       [](const ResolvedConnectConfig& r) {
         EXPECT_EQ(r.Protocol, "wireguard");
         EXPECT_EQ(r.TransportOverride, "");
         EXPECT_EQ(r.Veltosocks, nullptr);
         ASSERT_NE(r.WireGuard, nullptr);
         EXPECT_EQ(r.WireGuard->ServerCandidates,
                   (std::vector<std::string>{"[2001:db8::1]:51820", "10.0.0.1:51820"}));
         // Only the first candidate is active in the configuration; SelectServerCandidate switches
         // to another.
         EXPECT_EQ(r.WireGuard->PeerEndpoints, std::vector<std::string>{"[2001:db8::1]:51820"});
         // The payload holds no mtu, so this is the value filled in for it.
         EXPECT_EQ(r.WireGuard->MTU, 1420);
         EXPECT_TRUE(r.WireGuard->DNS.empty());
         // The configuration is made from the payload and not read from a file, which is also why
         // the parse error of the malformed key quotes an empty path.
         EXPECT_EQ(r.WireGuard->ConfigPath, "");
         EXPECT_EQ(r.Source, "api");
       }},
      {"wireguard node with ss_version 35 and no method: no veltosocks part",
       Input(WireGuardPayload(
           "", R"("ss_version":35,"server_port":443,"public_key":")" + kPublicKeyHex + "\"")),
       "", [](const ResolvedConnectConfig& r) { EXPECT_EQ(r.Veltosocks, nullptr); }},
      {"wireguard node with a complete veltosocks part",
       Input(WireGuardPayload("", R"("server_port":443,"auth_uid":3,"auth_key":")" + kAuthKeyHex +
                                      R"(","public_key":")" + kPublicKeyHex + "\"")),
       "",
       [](const ResolvedConnectConfig& r) {
         // A wireguard node also gets a veltosocks part when port, user ID, key and public key are
         // all there. It shares the server list, but its candidates carry no WireGuard port.
         ASSERT_NE(r.Veltosocks, nullptr);
         EXPECT_EQ(r.Veltosocks->Source, "api");
         EXPECT_EQ(r.Veltosocks->Endpoint.ServerCandidates, std::vector<std::string>{"10.0.0.1"});
       }},
      {"wireguard DNS and MTU", Input(WireGuardPayload(R"("dns":"1.1.1.1, 8.8.8.8","mtu":"1380")")),
       "",
       [](const ResolvedConnectConfig& r) {
         EXPECT_EQ(r.WireGuard->DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
         EXPECT_EQ(r.WireGuard->MTU, 1380);
       }},
      {"wireguard not offered", Input(R"({"wg_enabled":false,"server":["10.0.0.1"]})", "wireguard"),
       R"(velto control route not implemented: node "n1" does not expose a wireguard runtime)"},
      {"wireguard without a usable server",
       Input(WireGuardPayload("", "", R"(["vpn.example","0.0.0.0"])")),
       R"(velto invalid input: node "n1" missing wireguard server ip)"},
      {"wireguard port 0", Input(WireGuardPayload(R"("server_port":0)")),
       R"(velto invalid input: node "n1" missing wireguard server port)"},
      {"wireguard blank public key", Input(WireGuardPayload(R"("server_pubkey":" ")")),
       R"(velto invalid input: node "n1" missing wireguard server public key)"},
      {"wireguard blank manage ip", Input(WireGuardPayload(R"("manage_ip":"")")),
       R"(velto invalid input: node "n1" missing wireguard manage ip)"},
      {"wireguard blank manage port", Input(WireGuardPayload(R"("manage_port":null)")),
       R"(velto invalid input: node "n1" missing wireguard manage port)"},
      {"wireguard blank token", Input(WireGuardPayload("", R"("wg_token":"  ")")),
       R"(velto invalid input: node "n1" missing wireguard token)"},
      {"wireguard malformed server key", Input(WireGuardPayload(R"("server_pubkey":"abc")")),
       R"(parse wireguard config "": invalid WireGuard PublicKey at line 7)"},
      {"wireguard DNS entry that would add a peer",
       Input(WireGuardPayload(R"("dns":["1.1.1.1\n[Peer]\nPublicKey = )" + kServerPub +
                              R"(\nAllowedIPs = 0.0.0.0/0"])")),
       "velto invalid input: wireguard node settings must not hold line breaks"},
      {"wireguard without a private key",
       [] {
         NodeConnectInput in = Input(WireGuardPayload());
         // A blank key must fail like a missing one, before any configuration is generated.
         in.WireGuardClientPrivateKey = " ";
         return in;
       }(),
       "velto invalid input: wireguard node private key is required"},
      {"wireguard without addresses",
       [] {
         NodeConnectInput in = Input(WireGuardPayload());
         in.WireGuardAssignedAddresses.clear();
         return in;
       }(),
       "velto invalid input: wireguard node assigned address is required"},
  };
  for (const NodeCase& c : cases) {
    // Names the row in each failure message, since the checks inside the lambdas do not know which
    // row they belong to.
    SCOPED_TRACE(c.name);
    Result<ResolvedConnectConfig> got = ResolveConnectNode(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << "resolved";
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.check) c.check(*got);
  }
}

// Feeds one wvpn member at a time through LoadWireGuardNodeMetadata. The member is repeated after
// the helper's own, so it also overrides manage_port and server_port.
TEST(NodeResolution, LenientValueTypes) {
  struct Case {
    std::string name, wvpn, error;
    std::function<void(const WireGuardNodeMetadata&)> check;
  };
  auto mtu = [](int64_t want) {
    // Captures want by value: the check runs later in the loop, when the parameter no longer
    // exists.
    return [want](const WireGuardNodeMetadata& m) { EXPECT_EQ(m.MTU, want); };
  };
  const std::string p = R"(decode wireguard node payload "n1": )";
  // An integer may come as a number or as text, as long as its value is whole: 1420.0 and 1.42e3
  // both give 1420, while 14.5 is refused and not rounded. Null and empty text give 0, and that 0
  // is kept here; no default MTU is put in its place at this stage. A wrong type is reported with
  // the path of the field, as in wvpn.mtu.
  const std::vector<Case> cases = {
      {"int number", R"("mtu":1420)", "", mtu(1420)},
      {"int text", R"("mtu":"1420")", "", mtu(1420)},
      {"int text with blanks", R"("mtu":" 1420 ")", "", mtu(1420)},
      {"int with zero fraction", R"("mtu":1420.0)", "", mtu(1420)},
      {"int in exponent form", R"("mtu":1.42e3)", "", mtu(1420)},
      {"int null", R"("mtu":null)", "", mtu(0)},
      {"int empty text", R"("mtu":"")", "", mtu(0)},
      {"int with a fraction", R"("mtu":14.5)", p + "non-integer numeric value 14.5"},
      {"int text not numeric", R"("mtu":"big")",
       p + R"(strconv.ParseInt: parsing "big": invalid syntax)"},
      {"int of the wrong type", R"("mtu":true)",
       p + R"(json: cannot decode bool into field "wvpn.mtu" (string or number))"},
      {"string from a number", R"("manage_port":8080)", "",
       [](const WireGuardNodeMetadata& m) { EXPECT_EQ(m.ManagePort, "8080"); }},
      {"string trimmed", R"("manage_port":"  http  ")", "",
       [](const WireGuardNodeMetadata& m) { EXPECT_EQ(m.ManagePort, "http"); }},
      {"list from comma text", R"("dns":"10.0.0.53, 10.0.0.54")", "",
       [](const WireGuardNodeMetadata& m) {
         EXPECT_EQ(m.DNS, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
       }},
      {"list holding comma text", R"("dns":["10.0.0.53,10.0.0.54"])", "",
       [](const WireGuardNodeMetadata& m) {
         // Commas are split inside list elements too, so one element may hold several servers.
         EXPECT_EQ(m.DNS, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
       }},
      {"list null", R"("dns":null)", "",
       [](const WireGuardNodeMetadata& m) { EXPECT_TRUE(m.DNS.empty()); }},
      {"server port as text", R"("server_port":"51821","subnet_mask":"24")", "",
       [](const WireGuardNodeMetadata& m) {
         // Text is accepted for these integers as well, not only for the MTU.
         EXPECT_EQ(m.ServerPort, 51821);
         EXPECT_EQ(m.SubnetMask, 24);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WireGuardNodeMetadata> got = LoadWireGuardNodeMetadata("n1", WireGuardPayload(c.wvpn));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The token lies outside wvpn, so this shows that the changed member left the rest of the
    // payload readable.
    EXPECT_EQ(got->Token, "tok-1");
    c.check(*got);
  }
}

// The configuration is reached by two ways, by parsing the generated text and by building it
// directly, and both must agree with each other and with the golden files. A change to the text
// format therefore needs both golden files looked at.
TEST(NodeResolution, GeneratedWireGuardTextAgainstGolden) {
  Result<WireGuardNodeMetadata> meta = LoadWireGuardNodeMetadata(
      "n1", WireGuardPayload(R"("mtu":0)", "", R"(["[2001:db8::1]","10.0.0.1"])"));
  ASSERT_TRUE(meta) << meta.error().Message();
  const std::vector<std::string> addresses = {"10.66.0.9/32", "fd66::9/114"};
  const std::string dir = "tests/connectconfig/testdata/";
  const std::string text = wireGuardNodeConfigText(kClientPriv, addresses, *meta);
  EXPECT_EQ(text, testing::ReadFile(testing::SourceDir() / (dir + "node_wireguard.conf")));
  // The path is only a label for errors, and it is empty because no file is involved.
  Result<WireGuardLocalConfig> parsed = loadWireGuardLocalConfigData("", text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  Result<WireGuardLocalConfig> built = BuildWireGuardNodeConfig(kClientPriv, addresses, *meta);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->UAPIConfig,
            testing::ReadFile(testing::SourceDir() / (dir + "node_wireguard.uapi")));
  // Guards against the two ways drifting apart, even when the golden file is updated to match one
  // of them.
  EXPECT_EQ(built->UAPIConfig, parsed->UAPIConfig);
  EXPECT_EQ(built->InterfaceAddresses, addresses);
  // The payload names no allowed addresses, so the tunnel takes all IPv4 and IPv6 traffic.
  EXPECT_EQ(built->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // The second candidate replaces the one endpoint line.
  Result<WireGuardLocalConfig> second = built->SelectServerCandidate(1);
  ASSERT_TRUE(second) << second.error().Message();
  // Candidates count from 0, so index 1 is 10.0.0.1. The line breaks on both sides make the match
  // cover a whole line, port included.
  EXPECT_NE(second->UAPIConfig.find("\nendpoint=10.0.0.1:51820\n"), std::string::npos);
}

// Marked credentials, each failing at a different step: no error text and no log line may hold
// a mark.
TEST(NodeResolution, NoCredentialInErrorsOrLogs) {
  // Guards logged, which both hooks below append to, as a log line may come from another thread.
  std::mutex mu;
  std::string logged;
  // The former output is kept so that it can be put back at the end.
  logx::Output old = logx::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  });
  // Lets each level and category through, so that lines which are normally filtered out are
  // searched too.
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink(
      [&](std::string_view level, std::string_view category, std::string_view message) {
        std::lock_guard lock(mu);
        logged.append(level).append(" ").append(category).append(" ").append(message).append("\n");
      });

  const std::string mark_key = "MARKAUTHKEYMARKAUTHKEYMA";  // 24 bytes as text
  // The marks begin with MARK, so a search for that word also finds one that was cut short. They
  // are not valid hex either, so the key and session ID cannot pass as real ones.
  const std::string mark_session = "MARKSESSIONIDMARKSESSIONIDMARKSESSIONIDMARKSESS";
  const std::string mark_token = "MARKTOKEN";
  const std::string mark_password = "MARKPASSWORD";
  // Unlike in the payload helpers above, extra brings its own leading comma. It comes after all
  // the credentials, so a decoder that stops there has already read them and could quote them. A
  // repeated key in extra overrides the earlier one.
  auto vs = [&](const std::string& extra) {
    return R"({"ss_enabled":true,"server":["a.example"],"server_port":443,"public_key":")" +
           kPublicKeyHex + R"(","auth_uid":9,"auth_key":")" + mark_key + R"(","password":")" +
           mark_password + R"(","wg_token":")" + mark_token + "\"" + extra + "}";
  };
  // The rows fail at successive stages, from JSON types and syntax over keys, method and session
  // ID to the range checks and the WireGuard settings, because each stage words its own errors.
  const std::vector<std::pair<std::string, NodeConnectInput>> cases = {
      {"type error after the credentials", Input(vs(R"(,"ss_version":"x")"))},
      {"syntax error after the credentials", Input(vs(R"(,"ss_version":)"))},
      {"bad public key", Input(vs(R"(,"public_key":")" + mark_password + "\""))},
      {"bad method", Input(vs(R"(,"ss_version":35,"method":"rc4")"))},
      {"session ID not hex", Input(vs(R"(,"channel_session_id":")" + mark_session + "\""))},
      {"session ID of the wrong length", Input(vs(R"(,"channel_session_id":"aabbcc")"))},
      {"auth_reserved", Input(vs(R"(,"auth_reserved":-5)"))},
      {"tcp_fast_open", Input(vs(R"(,"tcp_fast_open":"maybe")"))},
      {"normaliser", Input(vs(R"(,"auth_uid":0)"))},
      {"wireguard token missing",
       Input(R"({"wg_enabled":true,"server":["10.0.0.1"],"auth_key":")" + mark_key + "\"}")},
      {"wireguard private key malformed",
       [&] {
         NodeConnectInput in = Input(WireGuardPayload("", R"("auth_key":")" + mark_key + "\""));
         // The rest of this input is complete, so the malformed private key is what makes it fail,
         // and the key itself is the mark.
         in.WireGuardClientPrivateKey = mark_key;
         return in;
       }()},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    Result<ResolvedConnectConfig> got = ResolveConnectNode(in);
    // Each row has to fail, or there would be no error text to search.
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    // The bare word already covers the password, which has no entry of its own in this list.
    for (const std::string& mark : {std::string("MARK"), mark_key, mark_session, mark_token}) {
      EXPECT_EQ(msg.find(mark), std::string::npos) << msg;
    }
  }
  // A sealed payload that opens badly says nothing of its content either.
  Result<std::string> opened = apiutil::DecryptNodeConnectData("TUFSS01BUktNQVJLTUFSSw==");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message().find("MARK"), std::string::npos);

  // Both hooks refer to mu and logged on this stack, so they are removed before the function ends.
  diaglog::InstallSink(nullptr);
  diaglog::SetEnabled(nullptr);
  logx::SetOutput(old);
  // Taken only after the hooks are gone: a line logged by this thread while it holds the mutex
  // would wait for itself.
  std::lock_guard lock(mu);
  // One search covers the log lines of all rows and of both hooks, and a failure prints the
  // collected text to show where the mark came from.
  EXPECT_EQ(logged.find("MARK"), std::string::npos) << logged;
}

}  // namespace
}  // namespace velto::connectconfig
