// The route functions against the fake control daemon: the version handshake and probe, the
// status outcome, the connect, catalog and account requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/connect_requests.h"
#include "gui/control/transport.h"
#include "gui/control/version_status.h"
#include "state/catalog_record.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using testing::FakeControlDaemon;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// The length is computed from the body, so a reply built here is always complete. The extra
// headers go in directly before Content-Length, and each must therefore bring its own line ending.
// Rows that need a wrong length or a cut reply write the raw text themselves.
std::string rawReply(int code, std::string_view reason, std::string_view headers,
                     std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The reading deadline of the cases that stall after the head: long enough for the head to
// arrive first on a busy machine.
constexpr int kStallDeadlineMs = 1500;

class GuiRequests : public ::testing::Test {
 protected:
  // The order of these members matters. The socket path needs the directory, and the address needs
  // the daemon. Destruction runs in reverse, so the daemon is gone before its directory is.
  testing::TempDir dir_;
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  QString address_ = QString::fromStdString(daemon_.path());
};

// Each row scripts one reply and asks for it twice: fetchVersion must turn it into a record and an
// error text, probeVersion into a single verdict.
TEST_F(GuiRequests, VersionHandshakeAndProbe) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool valid;
    bool compatible;
    QString version;
    QString api;
    QStringList capabilities;
    QString error;
    VersionProbeResult probe;
  };
  const std::string mismatch = R"({"error":"control version mismatch: client=1 server=2"})";
  // A 409 is judged without its body: the versions come from the two headers, trimmed, so "  2 "
  // becomes "2", and a body that never completes still means incompatible. Such a record is valid
  // but not compatible. In the rows where nothing was learned about the version it is the other
  // way round, valid false and compatible true, so a 403, a 500 or a timeout is never taken for a
  // mismatch.
  const Case cases[] = {
      {"409 with the two headers",
       FakeControlDaemon::Raw(
           rawReply(409, "Conflict",
                    "X-Velto-Control-Version:  2 \r\nX-Velto-Daemon-Version: 9.1 \r\n", mismatch)),
       true,
       false,
       "9.1",
       "2",
       {},
       "control version mismatch: client=1 server=2",
       VersionProbeResult::kIncompatible},
      {"409 without them, its body never complete",
       FakeControlDaemon::Raw("HTTP/1.1 409 Conflict\r\nContent-Length: 99\r\n\r\n{"),
       true,
       false,
       "",
       "",
       {},
       "*",
       VersionProbeResult::kIncompatible},
      {"api_version 2",
       FakeControlDaemon::Raw(rawReply(200, "OK", "", R"({"api_version":"2"})")),
       true,
       false,
       "",
       "2",
       {},
       "",
       VersionProbeResult::kIncompatible},
      {"api_version missing",
       FakeControlDaemon::Raw(rawReply(200, "OK", "", R"({"version":"3"})")),
       true,
       false,
       "3",
       "",
       {},
       "",
       VersionProbeResult::kIncompatible},
      {"capabilities holding a number",
       FakeControlDaemon::Raw(
           rawReply(200, "OK", "", R"({"api_version":"1","capabilities":["a",2,"b"]})")),
       true,
       true,
       "",
       "1",
       {"a", "b"},
       "",
       VersionProbeResult::kAnswered},
      {"a body that is not JSON",
       FakeControlDaemon::Raw(rawReply(200, "OK", "", "version 1")),
       false,
       true,
       "",
       "",
       {},
       "invalid version JSON",
       VersionProbeResult::kAnswered},
      {"HTTP 403",
       FakeControlDaemon::ErrorReply(403, "forbidden"),
       false,
       true,
       "",
       "",
       {},
       "forbidden",
       VersionProbeResult::kAccessDenied},
      {"HTTP 500",
       FakeControlDaemon::ErrorReply(500, "boom"),
       false,
       true,
       "",
       "",
       {},
       "boom",
       VersionProbeResult::kAnswered},
      {"a head, then the deadline",
       FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 0, 0ms, true),
       false,
       true,
       "",
       "",
       {},
       "control request timed out",
       VersionProbeResult::kAnswered},
  };
  for (const Case& c : cases) {
    daemon_.On("GET", "/v1/version", c.reply);
    // A deadline only where the case is about one: the head must arrive before it even on a
    // busy machine, and no other reply may be cut by it.
    const int timeoutMs = c.reply.stall_after ? kStallDeadlineMs : 10000;
    QString error;
    const VersionInfo v = fetchVersion(address_, timeoutMs, &error);
    EXPECT_EQ(v.valid, c.valid) << c.name;
    EXPECT_EQ(v.compatible, c.compatible) << c.name;
    EXPECT_EQ(v.version, c.version) << c.name;
    EXPECT_EQ(v.api_version, c.api) << c.name;
    EXPECT_EQ(v.capabilities, c.capabilities) << c.name;
    // The star stands for a text that must not be empty but whose wording is left open, here the
    // error of a body that was cut short.
    if (c.error == "*") {
      EXPECT_FALSE(error.isEmpty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // The probe sends a request of its own, so the stalled row waits for the deadline twice, about
    // 3 seconds in all. Its verdict there is still kAnswered, because a head did arrive.
    EXPECT_EQ(probeVersion(address_, timeoutMs), c.probe) << c.name;
  }
}

TEST_F(GuiRequests, StatusOutcomes) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: no socket at all
    int errnoOpen;                       // an opening failure through the seam
    ControlOutcome outcome;
    bool lineSeen;
    QString error;
    VersionProbeResult probe;
  };
  // lineSeen needs more than the status line: the row cut inside a header has a complete 200 line
  // and still expects false, while the stalled row has its whole head and expects true. The
  // outcome is a separate matter, since that stalled row counts as kNoReply although something was
  // seen. The probe draws the line elsewhere again: the cut reply is kFailed for the status but
  // kNoAnswer for the probe.
  const Case cases[] = {
      {"no socket", std::nullopt, 0, ControlOutcome::kNoReply, false,
       "Velto daemon is not running.", VersionProbeResult::kNoAnswer},
      {"denied", std::nullopt, EACCES, ControlOutcome::kAccessDenied, false,
       "Velto daemon access denied.", VersionProbeResult::kAccessDenied},
      {"a head, then the deadline",
       FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 0, 0ms, true), 0,
       ControlOutcome::kNoReply, true, "control request timed out", VersionProbeResult::kAnswered},
      {"cut after some bytes", FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Le"), 0,
       ControlOutcome::kFailed, false, "*", VersionProbeResult::kNoAnswer},
      {"HTTP 500", FakeControlDaemon::ErrorReply(500, "status failed"), 0, ControlOutcome::kFailed,
       true, "status failed", VersionProbeResult::kAnswered},
      {"HTTP 404", FakeControlDaemon::NotFound(), 0, ControlOutcome::kFailed, true,
       "control request failed with HTTP 404", VersionProbeResult::kAnswered},
      {"HTTP 401", FakeControlDaemon::ErrorReply(401, "who"), 0, ControlOutcome::kAccessDenied,
       true, "who", VersionProbeResult::kAccessDenied},
      {"HTTP 409", FakeControlDaemon::ErrorReply(409, "mismatch"), 0, ControlOutcome::kIncompatible,
       true, "mismatch", VersionProbeResult::kIncompatible},
      {"HTTP 200 with an invalid record", FakeControlDaemon::Raw(rawReply(200, "OK", "", "[1]")), 0,
       ControlOutcome::kFailed, true, "invalid status JSON", VersionProbeResult::kAnswered},
      // The probe reads the status record as a version record without an api_version.
      {"HTTP 200", FakeControlDaemon::JSON(daemon_.status()), 0, ControlOutcome::kOk, true, "",
       VersionProbeResult::kIncompatible},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that the replaced opener lasts for one row. The rows after it
    // must reach the fake daemon through a real socket again.
    std::optional<ScopedSocketOpener> seam;
    if (!c.reply) {
      // A zero in a row without a reply stands for ENOENT, the error for a path that does not
      // exist; the denied row brings EACCES.
      const int e = c.errnoOpen == 0 ? ENOENT : c.errnoOpen;
      seam.emplace([e](const QString&) { return OpenedSocket{.fd = -1, .error = e}; });
    } else {
      // Both routes get the same reply, because fetchStatus asks the first and probeVersion the
      // second.
      daemon_.On("GET", "/v1/status", *c.reply);
      daemon_.On("GET", "/v1/version", *c.reply);
    }
    const int timeoutMs = c.reply && c.reply->stall_after ? kStallDeadlineMs : 10000;
    QString error;
    // Starts as the opposite of what the row expects, so a fetchStatus that never wrote the flag
    // would fail each row.
    bool seen = !c.lineSeen;
    ControlOutcome outcome = ControlOutcome::kOk;
    const RuntimeInfo r = fetchStatus(address_, timeoutMs, &error, nullptr, &seen, &outcome);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(seen, c.lineSeen) << c.name;
    // The record may be valid only when the outcome is kOk, so callers can rely on either and get
    // the same answer.
    EXPECT_EQ(r.valid, c.outcome == ControlOutcome::kOk) << c.name;
    if (c.error == "*") {
      EXPECT_FALSE(error.isEmpty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    if (c.outcome == ControlOutcome::kOk) EXPECT_EQ(r.daemonState, "running");
    EXPECT_EQ(probeVersion(address_, timeoutMs), c.probe) << c.name;
  }
}

