// The route families that are live, against the real server over the real service and the test
// backend: status, diagnostics and logs, the account session, nodes, settings, split rule
// locations, the GUI installer download with and without a manager, and the repairs.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "control/server/internal.h"
#include "log/diaglog/diaglog.h"
#include "log/logx/logx.h"
#include "sensitive/sensitive.h"
#include "support/fake_update_download.h"
#include "support/loopback.h"
#include "support/route_daemon.h"
#include "support/scripted_http_server.h"
#include "support/wait.h"

namespace velto::control::server {
namespace {

using routetest::ErrorBody;
using routetest::ReplyBody;
using routetest::ReplyHas;
using routetest::ReplyStatus;
using routetest::RouteDaemon;

// Shared by several tests. The password is also one of the strings that
// SecretsStayOutOfEveryLogAndTrace searches for, so a change here must be made there too. That
// test also puts this text between single quotes in a shell command, so it must not contain one.
const std::string kAliceLogin =
    R"({"username":"alice@velto.test","password":"alice-password-1","remember_me":false})";

// With a download manager the route drives it: the status, a start under the service's own
// context (so the job outlives the request) answered 202, the start's refusals as 400, the
// cancel.
TEST(LiveRoutes, GUIInstallerDownloadThroughTheManager) {
  // The lambda below captures this pointer by value, so the test and the daemon's service hold the
  // same fake and the test can read what the route passed to it.
  auto manager = std::make_shared<testing::FakeUpdateDownload>();
  manager->status = {.State = "ready", .CurrentVersion = "1.0", .LocalPath = "/tmp/i.exe"};
  RouteDaemon d(routetest::RouteDaemonOptions{
      .service = [manager](ServiceOptions& o) { o.guiUpdateDownload = manager; }});
  ASSERT_FALSE(d.Start());
  // The leading space is needed: the URL is appended straight after the curl options in the
  // requests below.
  const std::string url = " http://x/v1/gui/update/download";

  std::string reply = d.Curl(url);
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_EQ(ReplyBody(reply),
            json::Marshal(state::GUIUpdateDownloadStatus{
                .State = "ready", .CurrentVersion = "1.0", .LocalPath = "/tmp/i.exe"}) +
                "\n");

  // The version is sent with spaces around it and comes back as "2.0", both in the reply and in
  // what the manager recorded, so the padding is stripped before the manager is called.
  reply = d.Curl("-X POST -d '{\"version\":\" 2.0 \",\"expected_version_num\":7}'" + url);
  EXPECT_EQ(ReplyStatus(reply), 202) << reply;
  EXPECT_EQ(ReplyBody(reply),
            "{\"state\":\"checking\",\"current_version\":\"2.0\",\"started_at\":\"0001-01-01T00:00:"
            "00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}\n");
  {
    // The recorded fields are written while the daemon serves a request, so they are read under
    // the fake's own mutex.
    std::lock_guard lk(manager->mu);
    EXPECT_EQ(manager->started_version, "2.0");
    EXPECT_EQ(manager->started_num, 7);
    ASSERT_TRUE(manager->started_ctx.has_value());
    // Not the request's context (which ends with its connection): the service's own.
    EXPECT_EQ(connInfoFromContext(*manager->started_ctx), nullptr);
    // The POST has already been answered and curl has exited, so a context tied to that request
    // would be done by now.
    EXPECT_FALSE(manager->started_ctx->Done());
  }

  // The start's own checks come first; the manager sees neither.
  reply = d.Curl("-X POST -d '{\"version\":\"2.0\",\"expected_version_num\":0}'" + url);
  EXPECT_EQ(ReplyStatus(reply), 400) << reply;
  // Still 1, from the accepted start of 2.0: the zero version number was refused before the
  // manager was called.
  EXPECT_EQ(manager->log.Count("Start"), 1);

  // One refusal wraps the known sentinel error and the other is a plain error. Both must come out
  // as 400 with the same "velto invalid input: " prefix, so the route does not depend on
  // recognising the error.
  struct Refusal {
    Error error;
    std::string text;
  } refusals[] = {
      {errors::Errorf("%w", ErrGUIUpdateDownloadInProgress),
       "velto invalid input: another gui update download is already in progress"},
      {Error::New("gui update output directory must be absolute"),
       "velto invalid input: gui update output directory must be absolute"},
  };
  for (const Refusal& r : refusals) {
    {
      // The inner scope drops the lock before the request goes out, so a manager call that takes
      // the same mutex cannot wait on this thread.
      std::lock_guard lk(manager->mu);
      manager->start_error = r.error;
    }
    reply = d.Curl("-X POST -d '{\"version\":\"3.0\",\"expected_version_num\":8}'" + url);
    EXPECT_EQ(ReplyStatus(reply), 400) << reply;
    EXPECT_EQ(ReplyBody(reply), ErrorBody(r.text));
  }

  // The reply still names 2.0: the two refused starts of 3.0 did not replace the job that was
  // accepted first.
  reply = d.Curl("-X DELETE" + url);
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_EQ(ReplyBody(reply),
            "{\"state\":\"canceling\",\"current_version\":\"2.0\",\"started_at\":\"0001-01-01T00:"
            "00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(manager->log.Count("Cancel"), 1);
}

// One daemon without a download manager serves the whole table, and the rows run in order. Status
// and cancel of the installer download still work and report idle; a valid start is what needs the
// manager.
TEST(LiveRoutes, StatusDiagnosticsLogsAndLocations) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  // The expected paths are built from the store's own directories, since they belong to this
  // test's daemon and cannot be written as literals.
  const config::Paths p = d.b.f.store.Paths();
  struct Case {
    std::string args;
    int status;
    std::string body;        // exact, or empty
    std::string contains{};  // a part of the body
  };
  // The zero times are printed as year 1, not left out of the JSON.
  const std::string idle =
      "{\"state\":\"idle\",\"started_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:"
      "00:00Z\"}\n";
  // Some rows depend on order: logs/stream must find the ready line before logs/clear empties the
  // log. Others pin which check comes first. PUT on doctor with control version 2 gives 405, while
  // GET with the same header gives 409, so the method is checked before the version. A start with
  // number 0 or a blank version gives 400, and a valid one 501, so input is checked before the
  // missing manager is reported.
  const Case cases[] = {
      {"http://x/v1/status", 200, "", "\"daemon_state\":\"running\""},
      {"-X POST http://x/v1/status", 405, ErrorBody("method not allowed")},
      {"http://x/v1/traffic", 200, ""},
      {"http://x/v1/doctor", 200, "", "\"overall\":"},
      {"-X POST -d 'whatever' http://x/v1/doctor", 200, "", "\"overall\":"},
      {"-X PUT -H 'X-Velto-Control-Version: 2' http://x/v1/doctor", 405,
       ErrorBody("method not allowed")},
      {"-X GET -H 'X-Velto-Control-Version: 2' http://x/v1/doctor", 409, ""},
      {"-X POST http://x/v1/trace", 400, ErrorBody("decode request: EOF")},
      {"-X POST -d '{\"target\":\"example.com\"}' http://x/v1/trace", 200, "",
       "\"target\":\"example.com\""},
      {"http://x/v1/logs/stream", 200, "", "velto control daemon ready"},
      {"-X POST http://x/v1/logs/clear", 200,
       "{\"cleared\":true,\"path\":" + json::Marshal(d.svc().logs().path()) + "}\n"},
      {"http://x/v1/config/path", 200, "", "\"ConfigDir\":" + json::Marshal(p.ConfigDir)},
      {"http://x/v1/split/rules/path", 200,
       json::Marshal(api::SplitRulesPathResult{
           .Dir = p.ConfigDir + "/split/rules",
           .Files = {{"block", p.ConfigDir + "/split/rules/block.txt"},
                     {"direct", p.ConfigDir + "/split/rules/direct.txt"},
                     {"tunnel", p.ConfigDir + "/split/rules/tunnel.txt"}}}) +
           "\n"},
      {"http://x/v1/gui/update/download", 200, idle},
      {"-X DELETE http://x/v1/gui/update/download", 200, idle},
      {"-X PUT http://x/v1/gui/update/download", 405, ErrorBody("method not allowed")},
      {"-X DELETE -H 'X-Velto-Control-Version: 2' http://x/v1/gui/update/download", 409, ""},
      {"-X POST -d '{\"version\":\"2.0\",\"expected_version_num\":0}' "
       "http://x/v1/gui/update/download",
       400, ErrorBody("velto invalid input: expected gui version number must be positive")},
      {"-X POST -d '{\"version\":\" \",\"expected_version_num\":3}' "
       "http://x/v1/gui/update/download",
       400, ErrorBody("velto invalid input: gui version is required")},
      {"-X POST -d '{\"version\":\"2.0\",\"expected_version_num\":3}' "
       "http://x/v1/gui/update/download",
       501,
       ErrorBody("velto control route not implemented: gui update download manager is "
                 "unavailable")},
      {"-X POST http://x/v1/control-plane/helper/repair", 501,
       ErrorBody("velto control route not implemented")},
      {"-X POST http://x/v1/vpn/repair", 200, "{\"result\":\"noop\"}\n"},
      {"-X GET http://x/v1/vpn/repair", 405, ErrorBody("method not allowed")},
  };
  for (const Case& c : cases) {
    std::string reply = d.Curl(c.args);
    EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << c.args << "\n" << reply;
    // An empty body means the text is not compared, which suits replies whose content varies from
    // run to run; the status is still checked.
    if (!c.body.empty()) {
      EXPECT_EQ(ReplyBody(reply), c.body) << "where: " << c.args;
    }
    if (!c.contains.empty()) {
      EXPECT_NE(ReplyBody(reply).find(c.contains), std::string::npos) << "where: " << c.args << "\n"
                                                                      << reply;
    }
    // Checked for each row, so the header must also be present on the 400, 405, 409 and 501
    // replies.
    EXPECT_TRUE(ReplyHas(reply, "X-Velto-Daemon-Version: 9.9.9")) << "where: " << c.args;
  }
}

// The steps form one session and must stay in order: signed out, failed logins, login, logout,
// then a state written by hand. The same routes are asked before and after to show that the
// session decides the answer.
TEST(LiveRoutes, AccountSession) {
  RouteDaemon d({.script = R"({"routes":{}})"});
  ASSERT_FALSE(d.Start());
  const std::string signed_out =
      ErrorBody("velto authentication error: not logged in. Please log in");
  std::string reply = d.Curl("http://x/v1/user");
  EXPECT_EQ(ReplyStatus(reply), 401) << reply;
  EXPECT_EQ(ReplyBody(reply), signed_out);
  reply = d.Curl("'http://x/v1/account/purchase-url?lang=de'");
  EXPECT_EQ(ReplyStatus(reply), 401) << reply;

  reply = d.Post("/v1/session/login",
                 R"({"username":"alice@velto.test","password":"not-her-password"})");
  EXPECT_EQ(ReplyStatus(reply), 401) << reply;
  // A cut-off JSON body is a malformed request and gives 400, unlike the wrong password above,
  // which is well formed and gives 401.
  reply = d.Post("/v1/session/login", "{");
  EXPECT_EQ(ReplyStatus(reply), 400) << reply;

  reply = d.Post("/v1/session/login", kAliceLogin);
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"auth_state\":\"logged_in\""), std::string::npos) << reply;
  reply = d.Curl("http://x/v1/user");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"user_number\":\"10001\""), std::string::npos) << reply;
  reply = d.Curl("'http://x/v1/account/purchase-url?lang=de&lang=fr'");
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_TRUE(ReplyBody(reply).starts_with(
      "{\"url\":\"https://shop.velto.test/purchase?account=10001\\u0026lang=de\\u0026"
      "webAccessToken="))
      << reply;

  reply = d.Post("/v1/session/logout", "");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"auth_state\":\"logged_out\""), std::string::npos) << reply;
  reply = d.Curl("http://x/v1/user");
  EXPECT_EQ(ReplyStatus(reply), 401) << reply;

  // Signed in without the account record, which the backend cannot give now: 404, not 401.
  ASSERT_TRUE(
      d.b.backend->SetScript(R"({"routes":{"user_info":[{"status":500,"body_text":"down"}]}})"));
  // Writing the state directly gives a combination that a normal login does not leave: tokens
  // present, no account record. The route then has to ask the backend, whose user_info is scripted
  // to fail with 500.
  d.b.f.WriteState([](state::PersistentState& st) {
    st.AuthState = "logged_in";
    st.AuthTokens = {.AccessToken = "at-x", .WebAccessToken = "wt-x"};
    st.CachedUserInfo.reset();
  });
  reply = d.Curl("http://x/v1/account/purchase-url");
  EXPECT_EQ(ReplyStatus(reply), 404) << reply;
  EXPECT_EQ(ReplyBody(reply), ErrorBody("no cached user info"));
}

