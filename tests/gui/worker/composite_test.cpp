// The worker's composite slots (the favourite with its fallback read of the groups, the profile
// change with its status read after a delete, the repair sequence, the profile content read) and
// the route rules that need a daemon's reply: the too-old kill-switch mode route, the plain 404
// of a delete, the 202 replies, an empty 2xx body.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/worker/control_worker.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"
#include "worker_harness.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using ::velto::testing::FakeControlDaemon;
using ::velto::testing::ScriptedReply;
using workertest::SpyOn;
using workertest::WaitFor;
using workertest::WorkerThread;

using workertest::golden;
using workertest::jsonReply;
using workertest::kTimeoutMs;

// A 404 whose body is plain text, as opposed to ErrorReply, which carries an error text for the
// client to show. The reply is given raw, so its Content-Length must be kept in step by hand: the
// 18 visible characters and the newline make 19.
ScriptedReply plainNotFound() {
  return FakeControlDaemon::Raw(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
      "404 page not found\n");
}

// Each test gets its own scripted daemon on a socket in its own temporary directory. The order of
// the members matters: the daemon's path is built from the directory and the address is read from
// the daemon, and destruction in reverse order ends the daemon before its directory goes. The
// WorkerThread is a local of the tests that need one, so it ends before either of them.
class GuiWorkerComposite : public ::testing::Test {
 protected:
  ::velto::testing::TempDir dir_;
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  QString address_ = QString::fromStdString(daemon_.path());
};

// The favourite change reports one signal with the account, the node, the groups, the node list of
// an older reply and the error text. The rows show where the groups come from: the reply itself,
// or a second read when the reply is the older node list. A failed or unreadable reply must not
// lead to that second read.
TEST_F(GuiWorkerComposite, FavoriteWithAndWithoutTheGroups) {
  WorkerThread worker(address_);
  struct Case {
    const char* name;
    ScriptedReply favorite;
    std::vector<std::string> seen;
    bool groupsValid;
    // True only when the favourite's own reply was the older node list. In that row both records
    // are valid, because the groups still arrive through the extra GET.
    bool legacyValid;
    QString error;
  };
  // The log is compared as exact text made of method, path and body, so the order of the keys and
  // the absence of blanks count too.
  const std::string body = R"(POST /v1/nodes/favorite {"expected_user_number":"1001",)"
                           R"("favorite":true,"node":"jp-3"})";
  const Case cases[] = {
      {"a daemon sending favorite_groups",
       jsonReply(golden("nodes_favorite.json")),
       {body},
       true,
       false,
       ""},
      {"an older daemon",
       jsonReply(golden("nodes.json")),
       {body, "GET /v1/nodes/groups"},
       true,
       true,
       ""},
      {"a failure with a text",
       FakeControlDaemon::ErrorReply(406, "limit"),
       {body},
       false,
       false,
       "limit"},
      {"a 2xx that is not JSON", jsonReply("nope"), {body}, false, false, "invalid nodes JSON"},
  };
  // Scripted once for all rows, since ClearLog drops the logged requests but not the replies. A
  // needless fallback read would therefore succeed, and the comparison of the log is what shows
  // it.
  daemon_.On("GET", "/v1/nodes/groups", jsonReply(golden("node_groups.json")));
  quint64 account = 7;
  for (const Case& c : cases) {
    daemon_.ClearLog();
    daemon_.On("POST", "/v1/nodes/favorite", c.favorite);
    auto spy = SpyOn(worker.get(), "nodeFavoriteFinished");
    // The rows use 8, 9, 10 and 11, so a result carrying an earlier row's account cannot pass for
    // this one.
    ++account;
    // The slot is found by its name and argument types at run time and then runs on the worker's
    // thread. A false return means that nothing was queued, so going on would only wait for a
    // signal that cannot come. The spy is made first so that a quick reply is not missed.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        worker.get(), "setNodeFavorite", Qt::QueuedConnection, Q_ARG(quint64, account),
        Q_ARG(QString, "jp-3"), Q_ARG(bool, true), Q_ARG(QString, "1001"), Q_ARG(int, kTimeoutMs)));
    // Fatal on a timeout, because takeFirst needs a recorded signal.
    ASSERT_TRUE(WaitFor(*spy)) << c.name;
    const QList<QVariant> args = spy->takeFirst();
    EXPECT_EQ(daemon_.Log(), c.seen) << c.name;
    EXPECT_EQ(args[0].value<quint64>(), account) << c.name;
    EXPECT_EQ(args[1].toString(), "jp-3") << c.name;
    EXPECT_EQ(args[2].value<NodeGroupsInfo>().valid, c.groupsValid) << c.name;
    const NodesInfo legacy = args[3].value<NodesInfo>();
    EXPECT_EQ(legacy.valid, c.legacyValid) << c.name;
    if (c.legacyValid) EXPECT_EQ(legacy.nodes.size(), 3) << c.name;
    EXPECT_EQ(args[4].toString(), c.error) << c.name;
  }
}

