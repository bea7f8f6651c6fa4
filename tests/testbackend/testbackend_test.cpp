// Checks the test backend on its own, with curl as an independent client, so that the backend
// client's tests can trust what it serves: its certificates, its default replies, its scripts,
// its sealing and its request log.
#include "support/testbackend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::testing {
namespace {

// curl's exit codes that the checks expect.
constexpr int kCurlOK = 0;
// curl reports this when the server closes the connection without sending a reply, as the "close"
// script action does.
constexpr int kCurlEmptyReply = 52;
constexpr int kCurlTimeout = 28;
constexpr int kCurlPeerCert = 60;

// The two numbers are independent: exit is curl's own result and stays 0 for an HTTP error such as
// 404, because --fail is not passed. status stays 0 when no response head was written.
struct CurlResult {
  int exit = -1;
  int status = 0;
  std::string body;
};

// Holds one backend and a scratch directory for each test. StartBackend must come first, since
// Curl, Unseal and Log all go through backend_. Curl and Unseal reuse fixed file names in tmp_, so
// they must not run concurrently within a test.
class TestBackendTest : public ::testing::Test {
 protected:
  void StartBackend(TestBackendOptions opts = {}) {
    auto b = TestBackend::Start(opts);
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
  }

  // Runs curl against the backend: every test host name resolves to loopback (the real
  // resolver is never asked), and the test CA is the only trust anchor unless trust is off.
  CurlResult Curl(const std::string& url, std::vector<std::string> extra = {}, bool trust = true) {
    // curl takes the last value of a repeated option, and extra is appended later, so a caller can
    // override these defaults. Passing "--max-time", "1" shortens the limit, and passing another
    // "-D" moves the head elsewhere, which leaves status at 0.
    std::vector<std::string> argv = {"curl",       "-sS",
                                     "--max-time", "10",
                                     "-o",         (tmp_ / "body").string(),
                                     "-D",         (tmp_ / "head").string()};
    if (trust) argv.insert(argv.end(), {"--cacert", backend_->ca_path().string()});
    // curl matches --resolve entries on host and port together, so the names have to be repeated
    // for each listener's port.
    for (size_t i = 0; i < backend_->https_ports().size(); ++i) {
      for (const std::string& host :
           {TestBackend::Host(i), std::string("dir.velto.test"), std::string("mismatch.test")}) {
        argv.insert(argv.end(),
                    {"--resolve", Sprintf("%s:%d:127.0.0.1", host, backend_->https_ports()[i])});
      }
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    // Files left by the previous call would otherwise be read as this call's reply when curl fails
    // before receiving anything.
    std::filesystem::remove(tmp_ / "body");
    std::filesystem::remove(tmp_ / "head");
    CurlResult r;
    // This wait is longer than curl's own 10-second limit, so a stalled request normally ends with
    // curl's timeout code and not with this one.
    r.exit = WaitExit(Spawn(argv), std::chrono::seconds(30));
    if (std::filesystem::exists(tmp_ / "head")) {
      std::string head = ReadFile(tmp_ / "head");
      // The status is the number after the first space: for "HTTP/1.1 502 Bad Gateway", atoi
      // starts at "502" and stops at the next space.
      if (auto sp = head.find(' '); sp != std::string::npos) r.status = std::atoi(&head[sp + 1]);
    }
    if (std::filesystem::exists(tmp_ / "body")) r.body = ReadFile(tmp_ / "body");
    return r;
  }

  // Opens a sealed text with openssl, independently of the backend's own code.
  std::string Unseal(const std::string& sealed) {
    // The sealed text is base64 on a single line, which is what -a with -A reads. The key is
    // passed raw as hex with -K, so no password derivation or salt is involved, and ECB mode takes
    // no IV.
    WriteFile(tmp_ / "sealed", sealed);
    std::filesystem::remove(tmp_ / "opened");
    int rc = WaitExit(
        Spawn({"openssl", "enc", "-d", "-aes-128-ecb", "-K", backend_->seal_key_hex(), "-a", "-A",
               "-in", (tmp_ / "sealed").string(), "-out", (tmp_ / "opened").string()}));
    EXPECT_EQ(rc, 0) << "openssl could not open " << sealed;
    return rc == 0 ? ReadFile(tmp_ / "opened") : "";
  }

  // An empty route returns the whole log, including requests that matched no route; a route name
  // narrows it to that route. The entries are copies, so they outlive a later ClearRequests.
  std::vector<BackendRequest> Log(std::string_view route = {}) {
    auto r = backend_->Requests(route);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<BackendRequest>{};
  }

  // Declared before backend_, so the directory is destroyed after the backend.
  TempDir tmp_;
  std::unique_ptr<TestBackend> backend_;
};

// ---- reply shapes read by the checks ----

struct ErrorEnvelope {
  std::string code, message;
  static constexpr auto kFields = std::tuple{json::Field{"code", &ErrorEnvelope::code},
                                             json::Field{"message", &ErrorEnvelope::message}};
};

// Read from both the login reply and /api/users/info, which lets a test compare the access token
// in the two.
struct LoginReply {
  struct Data {
    std::string access_token;
    int64_t user_number = 0;
    std::string role;
    static constexpr auto kFields =
        std::tuple{json::Field{"accessToken", &Data::access_token},
                   json::Field{"userNumber", &Data::user_number}, json::Field{"role", &Data::role}};
  } data;
  static constexpr auto kFields = std::tuple{json::Field{"data", &LoginReply::data}};
};

// The outer layer of a sealed reply: data is still encrypted and must go through Unseal before it
// can be decoded as WireGuardData or Directory. The directory checks read only data and leave meta
// alone.
struct SealedReply {
  struct Meta {
    std::string protocol;
    int64_t channel_id = 0;
    static constexpr auto kFields =
        std::tuple{json::Field{"protocol", &Meta::protocol},
                   json::Field{"smartConnectionChannelId", &Meta::channel_id}};
  } meta;
  std::string data;
  static constexpr auto kFields =
      std::tuple{json::Field{"meta", &SealedReply::meta}, json::Field{"data", &SealedReply::data}};
};

// Describes part of the opened connect data. The same text also carries keys such as "server" and
// "server_port", which are checked by searching the text instead. manage_port is a string here,
// not a number.
struct WireGuardData {
  struct Wvpn {
    std::string manage_ip, manage_port;
    static constexpr auto kFields = std::tuple{json::Field{"manage_ip", &Wvpn::manage_ip},
                                               json::Field{"manage_port", &Wvpn::manage_port}};
  } wvpn;
  bool wg_enabled = false;
  std::string wg_token;
  static constexpr auto kFields = std::tuple{json::Field{"wvpn", &WireGuardData::wvpn},
                                             json::Field{"wg_enabled", &WireGuardData::wg_enabled},
                                             json::Field{"wg_token", &WireGuardData::wg_token}};
};

// The addresses given to a registered peer, without prefix lengths; the interface check adds /32
// and /128 itself.
struct Assigned {
  std::string ip, ipv6;
  static constexpr auto kFields =
      std::tuple{json::Field{"ip", &Assigned::ip}, json::Field{"ipv6", &Assigned::ipv6}};
};

// Matches the opened directory text, not the reply around it.
struct Directory {
  std::vector<std::string> api;
  static constexpr auto kFields = std::tuple{json::Field{"api", &Directory::api}};
};

// Uses EXPECT_ because a fatal assertion cannot leave a function that returns a value. After a
// failure the caller still gets a T, so the test goes on and may report further mismatches; the
// first failure shows the offending text.
template <typename T>
T Decode(const std::string& text) {
  T v;
  auto st = json::Unmarshal(text, v);
  EXPECT_TRUE(st) << st.error().Message() << " in " << text;
  return v;
}

// A bare JSON member without braces; callers add "{" and "}" to make it a request body.
constexpr std::string_view kPubKey = "\"pubkey\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";

// ---- certificates ----

TEST_F(TestBackendTest, CertificateVerifiesOnlyWithTheTestCA) {
  // Two named listeners plus the IPv6 one make three ports, with the IPv6 port last, so the
  // "[::1]" URL uses ports[2].
  StartBackend({.https_listeners = 2, .ipv6_listener = true});
  const auto& ports = backend_->https_ports();
  ASSERT_EQ(ports.size(), 3u);
  struct Case {
    std::string name, url;
    bool trust;
    int want_exit;
  } cases[] = {
      {"name with CA", backend_->BaseURL(0) + "/api/build-version", true, kCurlOK},
      {"second listener", backend_->BaseURL(1) + "/api/build-version", true, kCurlOK},
      {"directory host", backend_->DirectoryURL(), true, kCurlOK},
      {"IPv4 literal", Sprintf("https://127.0.0.1:%d/api/build-version", ports[0]), true, kCurlOK},
      {"IPv6 literal", Sprintf("https://[::1]:%d/api/build-version", ports[2]), true, kCurlOK},
      {"system trust only", backend_->BaseURL(0) + "/api/build-version", false, kCurlPeerCert},
      {"name not certified", Sprintf("https://mismatch.test:%d/api/build-version", ports[0]), true,
       kCurlPeerCert},
  };
  // Each case passes -g, which turns off curl's URL globbing so that the brackets in "[::1]" are
  // taken literally.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without --cacert curl falls back to the system store, which cannot know the test CA.
    CurlResult r = Curl(c.url, {"-g"}, c.trust);
    EXPECT_EQ(r.exit, c.want_exit);
    // A rejected certificate ends the exchange during the TLS handshake, so there is no HTTP
    // status to compare.
    if (c.want_exit == kCurlOK) {
      EXPECT_EQ(r.status, 200);
    }
  }
  // Only the verified exchanges reached a handler, and each logged the name the client sent.
  auto log = Log();
  // Seven cases ran and two failed verification, which leaves five entries. They follow the order
  // of the table, so log[2] is the directory host and log[3] the IPv4 literal.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].sni, "api1.velto.test");
  EXPECT_EQ(log[0].listener, "https0");
  EXPECT_EQ(log[1].listener, "https1");
  EXPECT_EQ(log[2].route, "directory");
  EXPECT_EQ(log[3].sni, "");  // no server name for an address literal
}

// ---- default behaviour ----

TEST_F(TestBackendTest, DefaultAccountCatalogAndFavourites) {
  StartBackend();
  const std::string base = backend_->BaseURL(0);
  // Ends with "-d" on purpose: the next argument appended becomes the request body.
  const std::vector<std::string> json_post = {"-H", "Content-Type: application/json", "-d"};
  auto login = [&](const std::string& password) {
    auto args = json_post;
    // %q writes the quotes around the password itself, so the template has none there.
    args.push_back(
        Sprintf(R"({"account":"alice@velto.test","password":%q,"deviceToken":"d1"})", password));
    return Curl(base + "/api/v2/users/app/login", args);
  };

  CurlResult bad = login("wrong");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Decode<ErrorEnvelope>(bad.body).code, "002");