TEST(LiveRoutes, NodesAndCatalog) {
  // The catalog is written before Start, so the daemon comes up with it already cached and the
  // first table needs no login.
  RouteDaemon d;
  // Two groups of one name, in two tabs, before the backend's catalog replaces them.
  d.b.f.WriteState([](state::PersistentState& st) {
    st.Catalog.Nodes = {state::Node{.ID = "1", .Name = "a"}, state::Node{.ID = "2", .Name = "b"}};
    st.Catalog.Tabs = {
        state::CatalogTab{
            .GroupType = "free",
            .Groups = {state::CatalogGroup{.ID = 5, .Name = "Japan", .NodeIDs = {"1"}},
                       state::CatalogGroup{.ID = 6, .Name = "Korea"}}},
        state::CatalogTab{.GroupType = "premium",
                          .Groups = {state::CatalogGroup{.ID = 8, .Name = "Japan"}}}};
  });
  ASSERT_FALSE(d.Start());
  struct Case {
    std::string path, body;
    int status;
    std::string reply;  // exact, or a part when it starts with "~"
  };
  // These rows are answered from the catalog written above. Japan exists as group 5 in the free
  // tab and group 8 in the premium tab, so the name alone is ambiguous; Korea exists once and
  // resolves to free. "[1]" is valid JSON of the wrong shape and fails in decoding, as the empty
  // body does.
  const Case before[] = {
      {"/v1/nodes/groups/show", R"({"group":"Japan"})", 400,
       ErrorBody("group \"Japan\" is ambiguous in cached catalog")},
      {"/v1/nodes/groups/show", R"({"group":"Mars"})", 400,
       ErrorBody("group \"Mars\" not found in cached catalog")},
      {"/v1/nodes/groups/show", R"({"group":"Korea"})", 200, "~\"tab\":\"free\""},
      {"/v1/nodes/groups/show", "[1]", 400, "~decode request: "},
      {"/v1/nodes/select", "", 400, ErrorBody("decode request: EOF")},
      {"/v1/nodes/select", R"({"node":"b"})", 200, "~\"selected_node\":"},
      {"/v1/nodes/select", R"({"node":"zz"})", 400,
       ErrorBody("node \"zz\" not found in cached catalog")},
  };
  // Shared by both tables. For a reply such as ~"tab":"free", substr(1) drops the tilde and the
  // rest is searched for in the body; without a tilde the whole body must match.
  auto run = [&](const Case& c) {
    std::string reply = d.Post(c.path, c.body);
    EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << c.path << " " << c.body << "\n"
                                            << reply;
    if (c.reply.starts_with("~")) {
      EXPECT_NE(ReplyBody(reply).find(c.reply.substr(1)), std::string::npos)
          << "where: " << c.path << " " << c.body << "\n"
          << reply;
    } else {
      EXPECT_EQ(ReplyBody(reply), c.reply) << "where: " << c.path << " " << c.body;
    }
  };
  for (const Case& c : before) run(c);

  ASSERT_EQ(ReplyStatus(d.Post("/v1/session/login", kAliceLogin)), 200);
  // The login's reply does not wait for the catalog, so the test waits for the log line. Without
  // it the requests below could still see the handwritten nodes, and the request count could be
  // short.
  ASSERT_TRUE(d.WaitForLog("INFO catalog refresh ok reason=login nodes=10"));
  std::string reply = d.Curl("http://x/v1/nodes");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"name\":\"Tokyo Free 1\""), std::string::npos) << reply;
  reply = d.Curl("http://x/v1/nodes/groups");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"tabs\":"), std::string::npos) << reply;
  reply = d.Post("/v1/nodes/refresh", "");
  EXPECT_EQ(ReplyStatus(reply), 200) << reply;
  // One request from the login's refresh and one from the explicit refresh: listing nodes and
  // groups is served from the cache.
  EXPECT_EQ(d.b.Requests("catalog").size(), 2u);

  // These need the backend's catalog in place. The first row selects by name and gets id 101 back;
  // the second passes that id, so a node can be given either way.
  const Case after[] = {
      {"/v1/nodes/select", R"({"node":"Tokyo Free 1"})", 200, "~\"selected_node\":{\"id\":\"101\""},
      {"/v1/nodes/favorite", R"({"node":"101","favorite":true})", 200, "~\"favorite_groups\":"},
  };
  for (const Case& c : after) run(c);
  // The backend's refusal keeps its own status: the 406 scripted here reaches the caller as 406,
  // not as a general 400 or 500.
  ASSERT_TRUE(d.b.backend->SetScript(
      R"({"routes":{"favorite_add":[{"status":406,"error":{"code":"006","message":"favorite limit reached"}}]}})"));
  reply = d.Post("/v1/nodes/favorite", R"({"node":"102","favorite":true})");
  EXPECT_EQ(ReplyStatus(reply), 406) << reply;
}

