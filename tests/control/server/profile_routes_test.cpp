// Profile routes against the real server: the strict decoder of the editor's routes, the owner
// test on every change, the administrator-only settings and the caller-rights read of a path a
// caller names, with uid 65534 as the second identity on the service's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/loopback.h"
#include "support/route_daemon.h"

namespace velto::control::server {
namespace {

using routetest::ErrorBody;
using routetest::ReplyBody;
using routetest::ReplyHas;
using routetest::ReplyStatus;
using routetest::RouteDaemon;
using routetest::ShellQuote;
using routetest::WithNobodyAnOperator;

// Sends profile, settings and connect requests to a real server and checks both the reply and what
// the service has stored. The first test covers body limits, decoding and one profile's life from
// import to delete. The others need root, because they call the service socket as root and as uid
// 65534 to show who may change a profile or a setting and whose rights open a file named by path.
// The helpers here build a valid profile text, wrap it in an import body, read the new profile's
// ID from a reply and lay out files with chosen owners.
std::string SocksProfileText(std::string_view server = "n.example.net") {
  return R"({"server":")" + std::string(server) + R"(","server_port":443,"public_key":")" +
         std::string(64, 'a') + R"(","auth_uid":7,"auth_key":")" + std::string(48, 'b') + "\"}";
}

// The profile is itself JSON but travels as a string field, so json::Marshal has to escape its
// quotes; pasting it in raw would make it a nested object.
std::string ImportContentBody(const std::string& name) {
  return "{\"name\":" + json::Marshal(name) + ",\"content\":" + json::Marshal(SocksProfileText()) +
         "}";
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. On
// a reply that does not decode, the test is marked failed but goes on with whatever ID is in p, so
// callers check for status 200 first.
std::string ProfileIDOf(const std::string& reply) {
  state::Profile p;
  EXPECT_TRUE(json::Unmarshal(ReplyBody(reply), p)) << reply;
  return p.ID;
}

// Giving a file to another uid needs root, so this is called only in tests that skip without it. A
// failed ASSERT returns from this helper alone; the caller keeps running with the failure
// recorded.
void WriteFileAs(const std::filesystem::path& path, const std::string& data, uid_t uid,
                 mode_t mode) {
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // owner and mode change.
  std::ofstream(path, std::ios::binary) << data;
  // The uid is used as the group ID too, so that the file does not keep root's group.
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A folder uid 65534 may enter, holding a root-only file and one of its own with `text`.
struct CallerFiles {
  // The order is part of the interface: the tests unpack it as [dir, secret, own], and swapping
  // members would swap the files without a compile error.
  std::filesystem::path dir, secret, own;
};
// Both files hold the same text, so when one is read and the other refused, the difference can
// only come from owner and mode.
CallerFiles WriteCallerFiles(RouteDaemon& d, const std::string& text) {
  CallerFiles f;
  f.dir = d.b.f.dir.path() / "files";
  std::filesystem::create_directories(f.dir);
  // Set explicitly because the umask may have narrowed the new folder. If uid 65534 could not
  // enter it, its own file would be refused as well, and the refusal of the root-only file would
  // prove nothing.
  std::filesystem::permissions(f.dir, std::filesystem::perms(0755));
  f.secret = f.dir / "root-only.json";
  f.own = f.dir / "nobody.json";
  WriteFileAs(f.secret, text, 0, 0600);
  WriteFileAs(f.own, text, 65534, 0600);
  return f;
}

TEST(ProfileRoutes, StrictDecoderLimitsAndTexts) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  // One fixed text for anything the strict decoder rejects, so the reply does not say which rule
  // failed.
  const std::string invalid = ErrorBody("invalid profile request");
  struct Case {
    std::string path, body;
    int status;
    std::string reply;  // exact, or empty
  };
  const Case cases[] = {
      {"/v1/profiles/read-content", "{\"profile\":\"" + std::string(4990, 'x') + "\"}", 413,
       ErrorBody("profile request is too large")},
      {"/v1/profiles/read-content", R"({"profile":"\udc00"})", 400, invalid},
      {"/v1/profiles/read-content", R"({"profile":"\ud83d"})", 400, invalid},
      {"/v1/profiles/read-content", R"({"profile":"\u12"})", 400, invalid},
      {"/v1/profiles/read-content", R"({"profile":"\ud83d\ude00"})", 404,
       ErrorBody("velto resource not found: profile not found")},
      {"/v1/profiles/read-content", "", 400, invalid},
      {"/v1/profiles/read-content", R"({"profile":"zz-x"} zz)", 400, invalid},
      {"/v1/profiles/read-content", "{\"profile\":\"zz-x\"}\n", 404,
       ErrorBody("velto resource not found: profile not found")},
      {"/v1/profiles/read-content", "{\"profile\":\"\xff\"}", 400, invalid},
      {"/v1/profiles/read-content", R"({"profile":1})", 400, invalid},
      {"/v1/profiles/update-metadata", "{\"name\":\"" + std::string(32768, 'n') + "\"}", 413,
       ErrorBody("profile request is too large")},
      {"/v1/profiles/delete-by-id", R"({"profile":"x"})", 400,
       ErrorBody("velto invalid input: profile is required")},
      {"/v1/profiles/delete", R"({"profile_id":"x"})", 400,
       ErrorBody("velto invalid input: profile is required")},
      {"/v1/profiles/delete", R"({"profile":"nope"})", 404,
       ErrorBody("velto resource not found: profile not found")},
      {"/v1/profiles/show", "{", 400, ErrorBody("decode request: unexpected EOF")},
  };
  for (const Case& c : cases) {
    std::string reply = d.Post(c.path, c.body);
    const std::string where = c.path + " " + c.body.substr(0, 40);
    EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << where << "\n" << reply.substr(0, 400);
    if (!c.reply.empty()) {
      EXPECT_EQ(ReplyBody(reply), c.reply) << "where: " << where;
    }
    // Checked on every read-content row, refusals included: the header must not depend on the
    // request succeeding.
    if (c.path == "/v1/profiles/read-content") {
      EXPECT_TRUE(ReplyHas(reply, "Cache-Control: no-store")) << "where: " << where;
    }
  }

  // The body limit of the content routes, exactly and one byte over.
  const size_t limit = 6324224;
  std::string head = "{\"name\":\"big\",\"content\":\"";
  // The 2 stands for the closing quote and brace. The head is 25 bytes, so 6324224 - 25 - 2 gives
  // 6324197 letters and a body exactly at the limit.
  std::string exact = head + std::string(limit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  const std::filesystem::path file = d.b.f.dir.path() / "body.json";
  // The body goes through a file because it is too long for a command line; curl's @ form sends it
  // byte for byte.
  std::ofstream(file, std::ios::binary) << exact;
  std::string reply =
      d.Curl("-X POST --data-binary @" + file.string() + " http://x/v1/profiles/import-content");
  // The status alone would not tell a decoder refusal from a store refusal, as both are 400; the
  // next check separates them by text.
  EXPECT_EQ(ReplyStatus(reply), 400) << reply;
  EXPECT_NE(ReplyBody(reply), invalid) << "read in full and decoded; the store refuses the text";
  // Over the server's own limit, the profile routes still answer with their own text and
  // headers: the body is not read on, and the connection closes.
  std::ofstream(file, std::ios::binary) << exact << " ";
  // One added space makes 6324225 bytes. It is harmless to JSON, so only the size can cause the
  // 413.
  reply =
      d.Curl("-X POST --data-binary @" + file.string() + " http://x/v1/profiles/update-content");
  EXPECT_EQ(ReplyStatus(reply), 413) << reply;
  EXPECT_EQ(ReplyBody(reply), ErrorBody("profile request is too large"));
  // This is far beyond the limit of the content routes as well, and is sent to read-content, which
  // has a much smaller one. It is all spaces, so an answer from the decoder would show up as a
  // 400.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(7000000, ' ');
  reply = d.Curl("-X POST --data-binary @" + file.string() + " http://x/v1/profiles/read-content");
  EXPECT_EQ(ReplyStatus(reply), 413) << reply.substr(0, 400);
  EXPECT_EQ(ReplyBody(reply), ErrorBody("profile request is too large"));
  EXPECT_TRUE(ReplyHas(reply, "Cache-Control: no-store")) << reply.substr(0, 400);
  EXPECT_TRUE(ReplyHas(reply, "Connection: close")) << reply.substr(0, 400);

  // Import, show by name, metadata, read, update and delete through the routes.
  reply = d.Post("/v1/profiles/import-content", ImportContentBody("work"));
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  // The ID stays the same through the renames below, so it is what later requests use, while the
  // name changes from "work" to "work2".
  const std::string id = ProfileIDOf(reply);
  reply = d.Post("/v1/profiles/show", R"({"profile":"work"})");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_EQ(ProfileIDOf(reply), id);
  reply = d.Post("/v1/profiles/read-content", "{\"profile\":\"" + id + "\"}");
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_TRUE(ReplyHas(reply, "Cache-Control: no-store"));
  // Only the Revision is needed from this reply: the update sends it back to show which text it
  // was based on.
  state::EditableProfile editable;
  ASSERT_TRUE(json::Unmarshal(ReplyBody(reply), editable));
  reply = d.Post("/v1/profiles/update-content",
                 "{\"name\":\"work2\",\"profile\":\"" + id +
                     "\",\"content\":" + json::Marshal(SocksProfileText("m.example.net")) +
                     ",\"revision\":\"" + editable.Revision + "\"}");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  // The stale metadata_version must block the rename. The select of "work2" that follows relies on
  // this, since the name would otherwise be "work3".
  reply = d.Post("/v1/profiles/update-metadata",
                 "{\"name\":\"work3\",\"profile\":\"" + id + "\",\"metadata_version\":\"stale\"}");
  EXPECT_EQ(ReplyStatus(reply), 400) << reply;
  reply = d.Post("/v1/profiles/select", R"({"profile":"work2"})");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  // Selecting was done by name, but the list has to report the selection by ID.
  reply = d.Curl("http://x/v1/profiles");
  EXPECT_NE(ReplyBody(reply).find("\"selected\":{\"id\":\"" + id + "\""), std::string::npos)
      << reply;
  reply = d.Post("/v1/profiles/delete-by-id", "{\"profile_id\":\"" + id + "\"}");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  // Looks into the service itself, so a delete that answers 200 but keeps the profile is caught.
  EXPECT_TRUE(d.svc().profiles().List().Profiles.empty());
}

TEST(ProfileRoutes, OwnersAndAdministratorsOnTheServiceSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  // The body runs inside a lambda, so a failed ASSERT leaves only the lambda; nothing that depends
  // on its success should follow this call.
  WithNobodyAnOperator([&] {
    RouteDaemon d({.service_socket = true});
    ASSERT_FALSE(d.Start());
    // Quoting the body matters here because JSON is full of double quotes, which the shell would
    // otherwise strip.
    auto as_nobody = [&](const std::string& path, const std::string& body) {
      return d.CurlAsNobody("-X POST --data-binary " + ShellQuote(body) + " http://x" + path);
    };
    std::string reply = d.Post("/v1/profiles/import-content", ImportContentBody("roots"));
    ASSERT_EQ(ReplyStatus(reply), 200) << reply;
    const std::string roots = ProfileIDOf(reply);
    reply = as_nobody("/v1/profiles/import-content", ImportContentBody("mine"));
    ASSERT_EQ(ReplyStatus(reply), 200) << reply;
    const std::string mine = ProfileIDOf(reply);
    // Stored through the service directly, without a calling user, to get a profile that belongs
    // to neither identity. It must be closed to uid 65534 and still open to root.
    Result<state::Profile> orphan =
        d.svc().profiles().ImportContent("", "orphan", "", {}, SocksProfileText());
    ASSERT_TRUE(orphan) << orphan.error().Message();

    const std::string refused_change = ErrorBody(
        "velto authentication error: only the profile owner or an administrator may change the "
        "profile");
    struct Case {
      std::string path, id;
      int status;
    };
    // The order counts: deleting "mine" comes last because the rows before it need the profile.
    // The refused delete of "roots" must leave it in place, as it is used again after the loop.
    // The refusals are 403, not the 401 that a missing sign-in gets, though both texts start with
    // "velto authentication error".
    const Case cases[] = {
        {"/v1/profiles/update-metadata", mine, 200},
        {"/v1/profiles/update-metadata", roots, 403},
        {"/v1/profiles/update-metadata", orphan->ID, 403},
        {"/v1/profiles/read-content", mine, 200},
        {"/v1/profiles/read-content", roots, 403},
        {"/v1/profiles/delete-by-id", roots, 403},
        {"/v1/profiles/delete-by-id", orphan->ID, 403},
        {"/v1/profiles/delete-by-id", mine, 200},
    };
    for (const Case& c : cases) {
      // Each route reads its own field names: delete-by-id takes profile_id and the other two take
      // profile. A wrong key would give a 400 and hide the owner check.
      const std::string body = c.path == "/v1/profiles/update-metadata"
                                   ? "{\"name\":\"renamed\",\"profile\":\"" + c.id + "\"}"
                               : c.path == "/v1/profiles/delete-by-id"
                                   ? "{\"profile_id\":\"" + c.id + "\"}"
                                   : "{\"profile\":\"" + c.id + "\"}";
      reply = as_nobody(c.path, body);
      EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << c.path << " " << c.id << "\n"
                                              << reply;
    }
    // Repeats one refused change to compare the full text, which the table does not do.
    reply = as_nobody("/v1/profiles/update-metadata",
                      "{\"name\":\"renamed\",\"profile\":\"" + roots + "\"}");
    EXPECT_EQ(ReplyBody(reply), refused_change);
    // Root may change anyone's.
    reply = d.Post("/v1/profiles/delete-by-id", "{\"profile_id\":\"" + orphan->ID + "\"}");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;

    // Machine-wide backend settings: administrators only; reading stays open.
    const std::string admin_only = ErrorBody(
        "velto authentication error: administrator rights are required for this operation");
    // Points at the test's own backend, so the later change by root stores an address that exists.
    const std::string url = d.b.backend->BaseURL(1);
    const std::string set_url = "{\"api_url\":\"" + url + "\"}";
    reply = as_nobody("/v1/config/api-url", set_url);
    EXPECT_EQ(ReplyStatus(reply), 403) << reply;
    EXPECT_EQ(ReplyBody(reply), admin_only);
    reply = d.CurlAsNobody("-X DELETE http://x/v1/config/api-url");
    EXPECT_EQ(ReplyStatus(reply), 403) << reply;
    reply = d.CurlAsNobody("http://x/v1/config/api-url");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    // The same body that was refused above is accepted from root, so the 403 was about the caller
    // and not about the value.
    reply = d.Post("/v1/config/api-url", set_url);
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    // The body names no path, yet the answer is the rights refusal, so the administrator check
    // comes before the request is looked at.
    reply = as_nobody("/v1/config/import/qt", "{}");
    EXPECT_EQ(ReplyStatus(reply), 403) << reply;
    EXPECT_EQ(ReplyBody(reply), admin_only);
    const std::filesystem::path ini = d.b.f.dir.path() / "VeltoRelease.ini";
    WriteFileAs(ini, "[GeneralSetting]\nlanguage=de\nUserName=carol\n", 0, 0600);
    reply = d.Post("/v1/config/import/qt", "{\"path\":\"" + ini.string() + "\"}");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    // Compared as a whole: the file has no domains, nodes or password, so both counts are 0 and
    // the flag is false.
    EXPECT_EQ(ReplyBody(reply), "{\"path\":" + json::Marshal(ini.string()) +
                                    ",\"imported_domains\":0,\"imported_nodes\":0,"
                                    "\"imported_remembered_password\":false}\n");
    // Shows that the import reached the service's state: UserName=carol in the file becomes the
    // last username.
    EXPECT_EQ(d.svc().stateSnapshot()->LastUsername, "carol");
  });
}

TEST(ProfileRoutes, AFileIsReadWithItsCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  WithNobodyAnOperator([&] {
    RouteDaemon d({.service_socket = true});
    ASSERT_FALSE(d.Start());
    const auto [dir, secret, own] = WriteCallerFiles(d, SocksProfileText());
    // The link leads to a file that uid 65534 may read. A refusal therefore cannot come from
    // permissions; it has to come from the rule against links.
    const std::filesystem::path link = dir / "link.json";
    std::filesystem::create_symlink(own, link);
    auto import = [&](const std::filesystem::path& p) {
      return d.CurlAsNobody("-X POST -d " + ShellQuote("{\"path\":\"" + p.string() + "\"}") +
                            " http://x/v1/profiles/import");
    };

    std::string reply = import(secret);
    EXPECT_EQ(ReplyStatus(reply), 500) << reply;
    // The path appears twice in the text, first JSON-quoted by the route's wrapper and then bare
    // in the system error.
    EXPECT_EQ(ReplyBody(reply), ErrorBody("read profile " + json::Marshal(secret.string()) +
                                          ": open " + secret.string() + ": permission denied"));
    EXPECT_TRUE(d.svc().profiles().List().Profiles.empty()) << "nothing stored";

    reply = import(link);
    EXPECT_EQ(ReplyStatus(reply), 400) << reply;
    EXPECT_EQ(ReplyBody(reply),
              ErrorBody("velto invalid input: profile path must name a regular file"));
    // A missing file is 500 like the unreadable one, while the link is 400: failures of the open
    // itself are kept apart from a path that breaks the route's rule.
    reply = import(dir / "missing.json");
    EXPECT_EQ(ReplyStatus(reply), 500) << reply;
    EXPECT_TRUE(d.svc().profiles().List().Profiles.empty()) << "nothing stored";

    // The control case: same caller, route and text as the refused file, so the earlier 500 was
    // due to the rights alone.
    reply = import(own);
    ASSERT_EQ(ReplyStatus(reply), 200) << reply;
    const std::string id = ProfileIDOf(reply);
    EXPECT_EQ(d.svc().profiles().List().Profiles.size(), 1u);
    // Its owner is the caller: it may read its text, and another user (here: none) may not.
    reply = d.CurlAsNobody("-X POST -d " + ShellQuote("{\"profile\":\"" + id + "\"}") +
                           " http://x/v1/profiles/read-content");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;

    // Root reads as root: the root-only file imports.
    reply = d.Post("/v1/profiles/import", "{\"path\":\"" + secret.string() + "\"}");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  });
}

// A configuration path on the service's socket is read with the caller's rights, and the uid
// that read it is recorded beside the target; a forced upgrade refuses a smart connect with 426.
TEST(ConnectRoutes, AConfigurationPathIsReadWithItsCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  WithNobodyAnOperator([&] {
    RouteDaemon d({.service_socket = true});
    // The proxy's port is held until the connect that binds it: a port freed earlier could be
    // taken by another test, and the proxy's listen retry would then wait on the fixture's clock.
    velto::testing::HeldPort held;
    // Port 0 would mean that no port could be held, and the listener addresses below would then be
    // useless.
    ASSERT_NE(held.port(), 0);
    const std::string listen = "127.0.0.1:" + std::to_string(held.port());
    // Written before Start, so the daemon comes up with this state already in its store.
    d.b.f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = "proxy";
      // Both listeners share one address on purpose: socks5 and http are both required, and the
      // test holds a single port.
      st.ProxyListeners = {{"local-socks", "socks5", listen}, {"local-http", "http", listen}};
    });
    ASSERT_FALSE(d.Start());
    // The profile's server is loopback, so the connect does not depend on resolving an outside
    // host.
    const auto [dir, secret, own] = WriteCallerFiles(d, SocksProfileText("127.0.0.1"));
    auto connect = [&](const std::filesystem::path& p) {
      return d.CurlAsNobody("-X POST -d " + ShellQuote("{\"config_path\":\"" + p.string() + "\"}") +
                            " http://x/v1/connect");
    };

    std::string reply = connect(secret);
    EXPECT_EQ(ReplyStatus(reply), 500) << reply;
    EXPECT_EQ(ReplyBody(reply), ErrorBody("read connect config " + json::Marshal(secret.string()) +
                                          ": open " + secret.string() + ": permission denied"));
    // The refused read must leave no half-started connection behind.
    EXPECT_EQ(d.svc().runtimes().runtime(), nullptr);

    // Kept until after the refused connect and let go right before the one that binds the port,
    // which leaves the shortest gap for another process to take it.
    held.ReleaseUDP();
    reply = connect(own);
    ASSERT_EQ(ReplyStatus(reply), 200) << reply;
    // Reads the state back from the store and not from the running service, so it shows that the
    // target was saved.
    Result<state::PersistentState> saved = d.b.f.store.Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->LastConnect.Kind, "config");
    EXPECT_EQ(saved->LastConnect.Value, own.string());
    // The uid is stored as text. It must be the caller's 65534; the daemon's own would be 0 here,
    // as the test runs as root.
    EXPECT_EQ(saved->LastConnect.UID, "65534");
    ASSERT_NE(d.svc().runtimes().runtime(), nullptr);
    EXPECT_EQ(d.svc().runtimes().runtime()->listeners.front().Address, listen);

    // Changes the store while the daemon is running and still connected, so the next connect has
    // to notice the new state. The version 10.0.0 with IsForceUpgrade set is what turns it into a
    // 426.
    d.b.f.WriteState([](state::PersistentState& st) {
      st.Update = {.CurrentVersion = "9.9.9",
                   .LatestVersionCode = "10.0.0",
                   .LatestVersionNum = 100,
                   .IsForceUpgrade = true};
    });
    // Sent by root, so the refusal has nothing to do with the caller's rights.
    reply = d.Post("/v1/connect", R"({"selector":"jp"})");
    EXPECT_EQ(ReplyStatus(reply), 426) << reply;
    // The caller, a member of the operator group, sees the connection and ends it.
    reply = d.CurlAsNobody("http://x/v1/status");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    reply = d.CurlAsNobody("-X POST --data-binary '' http://x/v1/disconnect");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    // The runtime was non-null after the connect, so null here proves that the operator's
    // disconnect really ended it.
    EXPECT_EQ(d.svc().runtimes().runtime(), nullptr);
  });
}

}  // namespace
}  // namespace velto::control::server