  CurlResult ok = login("alice-password-1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto user = Decode<LoginReply>(ok.body).data;
  EXPECT_EQ(user.user_number, 10001);
  EXPECT_EQ(user.role, "VIP");
  // Fatal because an empty token would make each authorized request below fail for an unrelated
  // reason.
  ASSERT_FALSE(user.access_token.empty());
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer " + user.access_token};

  CurlResult anon = Curl(base + "/api/users/info");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(Decode<ErrorEnvelope>(anon.body).code, "005");
  // The session is shared by every base URL, as one service's would be.
  CurlResult info = Curl(backend_->BaseURL(1) + "/api/users/info", auth);
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(Decode<LoginReply>(info.body).data.access_token, user.access_token);

  // Takes the arguments by value, so auth itself stays unchanged for the GET requests. The method
  // has to be forced because these calls carry no -d body.
  auto post = [&](std::vector<std::string> a) {
    a.insert(a.end(), {"-X", "POST"});
    return a;
  };
  // Channel 202 is in the default catalog and 999 is not, which separates the 204 from the 404.
  EXPECT_EQ(Curl(base + "/api/channels/202/favorites", post(auth)).status, 204);
  EXPECT_EQ(Curl(base + "/api/channels/999/favorites", post(auth)).status, 404);
  CurlResult catalog = Curl(base + "/api/v3/channels/with-group", auth);
  ASSERT_EQ(catalog.status, 200);
  // The match runs from the group type to the first id, so it proves that 202 opens the favourites
  // list and not merely that it appears somewhere in the catalog.
  EXPECT_NE(catalog.body.find(R"("groupType":"FAVORITES","favoriteChannels":[{"id":202,)"),
            std::string::npos)
      << catalog.body;
  auto del = auth;
  del.insert(del.end(), {"-X", "DELETE"});
  EXPECT_EQ(Curl(base + "/api/channels/202/favorites", del).status, 204);
  catalog = Curl(base + "/api/v3/channels/with-group", auth);
  EXPECT_NE(catalog.body.find(R"("groupType":"FAVORITES","favoriteChannels":[])"),
            std::string::npos);
  // Without a token the grouped catalog is refused, while its "without-authorizing" twin answers
  // the same anonymous client.
  EXPECT_EQ(Curl(base + "/api/v3/channels/with-group").status, 401);
  EXPECT_EQ(Curl(base + "/api/v3/channels/with-group-without-authorizing").status, 200);

  // 10001 in the path is the user number that the login above returned.
  CurlResult hb = Curl(base + "/api/v3/heartbeat/10001/0/wireguard", post(auth));
  EXPECT_EQ(hb.status, 200);
  EXPECT_NE(hb.body.find(R"("isDeviceActive":true,"isUserExpired":false)"), std::string::npos);
  EXPECT_EQ(Curl(base + "/api/channels/202/disconnect", post(auth)).status, 204);
}

TEST_F(TestBackendTest, NodeConnectDataOpensAndRegistersWireGuardPeer) {
  StartBackend();
  const std::string base = backend_->BaseURL(0);
  auto login = Curl(base + "/api/v2/users/app/login",
                    {"-d", R"({"account":"bob@velto.test","password":"bob-password-1",)"
                           R"("deviceToken":"d2"})"});
  ASSERT_EQ(login.status, 200);
  const std::string token = Decode<LoginReply>(login.body).data.access_token;
  // The -d body already makes curl send a POST, so no -X is needed.
  auto connect = [&](const std::string& path_and_query) {
    return Curl(base + path_and_query,
                {"-H", "Authorization: Bearer " + token, "-d", "{" + std::string(kPubKey) + "}"});
  };

  // An exact WireGuard node: its opened data points at the plain listener as the node's
  // management endpoint, where the token it carries registers a peer.
  CurlResult r = connect("/api/v4/channels/202/connect?disconnect-oldest-device=no");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = Decode<SealedReply>(r.body);
  EXPECT_EQ(reply.meta.protocol, "WGVPN");
  EXPECT_EQ(reply.meta.channel_id, 202);
  // The outer reply names the protocol in clear; the node's settings and the registration token
  // are reachable only after opening data.
  auto wg = Decode<WireGuardData>(Unseal(reply.data));
  EXPECT_TRUE(wg.wg_enabled);
  EXPECT_EQ(wg.wvpn.manage_ip, "127.0.0.1");
  EXPECT_EQ(wg.wvpn.manage_port, std::to_string(backend_->plain_ports()[0]));
  const std::string peer_url =
      Sprintf("http://%s:%s/add-client-peer", wg.wvpn.manage_ip, wg.wvpn.manage_port);
  CurlResult peer =
      Curl(peer_url, {"-d", Sprintf(R"({"client_pub_key":%q,"token":%q})",
                                    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", wg.wg_token)});
  EXPECT_EQ(peer.status, 200);
  EXPECT_NE(peer.body.find(R"("ip":"10.7.)"), std::string::npos) << peer.body;
  EXPECT_NE(peer.body.find(R"("ipv6":"fd00:7::)"), std::string::npos) << peer.body;
  // Same endpoint and same key as the accepted registration, so the token is the only difference
  // behind the 403.
  EXPECT_EQ(
      Curl(peer_url, {"-d", R"({"client_pub_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
                            R"("token":"forged"})"})
          .status,
      403);
  auto logged = Log("wg_add_peer");
  // The refused registration is logged as well as the accepted one.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].scheme, "http");
  EXPECT_EQ(logged[0].listener, "plain0");

  // The backend's own choice by tier: channel 0 with type 2 (VIP) gives its auto-select node.
  r = connect("/api/v4/channels/0/connect?disconnect-oldest-device=no&type=2");
  ASSERT_EQ(r.status, 200) << r.body;
  reply = Decode<SealedReply>(r.body);
  EXPECT_EQ(reply.meta.protocol, "SS");
  EXPECT_EQ(reply.meta.channel_id, 201);
  // The opened text has a space after the colon, and this search depends on that exact spacing.
  EXPECT_NE(Unseal(reply.data).find(R"("ss_enabled": true)"), std::string::npos);

  // A well-formed request for a channel that does not exist gives 404, while an existing channel
  // with a pubkey much shorter than kPubKey's gives 400.
  EXPECT_EQ(connect("/api/v4/channels/777/connect?disconnect-oldest-device=no").status, 404);
  EXPECT_EQ(Curl(base + "/api/v4/channels/202/connect?disconnect-oldest-device=no",
                 {"-H", "Authorization: Bearer " + token, "-d", R"({"pubkey":"c2hvcnQ="})"})
                .status,
            400);

  // The directory, from the backend and from the outside host, lists the HTTPS listeners by name.
  for (const std::string& url : {base + "/api/domains", backend_->DirectoryURL()}) {
    CurlResult d = Curl(url);
    ASSERT_EQ(d.status, 200);
    auto dir = Decode<Directory>(Unseal(Decode<SealedReply>(d.body).data));
    // Vector equality also fixes the order: listener 0 comes before listener 1.
    EXPECT_EQ(dir.api, (std::vector<std::string>{backend_->BaseURL(0), backend_->BaseURL(1)}));
  }
}

// The WireGuard node the options name is the one connect replies carry, and a peer registration
// puts the client's key with the addresses it answers on every wireguard-go interface of the node
// before it replies; an interface that is gone fails the registration.
TEST_F(TestBackendTest, WireGuardRegistrationAddsThePeerOnEveryNodeInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for wireguard-go's TUN devices";
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // At most five digits are kept so the names fit Linux's 15-character limit for interfaces: pid
  // 1234567 gives "wgba34567". The pid also matters because the control sockets under
  // /var/run/wireguard are found by name, outside the network namespace.
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::vector<std::string> ifs = {"wgba" + tag, "wgbb" + tag};
  std::vector<pid_t> go;
  for (const std::string& name : ifs) {
    // -f keeps wireguard-go in the foreground, so it does not detach from the process whose pid is
    // stored here.
    go.push_back(Spawn((*ns)->Wrap({"wireguard-go", "-f", name}), tmp_ / (name + ".log")));
    ASSERT_TRUE(WaitForUnixListener("/var/run/wireguard/" + name + ".sock"))
        << ReadFile(tmp_ / (name + ".log"));
  }
  // Safe to call twice for one index: the pid becomes -1 after the first stop and the guard then
  // returns. The guard is essential, because kill with 0 or a negative pid signals whole groups of
  // processes.
  auto stop = [&](size_t i) {
    if (go[i] <= 0) return;
    ::kill(go[i], SIGTERM);
    WaitExit(go[i]);
    go[i] = -1;
  };
  // Runs the cleanup from a destructor, so an ASSERT_ failure further down still stops the
  // daemons. It is declared after go and stop and is therefore destroyed before them, while the
  // references its lambda holds are still valid.
  struct StopAll {
    std::function<void()> f;
    ~StopAll() { f(); }
  } stop_all{[&] {
    for (size_t i = 0; i < go.size(); ++i) stop(i);
  }};
  const std::string node_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Differs from node_key, so the interface listing below can only match if the client's key was
  // registered and not the node's.
  const std::string client_key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  StartBackend({.wireguard_servers = {"10.60.1.1", "10.60.2.1"},
                .wireguard_port = 51999,
                .wireguard_public_key = node_key,
                .wireguard_interfaces = ifs});
  const std::string base = backend_->BaseURL(0);
  auto login = Curl(base + "/api/v2/users/app/login",
                    {"-d", R"({"account":"bob@velto.test","password":"bob-password-1",)"
                           R"("deviceToken":"d2"})"});
  ASSERT_EQ(login.status, 200);
  CurlResult r =
      Curl(base + "/api/v4/channels/202/connect?disconnect-oldest-device=no",
           {"-H", "Authorization: Bearer " + Decode<LoginReply>(login.body).data.access_token, "-d",
            "{" + std::string(kPubKey) + "}"});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string opened = Unseal(Decode<SealedReply>(r.body).data);
  // These values come straight from the options given to StartBackend, so finding them shows that
  // the options reach the sealed reply.
  for (const std::string& part :
       {std::string(R"("server": ["10.60.1.1", "10.60.2.1"])"),
        std::string(R"("server_port": 51999)"), R"("server_pubkey": ")" + node_key + "\""}) {
    EXPECT_NE(opened.find(part), std::string::npos) << part << " in " << opened;
  }
  auto wg = Decode<WireGuardData>(opened);
  const std::string peer_url =
      Sprintf("http://%s:%s/add-client-peer", wg.wvpn.manage_ip, wg.wvpn.manage_port);
  const std::vector<std::string> register_peer = {
      "-d", Sprintf(R"({"client_pub_key":%q,"token":%q})", client_key, wg.wg_token)};
  CurlResult peer = Curl(peer_url, register_peer);
  ASSERT_EQ(peer.status, 200) << peer.body;
  auto assigned = Decode<Assigned>(peer.body);
  for (const std::string& name : ifs) {
    EXPECT_EQ(CommandOutput("wg show " + name + " allowed-ips"),
              client_key + "\t" + assigned.ip + "/32 " + assigned.ipv6 + "/128\n")
        << name;
  }
  // Only the second interface is stopped; the first still works, so the error must name ifs[1].
  // Sending the same request again also shows that the token is accepted more than once, since the
  // answer is 500 and not 403.
  stop(1);
  peer = Curl(peer_url, register_peer);
  EXPECT_EQ(peer.status, 500);
  EXPECT_NE(peer.body.find("register peer on " + ifs[1]), std::string::npos) << peer.body;
}

TEST_F(TestBackendTest, GivenSealKeyIsUsed) {
  StartBackend({.seal_key_hex = "00112233445566778899aabbccddeeff"});
  // Unseal takes its key from this accessor, so this check is what ties the successful opening
  // below to the given key.
  EXPECT_EQ(backend_->seal_key_hex(), "00112233445566778899aabbccddeeff");
  CurlResult d = Curl(backend_->BaseURL(0) + "/api/domains");
  ASSERT_EQ(d.status, 200);
  EXPECT_NE(Unseal(Decode<SealedReply>(d.body).data).find("\"api\""), std::string::npos);
}

// ---- scripts ----

TEST_F(TestBackendTest, ScriptsShapeReplies) {
  StartBackend(
      {.https_listeners = 2,
       .script = R"({"routes": {"build_version": {"status": 503, "body_text": "down"}}})"});
  const std::string v0 = backend_->BaseURL(0) + "/api/build-version";
  const std::string v1 = backend_->BaseURL(1) + "/api/build-version";
  CurlResult r = Curl(v0);
  EXPECT_EQ(r.status, 503);  // the start-up script
  EXPECT_EQ(r.body, "down");

  // Replaces the start-up script as a whole. Within a route the first rule that fits the listener
  // and still has uses left wins; a listener can be given by name ("https0") or by index (1), and
  // "times" limits how often a rule applies. The order of the requests below therefore matters.
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {
      "build_version": [
        {"listener": "https0", "times": 1, "status": 502,
         "error": {"code": "", "message": "bad gateway"}},
        {"listener": 1, "times": 1, "error": {"code": "004", "message": "gone"}, "status": 404}],
      "domains": [{"listener": "https0", "action": "hang"},
                  {"listener": "https1", "action": "close"}],
      "login": [{"times": 1, "delay_ms": 30000}, {"error": {"code": "002", "message": "no"}}],
      "catalog_anonymous": {"body": {"data": {"$seal": {"api": ["https://x.velto.test"]}}},
                            "pad_to": 2097152, "headers": {"X-Test": "yes"}},
      "*": {"listener": "https1", "status": 500}}})"));

  r = Curl(v0);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Decode<ErrorEnvelope>(r.body).message, "bad gateway");
  // The other build_version rule and the "*" rule both name the second listener, so nothing
  // scripted is left for https0.
  EXPECT_EQ(Curl(v0).status, 200);  // used up: the default answers again
  // The first build_version rule is for https0 and is passed over; the second fits this listener
  // once.
  r = Curl(v1);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Decode<ErrorEnvelope>(r.body).code, "004");
  EXPECT_EQ(Curl(v1).status, 500);  // then the catch-all rule of that listener

  // The later --max-time replaces the 10 seconds that Curl sets, so the hanging reply costs one
  // second.
  EXPECT_EQ(Curl(backend_->BaseURL(0) + "/api/domains", {"--max-time", "1"}).exit, kCurlTimeout);
  EXPECT_EQ(Curl(backend_->BaseURL(1) + "/api/domains").exit, kCurlEmptyReply);

  // The delayed attempt outlasts the client; the next one meets the second rule at once.
  const std::string login = backend_->BaseURL(0) + "/api/v2/users/app/login";
  // The rule's single use is spent although the client gives up long before the 30-second delay
  // ends, so the next login does not wait.
  EXPECT_EQ(Curl(login, {"--max-time", "1", "-d", "{}"}).exit, kCurlTimeout);
  r = Curl(login, {"-d", "{}"});
  // The second login rule names an error but no status; 400 is what the backend supplies for it.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Decode<ErrorEnvelope>(r.body).code, "002");

  // The second -D sends the head to head2, so r.status is not filled in here and the header is
  // read from that file.
  r = Curl(backend_->BaseURL(0) + "/api/v3/channels/with-group-without-authorizing",
           {"-D", (tmp_ / "head2").string()});
  // pad_to sets the size of the complete body, 2 * 1024 * 1024 bytes, and the decode below shows
  // that the padding leaves it valid JSON.
  EXPECT_EQ(r.body.size(), 2097152u);
  EXPECT_NE(ReadFile(tmp_ / "head2").find("X-Test: yes"), std::string::npos);
  // The "$seal" object in the script was encrypted by the backend on the way out, so it opens like
  // a default sealed reply.
  EXPECT_EQ(Decode<Directory>(Unseal(Decode<SealedReply>(r.body).data)).api,
            std::vector<std::string>{"https://x.velto.test"});

  // A script with a typo is refused and the one in force stays.
  auto bad = backend_->SetScript(R"({"routes": {"buildversion": {"status": 500}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unknown route"), std::string::npos);
  // A misspelled field inside a known route is refused too, not ignored.
  EXPECT_FALSE(backend_->SetScript(R"({"routes": {"login": {"stauts": 500}}})"));
  // Still the catch-all answer, so the refused scripts did not reset the use counts either: a
  // fresh count would have given 404 again.
  EXPECT_EQ(Curl(v1).status, 500);
}