TEST_F(GuiRequests, StatusCanceledIsAFailure) {
  // The route never completes its reply and the timeout passed below is 0, so the test counts on
  // the cancel flag to end the request.
  daemon_.On("GET", "/v1/status", FakeControlDaemon::Stall());
  std::atomic<bool> cancel{false};
  // The flag goes up only once the daemon has the request, so the cancel meets a request in flight
  // and not one that was never sent. It is atomic because two threads use it.
  std::thread raiser([&] {
    daemon_.server().WaitForRequests("/v1/status", 1);
    cancel = true;
  });
  QString error;
  ControlOutcome outcome = ControlOutcome::kOk;
  fetchStatus(address_, 0, &error, &cancel, nullptr, &outcome);
  // Joined before the thread object goes out of scope; destroying a std::thread that is still
  // joinable ends the program.
  raiser.join();
  // A cancel is reported as kFailed, unlike a timeout, which gives kNoReply.
  EXPECT_EQ(outcome, ControlOutcome::kFailed);
  EXPECT_EQ(error, "control request canceled");
}

TEST_F(GuiRequests, ConnectBodiesAndTexts) {
  daemon_.status().ConnectedSource = "node";
  daemon_.ServeStatus();
  // Connect, disconnect and connect by profile all answer with a status record, and the functions
  // under test decode it as fetchStatus does.
  daemon_.Answer("POST", "/v1/connect", daemon_.status());
  daemon_.Answer("POST", "/v1/disconnect", daemon_.status());
  daemon_.Answer("POST", "/v1/profiles/connect-by-id", daemon_.status());
  QString error;
  EXPECT_TRUE(connectRuntime(address_, 5000, &error).valid);
  EXPECT_TRUE(connectNode(address_, " 101 ", 5000, &error).valid);
  EXPECT_TRUE(connectSmart(address_, "  \t ", 5000, &error).valid);
  EXPECT_TRUE(connectSmart(address_, " vip:#12 ", 5000, &error).valid);
  EXPECT_TRUE(connectProfile(address_, "p1", 5000, &error).valid);
  EXPECT_TRUE(disconnectRuntime(address_, 5000, &error).valid);
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  // The log fixes both the order and the exact bodies. A node id is sent as given, spaces
  // included, while a smart target is trimmed: "  \t " becomes an empty group, and its key is
  // still sent.
  EXPECT_EQ(daemon_.Log(), (std::vector<std::string>{
                               "POST /v1/connect {}",
                               R"(POST /v1/connect {"node":" 101 "})",
                               R"(POST /v1/connect {"group":"","smart":true})",
                               R"(POST /v1/connect {"group":"vip:#12","smart":true})",
                               R"(POST /v1/profiles/connect-by-id {"profile_id":"p1"})",
                               "POST /v1/disconnect {}",
                           }));

  // The two 404 replies are told apart by their body. Plain text without a JSON error means the
  // daemon has no such route, and the user is told to update; a JSON error comes from the route
  // itself, and its text is passed on.
  daemon_.On("POST", "/v1/profiles/connect-by-id",
             ScriptedReply{.status = 404, .body = "404 page not found\n"});
  error.clear();
  EXPECT_EQ(connectProfile(address_, "p1", 5000, &error), RuntimeInfo{});
  EXPECT_EQ(error, "Update Velto CLI to manage this profile.");
  daemon_.On("POST", "/v1/profiles/connect-by-id",
             FakeControlDaemon::ErrorReply(404, "profile not found"));
  EXPECT_EQ(connectProfile(address_, "p1", 5000, &error), RuntimeInfo{});
  EXPECT_EQ(error, "profile not found");
  daemon_.On("POST", "/v1/connect", FakeControlDaemon::ErrorReply(426, "update required"));
  EXPECT_EQ(connectNode(address_, "1", 5000, &error), RuntimeInfo{});
  EXPECT_EQ(error, "update required");
  // A 200 is not enough for success: a body that does not decode gives the default record and the
  // status decoder's error.
  daemon_.On("POST", "/v1/connect", FakeControlDaemon::Raw(rawReply(200, "OK", "", "nope")));
  EXPECT_EQ(connectRuntime(address_, 5000, &error), RuntimeInfo{});
  EXPECT_EQ(error, "invalid status JSON");

  // A connect the user cancels while the daemon still works.
  daemon_.On("POST", "/v1/connect", FakeControlDaemon::Stall());
  // The connects above used the same path, so the log is emptied before the raiser waits for one
  // request on it.
  daemon_.ClearLog();
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    daemon_.server().WaitForRequests("/v1/connect", 1);
    cancel = true;
  });
  EXPECT_EQ(connectNode(address_, "101", 0, &error, &cancel), RuntimeInfo{});
  raiser.join();
  EXPECT_EQ(error, "control request canceled");
}