// A delete is followed by a status read whether it succeeded or failed; the import and the two
// updates send their one POST and leave the status record invalid.
TEST_F(GuiWorkerComposite, ProfileMutationReadsTheStatusAfterADeleteOnly) {
  WorkerThread worker(address_);
  daemon_.On("GET", "/v1/status", jsonReply(golden("status_minimal.json")));
  // The version sent is 5 and the scripted reply has 6, so a 6 in the result can only come from
  // the reply and not from an echo of this record.
  const ProfileInfo profile{.id = "p1", .name = "Work", .tags = {}, .metadataVersion = "5"};
  struct Case {
    ProfileOperation op;
    const char* path;
    bool fails;
    bool statusRead;
  };
  const Case cases[] = {
      {ProfileOperation::Import, "/v1/profiles/import-content", false, false},
      {ProfileOperation::UpdateMetadata, "/v1/profiles/update-metadata", true, false},
      {ProfileOperation::Delete, "/v1/profiles/delete-by-id", false, true},
      {ProfileOperation::Delete, "/v1/profiles/delete-by-id", true, true},
      {ProfileOperation::UpdateContent, "/v1/profiles/update-content", false, false},
  };
  // The content routes pass the service check only on the service's socket; this is another.
  quint64 id = 0;
  for (const Case& c : cases) {
    // The two delete rows share a path; the suffix tells them apart in a failure message.
    const std::string where = std::string(c.path) + (c.fails ? " failing" : "");
    daemon_.ClearLog();
    daemon_.On("POST", c.path,
               c.fails ? FakeControlDaemon::ErrorReply(400, "profile changed")
                       : jsonReply(R"({"id":"p1","name":"Work","metadata_version":"6"})"));
    auto spy = SpyOn(worker.get(), "profileMutationFinished");
    ASSERT_TRUE(QMetaObject::invokeMethod(
        worker.get(), "mutateProfile", Qt::QueuedConnection, Q_ARG(quint64, ++id),
        Q_ARG(ProfileOperation, c.op), Q_ARG(ProfileInfo, profile), Q_ARG(QString, "content"),
        Q_ARG(int, kTimeoutMs), Q_ARG(int, kTimeoutMs), Q_ARG(QString, "rev")));
    ASSERT_TRUE(WaitFor(*spy)) << where;
    const QList<QVariant> args = spy->takeFirst();
    const std::vector<std::string> log = daemon_.Log();
    // Fatal, since the lines below index the log by position.
    ASSERT_EQ(log.size(), c.statusRead ? 2u : 1u) << where;
    // rfind with position 0 is a test for a prefix. The blank after the path keeps a longer path
    // from matching, and the body is left out of the comparison.
    EXPECT_EQ(log[0].rfind("POST " + std::string(c.path) + " ", 0), 0u) << where;
    if (c.statusRead) EXPECT_EQ(log[1], "GET /v1/status") << where;
    EXPECT_EQ(args[0].value<quint64>(), id) << where;
    const ProfileInfo got = args[1].value<ProfileInfo>();
    EXPECT_EQ(got.metadataVersion, c.fails ? "" : "6") << where;
    EXPECT_EQ(args[2].value<RuntimeInfo>().valid, c.statusRead) << where;
    // In the failing delete the status read that follows succeeds, yet the delete's own error must
    // still be reported beside the valid status.
    EXPECT_EQ(args[3].toString(), c.fails ? "profile changed" : "") << where;
  }
}