// ---- request log ----

TEST_F(TestBackendTest, RequestLogRecordsWhatWasSent) {
  StartBackend();
  // Covers what a log could easily lose: escapes in the path and query, a repeated header and a
  // raw body.
  CurlResult r = Curl(
      backend_->BaseURL(1) + "/api/v3/heartbeat/a%2Fb/7/ss?x=1&y=%20",
      {"-X", "POST", "-H", "api-version: v3.0", "-H", "Authorization: Bearer tok", "-H",
       "device-identifier: dev-9", "-H", "X-Dup: 1", "-H", "X-Dup: 2", "--data-binary", "payload"});
  EXPECT_EQ(r.status, 401);  // unknown token: the session rejection
  EXPECT_EQ(Curl(backend_->PlainURL(0) + "/no/such/route").status, 404);

  auto log = Log();
  // Both requests were turned away, one with 401 and one with 404, and both are still recorded.
  ASSERT_EQ(log.size(), 2u);
  const BackendRequest& hb = log[0];
  EXPECT_EQ(hb.route, "heartbeat");
  EXPECT_EQ(hb.listener, "https1");
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.path, "/api/v3/heartbeat/a%2Fb/7/ss");  // escapes kept as sent
  EXPECT_EQ(hb.query, "x=1&y=%20");
  // The lookups here use a different letter case from the one sent, because header names are
  // matched without regard to case.
  EXPECT_EQ(hb.Header("API-Version"), "v3.0");
  EXPECT_EQ(hb.Header("authorization"), "Bearer tok");
  EXPECT_EQ(hb.Header("Device-Identifier"), "dev-9");
  EXPECT_EQ(hb.HeaderCount("x-dup"), 2u);
  // A header that was not sent gives nullopt, which stays distinct from one sent with an empty
  // value.
  EXPECT_EQ(hb.Header("Accept-Language"), std::nullopt);
  EXPECT_EQ(hb.body, "payload");
  // Host names count from one and listeners from zero, so "https1" goes with "api2".
  EXPECT_EQ(hb.sni, "api2.velto.test");
  // A path that matches no route is logged with an empty route name.
  EXPECT_EQ(log[1].route, "");
  EXPECT_EQ(log[1].scheme, "http");
  // Only the order of seq is checked, not its values.
  EXPECT_GT(log[1].seq, hb.seq);

  EXPECT_EQ(Log("heartbeat").size(), 1u);
  ASSERT_TRUE(backend_->ClearRequests());
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace velto::testing