// The rows run in order against one daemon, and several GET rows read back what the POST before
// them stored. Moving or removing a row can change the expected result of later ones.
TEST(LiveRoutes, Settings) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  const std::string url = d.b.backend->BaseURL(1);
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // exact, or empty
  };
  // The address is sent with a trailing slash and stored without it. Case is treated differently
  // per setting: auto-connect refuses "ON", while tcp-fast-open accepts it and stores "on". The
  // language row with if_source is conditional: it applies only if the current source is explicit,
  // and a mismatch is skipped but still answers 200.
  const Case cases[] = {
      {"GET", "/v1/config/api-url", "", 200, "{\"api_url\":\"\"}\n"},
      {"POST", "/v1/config/api-url", "{\"api_url\":\"" + url + "/\"}", 200,
       "{\"api_url\":\"" + url + "\",\"validated\":true}\n"},
      {"GET", "/v1/config/api-url", "", 200, "{\"api_url\":\"" + url + "\"}\n"},
      {"POST", "/v1/config/api-url", "{\"api_url\":\"ftp://nowhere\"}", 400, ""},
      {"DELETE", "/v1/config/api-url", "", 200, "{\"api_url\":\"\"}\n"},
      {"PUT", "/v1/config/api-url", "", 405, ErrorBody("method PUT not allowed")},
      {"POST", "/v1/config/auto-connect", R"({"auto_connect":"ON"})", 400,
       ErrorBody("velto invalid input: auto-connect expects on or off")},
      {"POST", "/v1/config/auto-connect", R"({"auto_connect":"on"})", 200, ""},
      {"GET", "/v1/config/auto-connect", "", 200, ""},
      {"POST", "/v1/config/tcp-fast-open", R"({"mode":"ON"})", 200, "{\"mode\":\"on\"}\n"},
      {"GET", "/v1/config/tcp-fast-open", "", 200, "{\"mode\":\"on\"}\n"},
      {"POST", "/v1/config/tcp-fast-open", R"({"mode":"fast"})", 400,
       ErrorBody("velto invalid input: tcp-fast-open expects auto, on, or off")},
      {"POST", "/v1/config/language", R"({"source":"system","if_source":"explicit"})", 200, ""},
      {"POST", "/v1/config/language", R"({"language":"klingon"})", 400, ""},
      {"GET", "/v1/config/language", "", 200, ""},
  };
  for (const Case& c : cases) {
    std::string args = "-X " + c.method;
    if (!c.body.empty()) args += " --data-binary " + routetest::ShellQuote(c.body);
    std::string reply = d.Curl(args + " http://x" + c.path);
    const std::string where = c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << where << "\n" << reply;
    if (!c.reply.empty()) {
      EXPECT_EQ(ReplyBody(reply), c.reply) << "where: " << where;
    }
  }
  // The conditional language row found the source to be system, so it changed nothing. Since its
  // reply is 200 either way, the log line is what proves the skip.
  EXPECT_EQ(d.CountLog("INFO language update skipped if_source=explicit current_source=system"), 1);
  // Read from the service's state and not through a route, so it confirms that the accepted "on"
  // was really stored.
  EXPECT_EQ(d.svc().stateSnapshot()->AutoConnect.str(), "on");
}