TEST_F(GuiWorkerComposite, RepairSequence) {
  WorkerThread worker(address_);
  // Uses EXPECT because a fatal ASSERT returns without a value and so cannot stand in a lambda
  // that returns the arguments. Each run has a fresh spy, so the second run cannot pick up the
  // first one's signal.
  auto run = [&] {
    auto spy = SpyOn(worker.get(), "repairFinished");
    EXPECT_TRUE(QMetaObject::invokeMethod(worker.get(), "repairDiagnostics", Qt::QueuedConnection,
                                          Q_ARG(quint64, 5), Q_ARG(int, kTimeoutMs)));
    EXPECT_TRUE(WaitFor(*spy));
    return spy->takeFirst();
  };
  daemon_.On("POST", "/v1/kill-switch/repair", jsonReply(golden("kill_switch.json")));
  daemon_.On("POST", "/v1/proxy/repair", jsonReply(golden("proxy_repair.json")));
  daemon_.On("POST", "/v1/vpn/repair", jsonReply(golden("vpn_repair.json")));
  QList<QVariant> args = run();
  // The order is part of the check: kill switch, then proxy, then VPN, each sent after the one
  // before has succeeded.
  EXPECT_EQ(daemon_.Log(), (std::vector<std::string>{"POST /v1/kill-switch/repair {}",
                                                     R"(POST /v1/proxy/repair {"force":false})",
                                                     "POST /v1/vpn/repair {}"}));
  // Request 1 is the proxy repair. {"force":false} is exactly 15 bytes, so no blank or newline is
  // sent with it.
  EXPECT_EQ(daemon_.Requests()[1].body.size(), 15u);
  // The three outcomes are joined in the order of the calls, each under its own label.
  EXPECT_EQ(args[1].value<RepairResultInfo>(),
            (RepairResultInfo{.ok = true,
                              .message = "kill-switch: ok; proxy: repaired proxy drifted; "
                                         "vpn: already_ok"}));
  EXPECT_EQ(args[2].toString(), "");

  daemon_.ClearLog();
  // Only the proxy's reply changes. The VPN route would still answer, so its absence from the log
  // shows that the sequence stopped at the first failure. The kill switch's success is dropped as
  // well: the result is an empty record with the proxy's error.
  daemon_.On("POST", "/v1/proxy/repair", FakeControlDaemon::ErrorReply(500, "agent gone"));
  args = run();
  EXPECT_EQ(daemon_.Log(), (std::vector<std::string>{"POST /v1/kill-switch/repair {}",
                                                     R"(POST /v1/proxy/repair {"force":false})"}));
  EXPECT_EQ(args[1].value<RepairResultInfo>(), RepairResultInfo{});
  EXPECT_EQ(args[2].toString(), "agent gone");
}

TEST_F(GuiWorkerComposite, ProfileContentRead) {
  WorkerThread worker(address_);
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool accepted;
    bool notFound;
    QString error;
  };
  // A 2xx reply is taken only with the requested id in the same case, a content string, which may
  // be empty but not null, and a revision. A refused 2xx gives no error text. For notFound the
  // status alone is not enough, as the 404 with a capital shows, and neither is the text, as the
  // 500 shows.
  const Case cases[] = {
      {"the golden content", jsonReply(golden("editable_profile.json")), true, false, ""},
      {"another profile's id in another case",
       jsonReply(R"({"profile":{"id":"P1"},"content":"x","revision":"r"})"), false, false, ""},
      {"empty content", jsonReply(R"({"profile":{"id":"p1"},"content":"","revision":"r"})"), true,
       false, ""},
      {"null content", jsonReply(R"({"profile":{"id":"p1"},"content":null,"revision":"r"})"), false,
       false, ""},
      {"no revision", jsonReply(R"({"profile":{"id":"p1"},"content":"x"})"), false, false, ""},
      {"404 not found",
       FakeControlDaemon::ErrorReply(404, "velto resource not found: profile not found"), false,
       true, "velto resource not found: profile not found"},
      {"404 with a capital", FakeControlDaemon::ErrorReply(404, "Profile not found"), false, false,
       "Profile not found"},
      {"500 naming it", FakeControlDaemon::ErrorReply(500, "profile not found"), false, false,
       "profile not found"},
  };
  for (const Case& c : cases) {
    daemon_.ClearLog();
    daemon_.On("POST", "/v1/profiles/read-content", c.reply);
    auto spy = SpyOn(worker.get(), "profileContentFinished");
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "readProfileContent", Qt::QueuedConnection,
                                          Q_ARG(QString, "token-1"), Q_ARG(QString, "p1"),
                                          Q_ARG(int, kTimeoutMs)));
    ASSERT_TRUE(WaitFor(*spy)) << c.name;
    const QList<QVariant> args = spy->takeFirst();
    EXPECT_EQ(daemon_.Log(),
              std::vector<std::string>{R"(POST /v1/profiles/read-content {"profile":"p1"})"})
        << c.name;
    EXPECT_EQ(args[0].toString(), "token-1") << c.name;
    const EditableProfileContent content = args[1].value<EditableProfileContent>();
    // The revision marks an accepted reply, because the content of an accepted one may be empty.
    EXPECT_EQ(!content.revision.isEmpty(), c.accepted) << c.name;
    if (!c.accepted) {
      // Compares the whole record, so nothing of a refused reply may remain: the "x" sent with the
      // id P1 must not reach the caller.
      EXPECT_EQ(content, (EditableProfileContent{.notFound = c.notFound})) << c.name;
    }
    EXPECT_EQ(args[2].toString(), c.error) << c.name;
  }
}

