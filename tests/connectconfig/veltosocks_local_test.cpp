// Veltosocks configuration files and profiles: one table of documents through the file loader,
// the lenient pass on its own, and the profile loader against the file loader on the same bytes.
#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "base/sentinels.h"
#include "connectconfig/connectconfig.h"
#include "connectconfig/options.h"
#include "state/profile_loaders.h"
#include "support/test_support.h"
#include "test_util.h"

namespace velto::connectconfig {
namespace {

using namespace std::chrono_literals;
using testutil::kAuthKeyHex;
using testutil::kPublicKeyHex;

// A v36 document with the given extra members (text after the required ones).
std::string Doc(const std::string& extra, bool with_port = true) {
  // The text is put together by hand so that a case can hold JSON of the wrong type or repeat a
  // key. A repeated key takes its later value: Doc with "auth_uid":-1 holds auth_uid twice, 7 and
  // then -1, and the error expected is the one for -1.
  std::string s = R"({"server":"198.51.100.7",)";
  // Cases that bring their own server_port leave this one out, so the key appears once.
  if (with_port) s += R"("server_port":8388,)";
  s += R"("public_key":")" + kPublicKeyHex + R"(","auth_uid":7,"auth_key":")" + kAuthKeyHex + "\"";
  // The comma is added only when something follows; a trailing comma would make the JSON invalid
  // and fail cases such as Doc("").
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

struct FileCase {
  std::string name;
  std::string doc;
  std::string error;  // exact message; empty: loads
  // Left empty in cases that expect an error.
  std::function<void(const VeltosocksLocalConfig&)> check;
};

TEST(VeltosocksFileLoader, Documents) {
  // Left without its closing brace, so that a case can append members and then close the object.
  // Being v35, it loads without auth_uid and with an auth_key of any length used below.
  const std::string v35 = R"({"server":"a.example","server_port":443,"ss_version":35,)"
                          R"("method":"aes-256-gcm","public_key":")" +
                          kPublicKeyHex + "\"";
  // The start of a message tells which step refused the document. "load veltosocks config" is the
  // lenient pass, "decode veltosocks config extras" the strict decode after it, and a message with
  // neither comes from the value checks at the end. So "local_port":"1080" passes the first step
  // and fails in the second, while "local_port":0 decodes well and is refused as out of range.
  const std::vector<FileCase> cases = {
      {"server_port list uses the first", Doc(R"("server_port":[8389,8390])", false), "",
       [](const VeltosocksLocalConfig& c) { EXPECT_EQ(c.Endpoint.ServerPort, 8389); }},
      {"server_port empty list", Doc(R"("server_port":[])", false),
       "load veltosocks config: server_port list cannot be empty"},
      {"server_port string", Doc(R"("server_port":"8388")", false),
       R"(load veltosocks config: server_port must be int or int array, got "8388")"},
      {"server_port null", Doc(R"("server_port":null)", false),
       "load veltosocks config: server_port cannot be empty"},
      {"server_port list of text", Doc(R"("server_port":["1"])", false),
       R"(load veltosocks config: server_port must be int or int array, got ["1"])"},
      {"dns_server as text", Doc(R"("dns_server":"1.1.1.1, 8.8.8.8")"), "",
       [](const VeltosocksLocalConfig& c) { EXPECT_TRUE(c.DNS.empty()); }},
      {"dns_server number", Doc(R"("dns_server":5)"),
       "load veltosocks config: value must be string array or comma-separated string"},
      {"forbidden_ip list of numbers", Doc(R"("forbidden_ip":[1])"),
       "load veltosocks config: value must be string array or comma-separated string"},
      {"auth_hmac_key true", Doc(R"("auth_hmac_key":true)"),
       "load veltosocks config: auth_hmac_key boolean true is invalid"},
      {"auth_hmac_key number", Doc(R"("auth_hmac_key":1)"),
       "load veltosocks config: auth_hmac_key must be string, false, or null"},
      {"type-checked key of the wrong type", Doc(R"("workers":"4")"),
       R"(load veltosocks config: json: cannot decode string into field "workers" (int64))"},
      {"type-checked key inside v36", Doc(R"("v36":{"flow_idle_seconds":70000})"),
       "load veltosocks config: json: cannot decode number 70000 into field "
       "\"v36.flow_idle_seconds\" (uint16)"},
      {"client key of the wrong type fails the strict pass", Doc(R"("local_port":"1080")"),
       R"(decode veltosocks config extras: json: cannot decode string into field "local_port" (int64))"},
      {"v36_recv_budget beyond 16 bits", Doc(R"("v36_recv_budget":65536)"),
       "decode veltosocks config extras: json: cannot decode number 65536 into field "
       "\"v36_recv_budget\" (uint16)"},
      {"local_port 0", Doc(R"("local_port":0)"), "local_port out of range: 0"},
      {"local_port and address", Doc(R"("local_port":1081,"local_address":" 127.0.0.2 ")"), "",
       [](const VeltosocksLocalConfig& c) {
         EXPECT_EQ(c.Frontend.ListenPort, 1081);
         EXPECT_EQ(c.Frontend.ListenAddress, "127.0.0.2");
       }},
      {"no local_port leaves the listener to the connect", Doc(""), "",
       [](const VeltosocksLocalConfig& c) {
         // Port 0 with an empty address stands for "not given", and the connect fills it in. That
         // is why a document that states 0 itself is refused instead of being read as unset.
         EXPECT_EQ(c.Frontend.ListenPort, 0);
         EXPECT_EQ(c.Frontend.ListenAddress, "");
         // With ss_version absent the version is 36. The method and the two timeouts below are
         // likewise defaults, since Doc("") sets none of them.
         EXPECT_EQ(c.Endpoint.SSVersion, 36);
         EXPECT_EQ(c.Endpoint.Method, "chacha20-ietf-poly1305");
         EXPECT_EQ(c.Endpoint.TCPConnectTimeout, 10s);
         EXPECT_EQ(c.Endpoint.UDPTimeout, 60s);
       }},
      {"missing ss_version runs v36 and needs credentials",
       R"({"server":"a.example","server_port":1,"public_key":")" + kPublicKeyHex + "\"}",
       "Veltosocks v36 requires a non-zero auth_uid and a 24-byte auth_key"},
      {"ss_version 34", Doc(R"("ss_version":34)"),
       "veltosocks client requires ss_version=35 or 36, got 34"},
      {"auth_key as hex", Doc(""), "",
       [](const VeltosocksLocalConfig& c) {
         // The 48 hex digits are decoded to 24 bytes, the length v36 asks for; encoding them again
         // must give the same text.
         EXPECT_EQ(hex::Encode(c.Endpoint.AuthKey), kAuthKeyHex);
         EXPECT_EQ(c.Endpoint.AuthUID, 7u);
       }},
      {"auth_key as its own text (odd length)", v35 + R"(,"auth_key":"abcdefabcdefabcdefabcdefa"})",
       "",
       [](const VeltosocksLocalConfig& c) {
         // 25 characters cannot be pairs of hex digits, so the text itself becomes the key, one
         // byte for each character, although all of them are hex digits.
         EXPECT_EQ(std::string(c.Endpoint.AuthKey.begin(), c.Endpoint.AuthKey.end()),
                   "abcdefabcdefabcdefabcdefa");
       }},
      {"auth_key as its own text (not hex)", v35 + R"(,"auth_key":" zz "})", "",
       [](const VeltosocksLocalConfig& c) {
         // Trimming comes before the text is used as the key: " zz " gives two bytes, not four.
         EXPECT_EQ(std::string(c.Endpoint.AuthKey.begin(), c.Endpoint.AuthKey.end()), "zz");
       }},
      {"auth_uid negative", Doc(R"("auth_uid":-1)"), "auth_uid must be >= 0, got -1"},
      {"auth_reserved negative", Doc(R"("auth_reserved":-1)"), "auth_reserved out of range: -1"},
      {"auth_reserved 65536", Doc(R"("auth_reserved":65536)"), "auth_reserved out of range: 65536"},
      {"reuse defaults", Doc(""), "",
       [](const VeltosocksLocalConfig& c) {
         // A pool size of 0 means unbounded, not off; -1 is the value that turns reuse off.
         EXPECT_EQ(c.Endpoint.TCPReusePoolSize, 0);
         EXPECT_EQ(c.Endpoint.TCPReuseIdleTimeout, 240s);  // the normaliser's default for 0
         // These keep-alive values apply only while reuse is on and the cap is not 0; the next two
         // cases show them cleared.
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveCap, 2);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveIntervalMin, 120s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveJitter, 60s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientPongTimeout, 30s);
       }},
      {"reuse disabled by pool -1",
       Doc(R"("tcp_reuse_pool_size":-1,"tcp_reuse_client_keepalive_cap":5,)"
           R"("tcp_reuse_client_keepalive_interval_min":3,"tcp_reuse_client_pong_timeout":4)"),
       "",
       [](const VeltosocksLocalConfig& c) {
         // Switching reuse off overrides the keep-alive keys: the document asks for a cap of 5, an
         // interval of 3 and a pong timeout of 4, and all of them end as 0.
         EXPECT_EQ(c.Endpoint.TCPReusePoolSize, -1);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveCap, 0);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveIntervalMin, 0s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveJitter, 0s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientPongTimeout, 0s);
       }},
      {"keep-alive cap 0",
       Doc(R"("tcp_reuse_client_keepalive_cap":0,"tcp_reuse_client_keepalive_jitter":9)"), "",
       [](const VeltosocksLocalConfig& c) {
         // A cap of 0 switches off keep-alive alone. The jitter of 9 in the document is dropped
         // with it, and the interval and pong timeout do not fall back to 120 and 30 seconds.
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveCap, 0);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveIntervalMin, 0s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveJitter, 0s);
         EXPECT_EQ(c.Endpoint.TCPReuseClientPongTimeout, 0s);
       }},
      {"fractional keep-alive seconds truncate to nanoseconds",
       Doc(R"("tcp_reuse_client_keepalive_interval_min":1.5,"tcp_reuse_idle_timeout":9)"), "",
       [](const VeltosocksLocalConfig& c) {
         // Seconds may have a fraction: 1.5 becomes 1,500,000,000 ns, which is 1500 ms. Reading
         // the value as whole seconds would give 1 s.
         EXPECT_EQ(c.Endpoint.TCPReuseClientKeepaliveIntervalMin, 1500ms);
         EXPECT_EQ(c.Endpoint.TCPReuseIdleTimeout, 9s);
       }},
      {"pool below -1", Doc(R"("tcp_reuse_pool_size":-2)"),
       "tcp_reuse_pool_size must be >= -1 (-1 disables reuse, 0 is unbounded), got -2"},
      {"tcp_fast_open in capitals", Doc(R"("tcp_fast_open":" ON ")"), "",
       [](const VeltosocksLocalConfig& c) { EXPECT_EQ(c.Endpoint.TCPFastOpenMode, "on"); }},
      {"tcp_fast_open yes", Doc(R"("tcp_fast_open":"yes")"),
       R"(tcp_fast_open must be auto, on, or off, got "yes")"},
      {"timeouts in seconds", Doc(R"("udp_timeout":5,"tcp_connect_timeout":3)"), "",
       [](const VeltosocksLocalConfig& c) {
         // The plain numbers are seconds and take the place of the defaults of 60 s and 10 s.
         EXPECT_EQ(c.Endpoint.UDPTimeout, 5s);
         EXPECT_EQ(c.Endpoint.TCPConnectTimeout, 3s);
       }},
      {"blank public_key",
       R"({"server":"a","server_port":1,"public_key":" ","password":")" + kPublicKeyHex + "\"}",
       "public_key is empty"},
      {"public_key too short", Doc(R"("public_key":"abcd")"),
       "public_key length mismatch: got=2 want=32"},
      {"only white space", " \n\t ", "load veltosocks config: empty config file"},
      {"server missing",
       R"({"server_port":1,"public_key":")" + kPublicKeyHex + R"(","auth_uid":1,"auth_key":")" +
           kAuthKeyHex + "\"}",
       "server is required"},
      {"server_port out of range", Doc(R"("server_port":70000)", false),
       "server_port out of range: 70000"},
      {"v35 with an unknown method", v35 + R"(,"method":"rc4"})",
       R"(derive udp session key: unsupported AEAD method "rc4")"},
      {"byte-order mark", "\xEF\xBB\xBF" + Doc(""),
       "load veltosocks config: json: syntax error at offset 0"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is handed over directly, so the path names no real file, and none of the
    // expected messages contains it.
    Result<VeltosocksLocalConfig> got = loadVeltosocksLocalConfigData("/cfg/node.json", c.doc);
    if (!c.error.empty()) {
      // error() may only be read once the load is known to have failed; otherwise the test stops
      // here.
      ASSERT_FALSE(got) << "loaded";
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Calling an empty std::function throws, so a case that only has to load may leave its check
    // out.
    if (c.check) c.check(*got);
  }
}