// An address the caller typed that does not answer as a backend is the caller's input refused:
// 400, naming the address as typed. Only the log line redacts it.
TEST(LiveRoutes, ARefusedAPIURLComesBackAsTypedAndIsRedactedInTheLog) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  testing::ClosedTCP closed("127.0.0.1");
  ASSERT_NE(closed.port(), 0);
  // The untrusted-certificate case uses the backend's real HTTPS port under another host name, so
  // the connection gets as far as the certificate and fails there, not on an unreachable port.
  const std::string port = std::to_string(d.b.backend->https_ports()[0]);
  struct Case {
    std::string name, url, cause;
  } cases[] = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed.port()),
       "connection refused"},
      // The backend's certificate does not name this host: the address is not trusted.
      {"untrusted certificate", "https://unnamed.test:" + port, "certificate"},
      {"no backend there", d.b.backend->PlainURL(0) + "/nothing-here", "status 404"},
  };
  // Each case fails at a different stage: connecting, checking the certificate, and reading the
  // HTTP status. The reply has the same opening for all three, and the cause after it tells them
  // apart.
  for (const Case& c : cases) {
    std::string reply = d.Post("/v1/config/api-url", "{\"api_url\":\"" + c.url + "\"}");
    EXPECT_EQ(ReplyStatus(reply), 400) << c.name << "\n" << reply;
    const std::string body = ReplyBody(reply);
    EXPECT_TRUE(
        body.starts_with("{\"error\":\"velto invalid input: validate api-url " + c.url + ": "))
        << c.name << "\n"
        << body;
    EXPECT_NE(body.find(c.cause), std::string::npos) << c.name << "\n" << body;
  }
  std::vector<std::string> logged;
  for (const state::LogEntry& e : d.svc().logs().Logs()) {
    if (!e.Message.starts_with("api_url not saved: ")) continue;
    logged.push_back(e.Message);
    EXPECT_EQ(e.Level, "WARN");
    // Each logged line is checked against the addresses of all the cases, and the two bare host
    // names are searched for as well, so a line that drops the scheme or port but keeps the host
    // also fails.
    for (const Case& c : cases) {
      EXPECT_EQ(e.Message.find(c.url), std::string::npos) << e.Message;
    }
    EXPECT_EQ(e.Message.find("127.0.0.1"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find("unnamed.test"), std::string::npos) << e.Message;
  }
  // Must be an ASSERT: the loop below uses the same index for logged and cases. The pairing holds
  // because the requests were sent one at a time, in table order.
  ASSERT_EQ(logged.size(), std::size(cases));
  for (size_t i = 0; i < logged.size(); ++i) {
    EXPECT_TRUE(logged[i].starts_with("api_url not saved: velto invalid input: validate api-url " +
                                      sensitive::RedactURL(cases[i].url) + ": "))
        << logged[i];
  }
  // None of the refused addresses was saved, so the setting is still empty.
  EXPECT_EQ(d.svc().stateSnapshot()->CustomAPIBaseURL, "");
}