// These rows call the client functions directly on the test's thread, without a worker, and look
// at the returned record and the error text.
TEST_F(GuiWorkerComposite, RouteRulesOnTheWire) {
  const QString tooOld = "Velto daemon is too old for Kill Switch modes. Update Velto.";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    ScriptedReply reply;
    std::function<bool(QString*)> call;  // true: a valid record
    bool valid;
    QString error;
  };
  // A local copy, because a lambda cannot capture a member by value without capturing this.
  const QString a = address_;
  auto ksMode = [a](QString* e) { return setKillSwitchMode(a, "on", kTimeoutMs, e).valid; };
  // For the mode route and the delete, a 404 without a usable error text is replaced by advice to
  // update, and a blank text of two spaces counts as none. A 404 with a real text keeps that text.
  const Case cases[] = {
      {"mode route missing", "POST", "/v1/kill-switch/mode", plainNotFound(), ksMode, false,
       tooOld},
      {"mode route without a body", "POST", "/v1/kill-switch/mode", FakeControlDaemon::NotFound(),
       ksMode, false, tooOld},
      {"mode refused with an error", "POST", "/v1/kill-switch/mode",
       FakeControlDaemon::ErrorReply(404, "profile missing"), ksMode, false, "profile missing"},
      {"mode refused with a blank error", "POST", "/v1/kill-switch/mode",
       FakeControlDaemon::ErrorReply(404, "  "), ksMode, false, tooOld},
      {"delete on an old daemon", "POST", "/v1/profiles/delete-by-id", plainNotFound(),
       [a](QString* e) {
         // A failed mutation returns a profile with an empty id, so a filled id stands for a valid
         // record here.
         return !mutateProfile(a, ProfileOperation::Delete, {.id = "p1"}, {}, kTimeoutMs, e)
                     .id.isEmpty();
       },
       false, "Update Velto CLI to manage this profile."},
      {"delete refused with an error", "POST", "/v1/profiles/delete-by-id",
       FakeControlDaemon::ErrorReply(404, "profile is required"),
       [a](QString* e) {
         return !mutateProfile(a, ProfileOperation::Delete, {.id = "p1"}, {}, kTimeoutMs, e)
                     .id.isEmpty();
       },
       false, "profile is required"},
      {"content update on an old daemon", "POST", "/v1/profiles/update-content", plainNotFound(),
       [a](QString* e) {
         // The content update has no such advice for a plain 404: the body itself becomes the
         // error, without its final newline.
         return !mutateProfile(a, ProfileOperation::UpdateContent, {.id = "p1"}, "x", kTimeoutMs, e,
                               nullptr, "r")
                     .id.isEmpty();
       },
       false, "404 page not found"},
      {"a mutation whose 2xx body is no object", "POST", "/v1/profiles/import-content",
       jsonReply("[]"),
       [a](QString* e) {
         // "[]" parses as JSON but is not an object, which is reported as an error and not as an
         // empty profile.
         return !mutateProfile(a, ProfileOperation::Import, {.name = "n"}, "x", kTimeoutMs, e)
                     .id.isEmpty();
       },
       false, "invalid profile JSON"},
      {"an empty 2xx mode body", "POST", "/v1/mode", jsonReply(""),
       [a](QString* e) { return setMode(a, ModeInfo{}, kTimeoutMs, e).valid; }, false,
       "invalid mode JSON"},
      {"a 500 mode reply", "POST", "/v1/mode", FakeControlDaemon::ErrorReply(500, "boom"),
       [a](QString* e) { return setMode(a, ModeInfo{}, kTimeoutMs, e).valid; }, false, "boom"},
      {"a 202 auto-connect reply", "POST", "/v1/config/auto-connect",
       jsonReply(golden("auto_connect.json"), 202),
       [a](QString* e) { return setAutoConnectPreference(a, "on", kTimeoutMs, e).valid; }, true,
       ""},
      {"a 409 API URL reply", "GET", "/v1/config/api-url",
       FakeControlDaemon::ErrorReply(409, "control version mismatch"),
       [a](QString* e) { return fetchAPIURLConfig(a, kTimeoutMs, e).valid; }, false,
       "control version mismatch"},
      {"a 202 download start", "POST", "/v1/gui/update/download",
       jsonReply(golden("gui_download_checking.json"), 202),
       [a](QString* e) { return startGUIUpdateDownload(a, "1.4.2", 150, kTimeoutMs, e).valid; },
       true, ""},
      {"a profile list that is no object", "GET", "/v1/profiles", jsonReply("[]"),
       [a](QString* e) { return fetchProfiles(a, kTimeoutMs, e).valid; }, false,
       "invalid profiles JSON"},
      {"traffic not available", "GET", "/v1/traffic", jsonReply(R"({"available":false})"),
       [a](QString* e) { return fetchTraffic(a, kTimeoutMs, e).available; }, false, ""},
  };
  // Rows that share a route replace each other's reply, so each is scripted just before its call.
  // The error string is new for each row, so no text carries over. The last row is false with no
  // error: traffic that is not available is an answer, not a failure.
  for (const Case& c : cases) {
    daemon_.On(c.method, c.path, c.reply);
    QString error;
    EXPECT_EQ(c.call(&error), c.valid) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace velto::gui