// Tests Options by itself, because the file loader does not pass on everything it parses: a
// dns_server text is accepted there, yet the DNS list of the result stays empty.
TEST(VeltosocksOptions, LenientForms) {
  struct Case {
    std::string name, doc;
    std::function<void(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {"dns_server text", R"({"dns_server":"1.1.1.1, 8.8.8.8,,"})",
       [](const Options& o) {
         EXPECT_EQ(o.DNSServer, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
       }},
      {"dns_server list with comma text", R"({"dns_server":["1.1.1.1,9.9.9.9"," 8.8.8.8 "]})",
       [](const Options& o) {
         // Entries of a list are split at commas too, so two entries give three servers, in the
         // order written.
         EXPECT_EQ(o.DNSServer, (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "8.8.8.8"}));
       }},
      {"forbidden_ip present", R"({"forbidden_ip":"10.0.0.0/8"})",
       [](const Options& o) {
         // Whether the key was there is kept apart from its value, because an empty list alone
         // cannot tell the two apart.
         EXPECT_TRUE(o.ForbiddenIPSet);
         EXPECT_EQ(o.ForbiddenIP, std::vector<std::string>{"10.0.0.0/8"});
       }},
      {"forbidden_ip null is present and empty", R"({"forbidden_ip":null})",
       [](const Options& o) {
         // A null counts as given: the flag is set and the list is empty, whereas an absent key
         // leaves the flag false.
         EXPECT_TRUE(o.ForbiddenIPSet);
         EXPECT_TRUE(o.ForbiddenIP.empty());
       }},
      {"forbidden_ip absent", "{}", [](const Options& o) { EXPECT_FALSE(o.ForbiddenIPSet); }},
      {"auth_hmac_key FALSE text", R"({"auth_hmac_key":" FALSE "})",
       [](const Options& o) { EXPECT_EQ(o.AuthHMACKey, ""); }},
      {"auth_hmac_key false", R"({"auth_hmac_key":false})",
       [](const Options& o) { EXPECT_EQ(o.AuthHMACKey, ""); }},
      {"auth_hmac_key text", R"({"auth_hmac_key":" k "})",
       [](const Options& o) { EXPECT_EQ(o.AuthHMACKey, " k "); }},
      {"server_port list kept", R"({"server_port":[8389,8390]})",
       [](const Options& o) {
         // The first port is the one to use and the full list is kept beside it, in order. A
         // single port such as 443 also fills the list, so readers of the list need no special
         // case.
         EXPECT_EQ(o.ServerPort, 8389);
         EXPECT_EQ(o.ServerPorts, (std::vector<int64_t>{8389, 8390}));
       }},
      {"single port becomes the list", R"({"server_port":443})",
       [](const Options& o) { EXPECT_EQ(o.ServerPorts, std::vector<int64_t>{443}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so flags and lists set by one document cannot show up in the
    // next.
    Options o;
    Status s = o.LoadBytes(c.doc);
    ASSERT_TRUE(s) << s.error().Message();
    c.check(o);
  }
}

// The same bytes through the profile loader and the file loader.
TEST(VeltosocksProfileLoader, AgainstTheFileLoader) {
  // None of the documents below has a local_port, so 1090 in a result can only come from this
  // argument.
  const proxy::SOCKS5Config frontend{"127.0.0.1", 1090};
  struct Case {
    std::string name, doc;
    // The two loaders are judged separately, as a document may load in one and fail in the other.
    std::string profile_error, file_error;  // empty: loads
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Holds the key under "password" and leaves public_key blank. The profile loader falls back to
  // the password; the file loader reports the blank key.
  const std::string v35_password = R"({"server":"a.example","server_port":443,"ss_version":35,)"
                                   R"("method":"aes-256-gcm","public_key":"","password":")" +
                                   kPublicKeyHex + "\"}";
  // The rules differ both ways. Profiles drop a byte-order mark and pay no attention to
  // dns_server, where files refuse the mark and check the type of that key. Files accept a list of
  // ports, where profiles want a single number. Making the loaders share one decoder would change
  // what users can load.
  const std::vector<Case> cases = {
      {"byte-order mark", bom + Doc(""), "",
       "load veltosocks config: json: syntax error at offset 0"},
      {"password as key text", v35_password, "", "public_key is empty"},
      {"server_port list", Doc(R"("server_port":[1,2])", false),
       "decode veltosocks profile \"p1\": json: cannot decode array into field \"server_port\" "
       "(int64)",
       ""},
      {"dns_server is no profile key", Doc(R"("dns_server":5)"), "",
       "load veltosocks config: value must be string array or comma-separated string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VeltosocksLocalConfig> profile = LoadVeltosocksProfileConfig("p1", c.doc, frontend);
    Result<VeltosocksLocalConfig> file = loadVeltosocksLocalConfigData("f.json", c.doc);
    if (c.profile_error.empty()) {
      ASSERT_TRUE(profile) << profile.error().Message();
      // The listener comes from the caller, as a profile does not choose its own.
      EXPECT_EQ(profile->Frontend.ListenAddress, "127.0.0.1");
      EXPECT_EQ(profile->Frontend.ListenPort, 1090);
    } else {
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error().Message(), c.profile_error);
    }
    if (c.file_error.empty()) {
      // EXPECT is enough here because nothing is read from the file's result afterwards.
      EXPECT_TRUE(file) << file.error().Message();
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), c.file_error);
    }
  }
}

TEST(VeltosocksProfileLoader, ProfileVersion) {
  struct Case {
    std::string doc;
    int64_t version;
    // Separates the two meanings of version 0: a readable document without ss_version gives 0 and
    // true, while text that is not JSON, or a version written as "35", gives 0 and false. An
    // absent version is reported as 0 here, not as the 36 that the loader assumes.
    bool ok;
  } cases[] = {
      {R"({"server":"a"})", 0, true},       {"\xEF\xBB\xBF{\"ss_version\":35}", 35, true},
      {R"({"ss_version":36})", 36, true},   {"not json", 0, false},
      {R"({"ss_version":"35"})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [version, ok] = state::veltosocksProfileVersion(c.doc);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(ok, c.ok);
  }
}

// The UDP session key of a v35 configuration is EVP_BytesToKey of the key text the loader must
// use: the public key text of a file, the password of a profile whose public key is blank.
TEST(VeltosocksFileLoader, UDPSessionKeyMatchesOpenSSL) {
  // The expected keys come from the openssl tool, so without it there is nothing to compare with.
  if (!testutil::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  // Changes the first two digits from 8f to 0f. The text keeps its 64 digits and so its 32 bytes,
  // but differs from the public key, so the two halves of the test expect different session keys.
  const std::string password_key = "0f" + kPublicKeyHex.substr(2);
  // The text goes into a shell command without quotes, so it must consist of hex digits only, as
  // both callers ensure.
  auto openssl_key = [](const std::string& text) {
    // With -P openssl prints the derived key and stops without encrypting, and -nosalt makes the
    // result depend on the text alone. The cipher matters only for its key size of 32 bytes, which
    // the methods in both documents share.
    testutil::CommandOutput r = testutil::RunCommand(
        "openssl enc -aes-256-cfb -md md5 -nosalt -pass pass:" + text + " -P 2>/dev/null");
    EXPECT_TRUE(r.ok);
    // The key follows "key=" as 64 hex digits, that is 32 bytes, hence the offset of 4 and the
    // length of 64 below.
    const size_t at = r.out.find("key=");
    EXPECT_NE(at, std::string::npos) << r.out;
    // An ASSERT cannot be used in a lambda that returns a value, so a missing key has to be
    // handled here. Without this test npos + 4 would wrap round to 3 and cut out unrelated text.
    return at == std::string::npos ? std::string() : r.out.substr(at + 4, 64);
  };
  // The public key has a space on either side, and the expected key is made from the text without
  // them, so this also checks that trimming comes before the derivation.
  const std::string file_doc = R"({"server":"a.example","server_port":443,"ss_version":35,)"
                               R"("method":"aes-256-gcm","public_key":" )" +
                               kPublicKeyHex + " \"}";
  Result<VeltosocksLocalConfig> file = loadVeltosocksLocalConfigData("f.json", file_doc);
  ASSERT_TRUE(file) << file.error().Message();
  // openssl prints capital hex digits, so its side is lowered to match the encoder.
  EXPECT_EQ(hex::Encode(file->Endpoint.UDPSessionKey),
            unicode::ToLower(openssl_key(kPublicKeyHex)));

  // Has no public_key at all and names the other method, so the password must serve both as the
  // key text and as the input of the derivation.
  const std::string profile_doc = R"({"server":"a.example","server_port":443,"ss_version":35,)"
                                  R"("method":"chacha20-ietf-poly1305","password":")" +
                                  password_key + "\"}";
  Result<VeltosocksLocalConfig> profile =
      LoadVeltosocksProfileConfig("p", profile_doc, proxy::SOCKS5Config{});
  ASSERT_TRUE(profile) << profile.error().Message();
  // Shows which text was chosen, so that a wrong session key below can be put down to the
  // derivation and not to the choice.
  EXPECT_EQ(profile->Endpoint.ServerPublicKeyText, password_key);
  EXPECT_EQ(hex::Encode(profile->Endpoint.UDPSessionKey),
            unicode::ToLower(openssl_key(password_key)));
}

TEST(VeltosocksFileLoader, ReadsThroughTheCallersFunction) {
  testing::TempDir dir;
  // The file is there and valid, so a loader that went round the given function would succeed and
  // the test would notice.
  testing::WriteFile(dir / "n.json", Doc(""));
  std::vector<std::string> asked;
  ReadFileFunc read = [&](const std::string& path) -> Result<std::string> {
    // Records the path before failing, so the number of calls and their argument can both be
    // checked.
    asked.push_back(path);
    return Fail(Error::New("permission denied for the caller"));
  };
  Result<VeltosocksLocalConfig> got = LoadVeltosocksLocalConfig((dir / "n.json").string(), read);
  ASSERT_FALSE(got);
  // The caller's own error text is kept, behind the loader's prefix.
  EXPECT_EQ(got.error().Message(), "read veltosocks config: permission denied for the caller");
  // Exactly one call with the unchanged path; a retry would add a second entry.
  EXPECT_EQ(asked, std::vector<std::string>{(dir / "n.json").string()});
  // Without a function the loader reads the file itself, which also proves that the failure above
  // came from the callback and not from the document.
  EXPECT_TRUE(LoadVeltosocksLocalConfig((dir / "n.json").string()));
}

}  // namespace
}  // namespace velto::connectconfig