TEST_F(GuiRequests, Catalog) {
  // The replies are built from the daemon side's own response types, so this test runs encoding
  // and decoding against each other instead of comparing with JSON written by hand.
  state::NodesResponse nodes;
  nodes.Nodes = {{.ID = "jp-3", .Name = "Tokyo 3", .Region = "JP"}};
  nodes.Selected = nodes.Nodes[0];
  daemon_.Answer("GET", "/v1/nodes", nodes);
  daemon_.Answer("POST", "/v1/nodes/refresh", nodes);
  state::CatalogGroupsResponse groups;
  groups.Tabs = {{.GroupType = "FAVORITE", .NodeIDs = {"jp-3"}}};
  groups.FavoriteRevision = 5;
  daemon_.Answer("GET", "/v1/nodes/groups", groups);
  QString error;
  const NodesInfo listed = fetchNodes(address_, 5000, &error);
  ASSERT_EQ(listed.nodes.size(), 1);
  EXPECT_EQ(listed.selected.id, "jp-3");
  // The test never sets a ping flag, so this also shows that the encoder writes the member even
  // when no ping is running.
  EXPECT_TRUE(listed.pingRunningKnown);
  // The refresh is a POST to another route, but it must decode to the same record as the listing.
  EXPECT_EQ(refreshNodes(address_, 5000, &error), listed);
  const NodeGroupsInfo got = fetchNodeGroups(address_, 5000, &error);
  EXPECT_EQ(got.favorite_revision, 5);
  ASSERT_EQ(got.tabs.size(), 1);
  EXPECT_EQ(got.tabs[0].group_type, "FAVORITE");
  EXPECT_TRUE(error.isEmpty());

  // The favourite reply without "favorite_groups" leaves groupsOut; with it, fills it.
  daemon_.Answer("POST", "/v1/nodes/favorite", nodes);
  NodeGroupsInfo out;
  EXPECT_TRUE(setNodeFavorite(address_, "jp-3", true, "", &out, 5000, &error).valid);
  EXPECT_EQ(out, NodeGroupsInfo{});
  nodes.FavoriteGroups = groups;
  daemon_.Answer("POST", "/v1/nodes/favorite", nodes);
  EXPECT_TRUE(setNodeFavorite(address_, "jp-3", false, "1001", &out, 5000, &error).valid);
  // The groups nested in a favourite reply must decode to the same record as those from the groups
  // route, so either can replace the other.
  EXPECT_EQ(out, got);
  daemon_.On(
      "POST", "/v1/nodes/favorite",
      FakeControlDaemon::Raw(rawReply(200, "OK", "", R"({"nodes":[],"favorite_groups":null})")));
  // The groups of the previous call are still in the record. Without this reset the check below
  // could not show that a null "favorite_groups" fills nothing.
  out = {};
  EXPECT_TRUE(setNodeFavorite(address_, "jp-3", true, "", &out, 5000, &error).valid);
  EXPECT_FALSE(out.valid);
  const std::vector<std::string> log = daemon_.Log();
  // Counted from the end, the last three entries are the three favourite requests in order, so
  // these are the first two: one without a user number and one with it.
  EXPECT_EQ(log[log.size() - 3], R"(POST /v1/nodes/favorite {"favorite":true,"node":"jp-3"})");
  EXPECT_EQ(
      log[log.size() - 2],
      R"(POST /v1/nodes/favorite {"expected_user_number":"1001","favorite":false,"node":"jp-3"})");

  daemon_.On("GET", "/v1/nodes/groups", FakeControlDaemon::Raw(rawReply(200, "OK", "", "x")));
  EXPECT_EQ(fetchNodeGroups(address_, 5000, &error), NodeGroupsInfo{});
  EXPECT_EQ(error, "invalid node groups JSON");
  daemon_.On("GET", "/v1/nodes", FakeControlDaemon::ErrorReply(401, "not logged in"));
  EXPECT_EQ(fetchNodes(address_, 5000, &error), NodesInfo{});
  EXPECT_EQ(error, "not logged in");
}