// Passwords and the purchase page's token never reach a log sink or a trace line.
TEST(LiveRoutes, SecretsStayOutOfEveryLogAndTrace) {
  RouteDaemon d;
  // Log and trace lines can come from the daemon's threads, so both sinks go through keep, which
  // appends under this mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // The sinks are installed before Start so that startup lines are captured too. The previous
  // output is kept to be put back at the end.
  logx::Output saved = logx::SetOutput(keep);
  std::function<void()> restore = diaglog::SetLogger(
      [&](std::string_view level, std::string_view category, std::string_view message) {
        keep(std::string(level) + " " + std::string(category) + " " + std::string(message));
      });
  // Turns on each level and category; a category that stayed off would write nothing, and its
  // lines would go unchecked.
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  ASSERT_FALSE(d.Start());
  // Gives the web access token a known value, so that the test has an exact string to search the
  // logs for.
  ASSERT_TRUE(d.b.backend->SetScript(
      R"({"routes":{"user_info":[{"body":{"code":"0","message":"ok","data":{"id":42,)"
      R"("userNumber":"10001","role":"VIP","accessToken":"at-x","webAccessToken":"wt-secret-9"}}}]}})"));
  // All the requests carry this one id, which lets the check at the end recognise their lines.
  const std::string id = "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b";
  std::string wrong =
      d.Curl("-X POST -H 'X-Velto-Request-ID: " + id +
             "' -d '{\"username\":\"alice@velto.test\",\"password\":\"pw-wrong-77\"}' "
             "http://x/v1/session/login");
  EXPECT_EQ(ReplyStatus(wrong), 401) << wrong;
  EXPECT_EQ(ReplyBody(wrong).find("pw-wrong-77"), std::string::npos) << wrong;
  std::string right = d.Curl("-X POST -H 'X-Velto-Request-ID: " + id + "' --data-binary '" +
                             kAliceLogin + "' http://x/v1/session/login");
  EXPECT_EQ(ReplyStatus(right), 200) << right;
  std::string url = d.Curl("-H 'X-Velto-Request-ID: " + id + "' http://x/v1/account/purchase-url");
  ASSERT_EQ(ReplyStatus(url), 200) << url;
  // Proves that the daemon really handled the token. Without this, its absence from the logs would
  // say nothing.
  ASSERT_NE(ReplyBody(url).find("wt-secret-9"), std::string::npos) << url;
  d.Curl("-H 'X-Velto-Request-ID: " + id + "' http://x/v1/status");  // a traced poll
  // The daemon is stopped first so that its last lines still reach the sinks. The hooks are then
  // removed in the reverse of the order in which they were set, because they refer to this
  // function's locals.
  EXPECT_FALSE(d.Stop());
  diaglog::SetEnabled(nullptr);
  restore();
  logx::SetOutput(saved);

  std::vector<std::string> all;
  {
    std::lock_guard lock(mu);
    all = lines;
  }
  // The service's in-memory log and its log file are searched along with the captured lines. The
  // file is added as one long string, which is enough for a substring search.
  for (const state::LogEntry& e : d.svc().logs().Logs()) all.push_back(e.Message);
  all.push_back(velto::testing::ReadFile(d.svc().logs().path()));
  bool traced = false;
  for (const std::string& line : all) {
    traced |= line.find("request_id=" + id) != std::string::npos;
    // "purchase?" catches the purchase URL itself, even if it were logged with its token removed.
    for (const char* secret : {"pw-wrong-77", "alice-password-1", "wt-secret-9", "purchase?"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Guards against an empty pass: if nothing had been logged for these requests, the searches for
  // secrets would succeed without testing anything.
  EXPECT_TRUE(traced) << "the requests were logged and traced";
}

// A login whose every base URL fails (the configured backend hangs, refuses or answers 5xx, the
// built-in hosts do not resolve) answers with the last attempt's error as it stands, with no
// summary of the walk added. The hanging backend's attempt ends on its own limit, well inside the
// login's.
TEST(LiveRoutes, AFailedLoginAnswersTheLastAttemptsError) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  constexpr int kFallbacks = 16;
  // The built-in addresses are replaced by names under .invalid, a domain reserved so that it does
  // not resolve. After the configured address, each further attempt therefore fails on name
  // lookup.
  d.b.env->builtin.primary.clear();
  d.b.env->builtin.fallback.clear();
  for (int i = 1; i <= kFallbacks; ++i) {
    d.b.env->builtin.fallback.push_back(Sprintf("https://fallback-%d.invalid", i));
  }
  velto::testing::ScriptedHTTPServer hanging, failing;
  const std::string login = "/api/v2/users/app/login";
  // With hold set the server accepts the request but keeps the answer back, so the client's time
  // limit has to end the attempt.
  hanging.Set(login, {.status = 200, .body = "{}", .hold = true});
  failing.Set(login, {.status = 503, .body = R"({"message":"maintenance"})"});
  testing::ClosedTCP closed("127.0.0.1");
  ASSERT_NE(closed.port(), 0);
  struct Case {
    std::string name, url;
    bool hangs;
  } cases[] = {
      {"hanging", hanging.URL(""), true},
      {"refused", "http://127.0.0.1:" + std::to_string(closed.port()), false},
      {"5xx", failing.URL(""), false},
  };
  for (const Case& c : cases) {
    // The address is written straight into the state, because the api-url route validates an
    // address first and refuses one that does not answer.
    d.b.f.WriteState([&](state::PersistentState& st) { st.CustomAPIBaseURL = c.url; });
    const MonoTime start = d.b.f.clock.Monotonic();
    std::string reply;
    // The login blocks until its attempts are over, while this thread has to move the test clock
    // forward, so the request runs on a thread of its own.
    std::thread call([&] {
      reply = d.Post("/v1/session/login", R"({"username":"a@velto.test","password":"pw"})");
    });
    if (c.hangs) {
      // The attempt is parked on the backend; its own limit ends it.
      ASSERT_TRUE(hanging.WaitForRequests(login, 1));
      // Waiting for the timer before advancing matters. If the clock moved first, a limit armed
      // afterwards would count from the later time and be due at start plus 20 seconds, and the
      // login would stay parked.
      ASSERT_TRUE(d.b.f.clock.WaitForTimersAt(start + std::chrono::seconds(10), 1));
      d.b.f.clock.Advance(std::chrono::seconds(10));
    }
    // The join also makes it valid to read reply, which the other thread writes without a lock.
    call.join();
    const Duration took = d.b.f.clock.Monotonic() - start;
    // Measured on the test clock, not in real time: the hanging case uses the 10 seconds advanced
    // above, leaving room within the 30.
    EXPECT_LE(took, std::chrono::seconds(30)) << c.name << ": the login's own budget";
    EXPECT_EQ(ReplyStatus(reply), 500) << c.name << "\n" << reply;
    api::apiError body;
    ASSERT_TRUE(json::Unmarshal(ReplyBody(reply), body)) << c.name << "\n" << reply;
    // Up to 17 addresses are tried, the configured one and 16 fallbacks, so an answer that strung
    // their errors together would grow with the list. The cap keeps it to one attempt's size.
    EXPECT_LT(body.Error.size(), 1024u) << c.name;
    // The walk ends on a built-in host (shuffled), which does not resolve.
    EXPECT_NE(body.Error.find("login request to https://host#"), std::string::npos)
        << c.name << "\n"
        << body.Error;
    EXPECT_NE(body.Error.find("no such host"), std::string::npos) << c.name << "\n" << body.Error;
    // The fallback hosts are named fallback-1 to fallback-16, so the word would appear if the real
    // host name were shown in place of the host# form.
    EXPECT_EQ(body.Error.find("fallback"), std::string::npos) << c.name << "\n" << body.Error;
  }
  // Lets go of the login request that is still held, before the servers are destroyed at the end
  // of the test.
  hanging.Release();
}

}  // namespace
}  // namespace velto::control::server
