// On the service's socket, while a session of another uid is connected, an operator who is neither
// that session's owner nor an administrator may not turn its kill switch off, change its mode or
// its split DNS policy (the API's 403 form, nothing changed, the refusal logged with both uids);
// the owner and an administrator may, and every command's log line names its caller's uid.
#include <gtest/gtest.h>

#include "support/fakeruntime.h"
#include "support/route_daemon.h"

namespace velto::control::server {
namespace {

using namespace routetest;

TEST(SessionOwnerRoutes, AnotherOperatorCannotLoosenAConnectedSessionOfAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  WithNobodyAnOperator([] {
    RouteDaemon d(RouteDaemonOptions{.service_socket = true});
    d.b.f.WriteState([](state::PersistentState& st) {
      st.KillSwitch.Enabled = true;
      st.Mode.Transport = "veltovpn";
    });
    ASSERT_FALSE(d.Start());
    // A session connected by `owner`.
    auto connected = [&](uint32_t owner) {
      auto rt = std::make_shared<runtimeState>();
      rt->protocol = "veltovpn";
      rt->runtime = velto::testing::FakeRuntime::With(0);
      rt->ownerUID = owner;
      d.svc().runtimes().setRuntime(rt);
    };
    connected(4242);

    auto post = [&](bool nobody, const std::string& path, const std::string& body) {
      const std::string args = "-X POST --data-binary " + ShellQuote(body) + " http://x" + path;
      return nobody ? d.CurlAsNobody(args) : d.Curl(args);
    };
    struct Change {
      std::string path, body, what;
    };
    const std::vector<Change> changes = {
        {"/v1/kill-switch", R"({"enabled":false})", "turn the kill switch off"},
        {"/v1/kill-switch/mode", R"({"mode":"off"})", "turn the kill switch off"},
        {"/v1/mode", R"({"transport":"proxy"})", "change the mode"},
        {"/v1/split/dns/policy", R"({"policy":"direct"})", "change the split DNS policy"},
    };
    const std::string before = json::Marshal(*d.b.f.store.Load());
    for (const Change& c : changes) {
      SCOPED_TRACE(c.path);
      const std::string reply = post(true, c.path, c.body);
      EXPECT_EQ(ReplyStatus(reply), 403) << reply;
      EXPECT_EQ(ReplyBody(reply),
                ErrorBody("velto authentication error: administrator rights or the connected "
                          "session's owner are required to " +
                          c.what));
      EXPECT_TRUE(d.WaitForLog("WARN refused to " + c.what +
                               " while another user's session is connected owner_uid=4242 "
                               "uid=65534 user=nobody"));
    }
    EXPECT_EQ(json::Marshal(*d.b.f.store.Load()), before) << "nothing changed";
    // Each command's line names its caller.
    bool logged = false;
    for (const state::LogEntry& e : d.svc().logs().Logs()) {
      logged |=
          e.Level == "INFO" &&
          e.Message.starts_with("control command method=POST path=/v1/kill-switch status=403 ") &&
          e.Message.ends_with(" uid=65534");
    }
    EXPECT_TRUE(logged);

    // Turning it on is no loosening.
    EXPECT_NE(ReplyStatus(post(true, "/v1/kill-switch", R"({"enabled":true})")), 403);
    // The administrator may; so may the session's owner.
    std::string reply = post(false, "/v1/kill-switch", R"({"enabled":false})");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    EXPECT_FALSE(d.b.f.store.Load()->KillSwitch.Enabled);
    ASSERT_EQ(ReplyStatus(post(false, "/v1/kill-switch", R"({"enabled":true})")), 200);
    connected(65534);
    reply = post(true, "/v1/kill-switch", R"({"enabled":false})");
    EXPECT_EQ(ReplyStatus(reply), 200) << reply;
    EXPECT_FALSE(d.b.f.store.Load()->KillSwitch.Enabled);
    reply = post(true, "/v1/split/dns/policy", R"({"policy":"direct"})");
    EXPECT_NE(ReplyStatus(reply), 403) << reply;
    d.svc().runtimes().setRuntime(nullptr);
  });
}

}  // namespace
}  // namespace velto::control::server