// unauthorized is raised only by a 401 that arrived whole. A 404 and a 401 cut off after one of
// its 40 body bytes both leave it false, so a broken connection does not pass for a lost login.
TEST_F(GuiRequests, Account) {
  QString error;
  daemon_.On("GET", "/v1/user", FakeControlDaemon::ErrorReply(401, "not logged in"));
  UserInfo u = fetchUser(address_, 5000, &error);
  EXPECT_FALSE(u.valid);
  EXPECT_TRUE(u.unauthorized);
  daemon_.On("GET", "/v1/user", FakeControlDaemon::ErrorReply(404, "no cached user info"));
  u = fetchUser(address_, 5000, &error);
  EXPECT_FALSE(u.unauthorized);
  EXPECT_EQ(error, "no cached user info");
  daemon_.On("GET", "/v1/user",
             FakeControlDaemon::Raw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n\r\n{"));
  u = fetchUser(address_, 5000, &error);
  EXPECT_FALSE(u.unauthorized);  // never completed

  daemon_.On("GET", "/v1/account/purchase-url", FakeControlDaemon::ErrorReply(401, "signed out"));
  EXPECT_TRUE(fetchPurchaseURL(address_, "  ", 5000, &error).unauthorized);
  // Made for its log line alone; the result is not used. With the call before it, it shows a blank
  // language sent without a query and "zh CN" percent-encoded.
  fetchPurchaseURL(address_, "zh CN", 5000, &error);
  const std::vector<std::string> log = daemon_.Log();
  EXPECT_EQ(log[log.size() - 2], "GET /v1/account/purchase-url");
  EXPECT_EQ(log[log.size() - 1], "GET /v1/account/purchase-url?lang=zh%20CN");
}

// The password goes in the request body only: into no trace line and no error text.
TEST_F(GuiRequests, SignInKeepsThePasswordOutOfTracesAndTexts) {
  // The variable and the message handler belong to the whole process, so both are put back before
  // the test ends; otherwise later tests would run with them.
  setenv("VELTO_CONTROL_TRACE", "1", 1);
  QStringList messages;
  // Qt takes a plain function pointer as its handler, and only a lambda without captures converts
  // to one. The static pointer is how the lambda reaches the list of this run.
  static QStringList* sink = nullptr;
  sink = &messages;
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& m) { sink->append(m); });
  const QString password = "s3cret-pass";
  daemon_.On("POST", "/v1/session/login",
             FakeControlDaemon::ErrorReply(401, "invalid credentials"));
  QString error;
  EXPECT_EQ(login(address_, "user@example.com", password, true, 5000, &error), RuntimeInfo{});
  EXPECT_EQ(error, "invalid credentials");
  // A reply cut inside its head makes the client word the error itself, so this covers its own
  // text and not just one repeated from the daemon.
  daemon_.On("POST", "/v1/session/login", FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Le"));
  login(address_, "user@example.com", password, false, 5000, &error);
  EXPECT_FALSE(error.contains(password));
  // Traced on purpose. Without it, a trace that was never switched on would leave the list empty
  // and the password loop would pass with nothing to look at.
  fetchStatus(address_, 5000, &error);
  // Restored while the list still exists, since the handler writes into it through the static
  // pointer.
  qInstallMessageHandler(previous);
  unsetenv("VELTO_CONTROL_TRACE");
  EXPECT_EQ(messages.size(), 1);  // the status GET only
  for (const QString& m : messages) EXPECT_FALSE(m.contains(password)) << m.toStdString();
  // Confirms that the password did travel in the body of the first login, so its absence elsewhere
  // is not due to it never having been sent.
  ASSERT_GE(daemon_.Requests().size(), 1u);
  EXPECT_EQ(daemon_.Requests()[0].body,
            R"({"password":"s3cret-pass","remember_me":true,"username":"user@example.com"})");
}

TEST(GuiAccountHost, TheDaemonsPurchaseHost) {
  // The daemon builds the address on its built-in host; the GUI accepts only its own.
  const std::string source =
      testing::ReadFile(testing::SourceDir() / "src/control/service/service.cpp");
  // The key ends with the opening quote, so the host starts right after it and runs to the next
  // quote. The test reads the source as text: renaming the constant or changing the spacing around
  // its equals sign breaks the search.
  const std::string key = "kDefaultPurchaseWebHost = \"";
  const size_t at = source.find(key);
  // Has to stop the test here, because the arithmetic below would start from npos and cut out
  // unrelated text.
  ASSERT_NE(at, std::string::npos);
  const std::string host =
      source.substr(at + key.size(), source.find('"', at + key.size()) - at - key.size());
  EXPECT_EQ(websiteHost().toStdString(), host);
}

}  // namespace
}  // namespace velto::gui
