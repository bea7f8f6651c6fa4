// The routes whose operations belong to later families, against the real server: each route's
// own checks and the arguments it hands the operations (the recording double stands in for
// them), and the 501 the service itself answers until those families land.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/route_daemon.h"

namespace velto::control::server {
namespace {

using routetest::ErrorBody;
using routetest::ReplyBody;
using routetest::ReplyStatus;
using routetest::RouteDaemon;
using routetest::ShellQuote;

// Drives a real server through tables of HTTP requests and compares each reply with an expected
// status, where given an exact body, and the list of operations the request reached. A test starts
// one RouteDaemon, fills a table of pendingCase rows and hands both to RunPendingCases, which
// sends them in order through curl. Four tests use the recording double, so a row shows the
// arguments a route passes on, or that a refused request reaches no operation. Three of those then
// script errors for named operations and run further tables to pin the statuses they become. The
// last test runs the service itself.
struct pendingCase {
  std::string method;
  std::string path;
  std::string body;  // sent as is when not empty
  int status;
  // Leaving this empty skips only the body check; the status and the calls are still compared.
  std::string reply;               // the exact body, or empty to skip
  // An empty list is a claim of its own: the request must be answered without reaching an
  // operation, as a 400 or 405 from the route's own checks is.
  std::vector<std::string> calls;  // what the operations received, in order
  // It stands last and has a default so that rows can leave it out. The tables initialise by
  // position, so a field inserted earlier would shift the values of the existing rows.
  std::string header = {};         // an extra request header
};

// The preference and agent-report routes name the peer even on the per-user socket: its uid
// from the socket's credentials, no SID.
std::string PeerOnUserSocket() { return std::to_string(::getuid()) + "/user"; }

// Sends the rows one after another to the same daemon, so state left by one row is seen by the
// next. The checks are EXPECTs: a failing row is reported with its method, path and body, and the
// rest still run.
void RunPendingCases(RouteDaemon& d, const std::vector<pendingCase>& cases) {
  for (const pendingCase& c : cases) {
    // Drops the calls recorded for the row before, so each comparison covers one request. Errors
    // set with Script have to survive this, because the tests script them before calling this
    // function and expect them in the replies.
    d.ops.Clear();
    std::string args = "-X " + c.method;
    // With an empty body no data option is passed at all, so a POST row with "" tests a request
    // without a body, which is a different case from "{}".
    if (!c.body.empty()) args += " --data-binary " + ShellQuote(c.body);
    if (!c.header.empty()) args += " -H " + ShellQuote(c.header);
    // The URL is quoted because curl is run from a shell command line: in
    // /v1/split/rules?kind=a%20b&kind=c a bare & would end the command and lose the second
    // parameter.
    std::string reply = d.Curl(args + " " + ShellQuote("http://x" + c.path));
    const std::string where = c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(ReplyStatus(reply), c.status) << "where: " << where << "\n" << reply;
    if (!c.reply.empty()) {
      EXPECT_EQ(ReplyBody(reply), c.reply) << "where: " << where;
    }
    // Compared for refusals too, so a route that answers 400 but has already called an operation
    // fails here. Order and count matter as well, since the whole vectors must be equal.
    EXPECT_EQ(d.ops.Calls(), c.calls) << "where: " << where;
  }
}

TEST(ConnectRoute, TargetsTypesAndTheOperationEachPicks) {
  RouteDaemon d({.recording = true});
  // Start returns an error value, so false means that the daemon is up. The ASSERT ends the test
  // early, as every later request would fail without a server.
  ASSERT_FALSE(d.Start());
  // Shared by the node row and the config_path row: both refuse "tcp" with the same text, which
  // lists the accepted values.
  const std::string type_err =
      "velto invalid input: invalid value \"tcp\" for --type (want "
      "auto|veltosocks|veltovpn|wireguard)";
  // A target counts as given only if it is not blank, yet it is passed on untrimmed: node "  "
  // leads to ConnectDefault, while node " x " reaches ConnectNode as " x ". The type is trimmed
  // and lowercased, so " WireGuard " arrives as "wireguard" and an empty one as "auto". It is
  // checked only when a target uses it: "tcp" is refused beside a node but ignored in a body that
  // names no target. A valid type other than auto beside a node or selector is refused, since it
  // belongs to config_path.
  const std::vector<pendingCase> cases = {
      {"POST",
       "/v1/connect",
       R"({"node":"x","selector":"y"})",
       400,
       ErrorBody(
           "velto invalid input: exactly one of config_path, profile, node, selector, or smart "
           "group connect is required"),
       {}},
      {"POST", "/v1/connect", R"({"config_path":"c","smart":true})", 400, "", {}},
      {"POST", "/v1/connect", "", 200, "", {"ConnectDefault"}},
      {"POST", "/v1/connect", R"({"node":"  "})", 200, "", {"ConnectDefault"}},
      {"POST", "/v1/connect", R"({"group":"g"})", 200, "", {"ConnectDefault"}},
      {"POST", "/v1/connect", R"({"type":"tcp"})", 200, "", {"ConnectDefault"}},
      {"POST", "/v1/connect", R"({"smart":true})", 200, "", {R"(ConnectGroup group="")"}},
      {"POST",
       "/v1/connect",
       R"({"smart":true,"group":" Japan "})",
       200,
       "",
       {R"(ConnectGroup group=" Japan ")"}},
      {"POST",
       "/v1/connect",
       R"({"node":"x","type":"wireguard"})",
       400,
       ErrorBody("velto invalid input: type is only supported with config_path"),
       {}},
      {"POST",
       "/v1/connect",
       R"({"selector":"jp","type":"veltovpn"})",
       400,
       ErrorBody("velto invalid input: type is only supported with config_path"),
       {}},
      {"POST",
       "/v1/connect",
       R"({"node":"x","type":"AUTO"})",
       200,
       "",
       {R"(ConnectNode node="x")"}},
      {"POST", "/v1/connect", R"({"node":" x "})", 200, "", {R"(ConnectNode node=" x ")"}},
      {"POST", "/v1/connect", R"({"node":"x","type":"tcp"})", 400, ErrorBody(type_err), {}},
      {"POST", "/v1/connect", R"({"selector":"jp"})", 200, "", {R"(ConnectSmart selector="jp")"}},
      {"POST",
       "/v1/connect",
       R"({"profile":"work"})",
       200,
       "",
       {R"(connectProfile profile="work" by_id=false)"}},
      {"POST",
       "/v1/connect",
       R"({"config_path":"c","type":""})",
       200,
       "",
       {R"(ConnectConfig path="c" type="auto")"}},
      {"POST",
       "/v1/connect",
       R"({"config_path":"c","type":" WireGuard "})",
       200,
       "",
       {R"(ConnectConfig path="c" type="wireguard")"}},
      {"POST", "/v1/connect", R"({"config_path":"c","type":"tcp"})", 400, ErrorBody(type_err), {}},
      {"POST", "/v1/connect", "{", 400, ErrorBody("decode request: unexpected EOF"), {}},
      {"GET", "/v1/connect", "", 405, ErrorBody("method not allowed"), {}},
      {"POST", "/v1/disconnect", R"({"ignored":true})", 200, "", {"Disconnect"}},
  };
  // This table runs before anything is scripted, because its rows expect the operations to
  // succeed.
  RunPendingCases(d, cases);

  // An operation's refusal keeps its text; its status comes from the sentinel it wraps.
  d.ops.Script("ConnectNode",
               errors::Errorf("%w: version 1.0 is no longer supported", ErrUpdateRequired));
  // This error wraps no sentinel, so it shows the fallback: the route answers 500 and still passes
  // the text through unchanged.
  d.ops.Script("Disconnect", Error::New("store is read-only"));
  // The calls are expected here as well, which shows that the refusal came from the operation and
  // not from the route. The 426 comes from ErrUpdateRequired, whose own text replaces %w at the
  // front of the message.
  RunPendingCases(
      d, {{"POST",
           "/v1/connect",
           R"({"node":"x"})",
           426,
           ErrorBody("velto update required: version 1.0 is no longer supported"),
           {R"(ConnectNode node="x")"}},
          {"POST", "/v1/disconnect", "", 500, ErrorBody("store is read-only"), {"Disconnect"}}});
}

TEST(ModeAndProxyRoutes, ValuesCheckedHereAndTheArgumentsPassedOn) {
  RouteDaemon d({.recording = true});
  ASSERT_FALSE(d.Start());
  // The routes differ in how much they check. Mode passes its fields on unjudged, even when all
  // are empty, and ignores the unknown "extra" field. Local network and proxy-lan trim and
  // lowercase first, so " Protected " becomes "protected" and "ON" becomes on=true, and anything
  // outside their two words is 400 without a call. The repair route hands over a caller with an
  // empty uid, "/user", unlike the preference and agent routes, which use PeerOnUserSocket.
  const std::vector<pendingCase> cases = {
      {"POST",
       "/v1/mode",
       "",
       200,
       "",
       {R"(SetModeContext transport="" policy="" region="" split={} proxy_split={})"}},
      {"POST",
       "/v1/mode",
       R"({"transport":"veltovpn","policy":"split","region":"jp","split_profile":{"gfwlist":true},"extra":1})",
       200,
       "",
       {R"(SetModeContext transport="veltovpn" policy="split" region="jp" split={"gfwlist":true} proxy_split={})"}},
      {"POST",
       "/v1/local-network",
       R"({"value":" Protected "})",
       200,
       "",
       {R"(SetLocalNetworkPreference value="protected")"}},
      {"POST",
       "/v1/local-network",
       "{}",
       400,
       ErrorBody("velto invalid input: local_network value must be direct or protected"),
       {}},
      {"POST", "/v1/local-network", R"({"value":"lan"})", 400, "", {}},
      {"POST",
       "/v1/proxy/proxy-lan",
       R"({"value":"ON"})",
       200,
       "",
       {"SetProxyLANPreference on=true"}},
      {"POST",
       "/v1/proxy/proxy-lan",
       R"({"value":" off"})",
       200,
       "",
       {"SetProxyLANPreference on=false"}},
      {"POST",
       "/v1/proxy/proxy-lan",
       R"({"value":"yes"})",
       400,
       ErrorBody("velto invalid input: proxy_lan value must be on or off"),
       {}},
      {"POST",
       "/v1/proxy/listen",
       R"({"proxy_listeners":[{"name":"socks","scheme":"socks5","address":"127.0.0.1:1080"}]})",
       200,
       "",
       {R"(SetProxyListenersContext listeners=[{"name":"socks","scheme":"socks5","address":"127.0.0.1:1080"}])"}},
      {"POST",
       "/v1/proxy/system-proxy",
       R"({"value":"lock-on"})",
       200,
       "",
       {R"(SetSystemProxyPreferenceForCaller value="lock-on" caller=)" + PeerOnUserSocket()}},
      {"GET", "/v1/proxy/system-proxy/desired", "", 200, "", {"SystemProxyDesired"}},
      {"POST",
       "/v1/proxy/system-proxy/agent",
       R"({"state":"running"})",
       200,
       "{\"result\":\"ok\"}\n",
       {R"(ReportSystemProxyAgentStatus state="running" caller=)" + PeerOnUserSocket()}},
      {"POST",
       "/v1/proxy/repair",
       R"({"force":true})",
       200,
       "",
       {"RepairProxyForCallerWithOptions force=true caller=/user"}},
      {"POST", "/v1/proxy/repair", "[", 400, "", {}},
  };
  // Runs with no errors scripted, so a 400 in this table can only come from the route's own
  // checks.
  RunPendingCases(d, cases);

  // Every failure of the listener change is 400, whatever it wraps; a pending one stays 501.
  d.ops.Script("SetProxyListenersContext",
               Error::New("proxy listeners must include both socks5 and http"));
  // Wraps ErrAuthentication so that the agent route's answer can be compared with the listener
  // route's: here the sentinel picks the status, 401, where the listener route has a fixed one.
  d.ops.Script(
      "ReportSystemProxyAgentStatus",
      errors::Errorf("%w: system proxy agent status requires caller SID", ErrAuthentication));
  // The listener error is plain and would be 500 on a route that maps by sentinel, as the
  // disconnect row in ConnectRoute shows, so the 400 proves the route's own rule. With "{}" the
  // list is absent and is recorded as null, not as an empty list.
  RunPendingCases(
      d, {{"POST",
           "/v1/proxy/listen",
           "{}",
           400,
           ErrorBody("proxy listeners must include both socks5 and http"),
           {"SetProxyListenersContext listeners=null"}},
          {"POST",
           "/v1/proxy/system-proxy/agent",
           "",
           401,
           ErrorBody("velto authentication error: system proxy agent status requires caller SID"),
           {R"(ReportSystemProxyAgentStatus state="" caller=)" + PeerOnUserSocket()}}});
  // Scripts the same operation again with the one error that the fixed 400 must not swallow. It
  // needs its own run, because the table above expects the earlier error from the same request.
  d.ops.Script("SetProxyListenersContext", ErrControlRouteNotImplemented);
  RunPendingCases(d, {{"POST",
                       "/v1/proxy/listen",
                       "{}",
                       501,
                       ErrorBody("velto control route not implemented"),
                       {"SetProxyListenersContext listeners=null"}}});
}

TEST(KillSwitchAndSplitRoutes, ShapesAndTheArgumentsPassedOn) {
  RouteDaemon d({.recording = true});
  ASSERT_FALSE(d.Start());
  // The order of the checks differs by route and is pinned by the version header. PUT on
  // /v1/kill-switch is 405 without it but 409 with version 2, so there the version is checked
  // before the method. On /v1/split/dns/local the same header gives 405 for PUT and 409 for POST,
  // so there the method comes first. For a repeated query key the first value wins after decoding:
  // kind=a%20b&kind=c gives "a b". Remove passes only the pattern on, and DELETE on dns/local
  // ignores the servers in its body.
  const std::vector<pendingCase> cases = {
      {"GET", "/v1/kill-switch", "", 200, "", {"KillSwitchStatus"}},
      {"POST", "/v1/kill-switch", "", 200, "", {"SetKillSwitch enabled=false"}},
      {"POST", "/v1/kill-switch", R"({"enabled":true})", 200, "", {"SetKillSwitch enabled=true"}},
      {"PUT", "/v1/kill-switch", "", 405, ErrorBody("method PUT not allowed"), {}},
      {"PUT", "/v1/kill-switch", "", 409, "", {}, "X-Velto-Control-Version: 2"},
      {"GET", "/v1/kill-switch/mode", "", 405, ErrorBody("method GET not allowed"), {}},
      {"POST",
       "/v1/kill-switch/mode",
       R"({"mode":"Lockdown"})",
       200,
       "",
       {R"(SetKillSwitchMode mode="Lockdown")"}},
      {"GET", "/v1/kill-switch/allow-lan", "", 200, "", {"KillSwitchStatus"}},
      {"POST",
       "/v1/kill-switch/allow-lan",
       R"({"enabled":true})",
       200,
       "",
       {"SetKillSwitchAllowLAN enabled=true"}},
      {"POST", "/v1/kill-switch/repair", "", 200, "", {"RepairKillSwitch"}},
      {"GET", "/v1/split/rules?kind=PROXY", "", 200, "", {R"(ListSplitRules kind="PROXY")"}},
      {"GET", "/v1/split/rules?kind=a%20b&kind=c", "", 200, "", {R"(ListSplitRules kind="a b")"}},
      {"GET", "/v1/split/rules", "", 200, "", {R"(ListSplitRules kind="")"}},
      {"POST",
       "/v1/split/rules/add",
       R"({"kind":"direct","pattern":"example.com"})",
       200,
       "",
       {R"(AddSplitRule kind="direct" pattern="example.com")"}},
      {"POST",
       "/v1/split/rules/remove",
       R"({"kind":"direct","pattern":"p"})",
       200,
       "",
       {R"(RemoveSplitRule pattern="p")"}},
      {"POST",
       "/v1/split/rules/import",
       R"({"kind":"block","content":"a\nb"})",
       200,
       "",
       {R"(ImportSplitRules kind="block" content="a\nb")"}},
      {"POST", "/v1/split/rules/reload", "", 200, "", {"ReloadSplitRules"}},
      {"POST", "/v1/split/reload", "", 200, "", {"ReloadSplit"}},
      {"GET", "/v1/split/dns", "", 200, "", {"SplitDNSStatus"}},
      {"PUT",
       "/v1/split/dns/local",
       "",
       405,
       ErrorBody("method not allowed"),
       {},
       "X-Velto-Control-Version: 2"},
      {"POST", "/v1/split/dns/local", "", 409, "", {}, "X-Velto-Control-Version: 2"},
      {"DELETE",
       "/v1/split/dns/local",
       R"({"local_direct_dns":["9.9.9.9"]})",
       200,
       "",
       {"ClearSplitDNSLocal"}},
      {"POST",
       "/v1/split/dns/local",
       R"({"local_direct_dns":["1.1.1.1","8.8.8.8:53"]})",
       200,
       "",
       {R"(SetSplitDNSLocal servers=["1.1.1.1" "8.8.8.8:53"])"}},
      {"POST",
       "/v1/split/dns/policy",
       R"({"policy":"dual"})",
       200,
       "",
       {R"(SetSplitDNSPolicy policy="dual")"}},
      {"POST",
       "/v1/split/dns/fake-ip",
       R"({"enabled":true})",
       200,
       "",
       {"SetSplitDNSFakeIP enabled=true"}},
      {"POST", "/v1/split/dns/reset", "", 200, "", {"ResetSplitDNS"}},
  };
  // No errors are scripted in this test, so every row that reaches the double expects 200.
  RunPendingCases(d, cases);
}

TEST(DiagnosticsAndUpdateRoutes, ShapesStatusesAndTheArgumentsPassedOn) {
  RouteDaemon d({.recording = true});
  ASSERT_FALSE(d.Start());
  // Connect-by-id shares connectProfile with /v1/connect but sets by_id=true, so an ID cannot be
  // taken for a name. It reads only profile_id: a blank value and a body that has "profile"
  // instead get the same refusal, and neither reaches the operation.
  const std::vector<pendingCase> cases = {
      {"GET", "/v1/logs/diagnostics", "", 200, "", {"DiagnosticsLogSnapshot"}},
      {"POST",
       "/v1/logs/diagnostics",
       R"({"level":"debug","categories":["dns","tun"],"ttl_seconds":60})",
       200,
       "",
       {R"(ConfigureDiagnosticsLog level="debug" categories=["dns" "tun"] ttl=60 reset=false)"}},
      {"DELETE", "/v1/logs/diagnostics", "", 405, ErrorBody("method DELETE not allowed"), {}},
      {"GET", "/v1/diagnostics/runtime/metrics", "", 200, "", {"RuntimeMetrics"}},
      {"POST",
       "/v1/diagnostics/runtime/heap-profile",
       R"({"gc":true})",
       200,
       "",
       {"WriteHeapProfile gc=true"}},
      {"POST", "/v1/update/check", "", 200, "", {"CheckUpdate"}},
      {"POST",
       "/v1/gui/update/check",
       R"({"version":"2.0.1"})",
       200,
       "",
       {R"(CheckGUIUpdate version="2.0.1")"}},
      {"POST",
       "/v1/profiles/connect-by-id",
       R"({"profile_id":"p-1"})",
       200,
       "",
       {R"(connectProfile profile="p-1" by_id=true)"}},
      {"POST",
       "/v1/profiles/connect-by-id",
       R"({"profile_id":"   "})",
       400,
       ErrorBody("velto invalid input: profile ID is required"),
       {}},
      {"POST",
       "/v1/profiles/connect-by-id",
       R"({"profile":"p-1"})",
       400,
       ErrorBody("velto invalid input: profile ID is required"),
       {}},
  };
  // The good replies are checked first; the scripts set below would turn three of these rows into
  // errors.
  RunPendingCases(d, cases);

  // These routes fix their own error status; a pending operation still says 501.
  d.ops.Script("ConfigureDiagnosticsLog",
               errors::Errorf("%w: diagnostic log level is required", ErrNotFound));
  // ErrInvalidInput is 400 on routes that map by sentinel, so expecting 500 here shows that the
  // heap-profile route ignores it. In the same way the log route answers 400 for an ErrNotFound,
  // which would otherwise be 404.
  d.ops.Script("WriteHeapProfile",
               errors::Errorf("%w: heap profile directory is not configured", ErrInvalidInput));
  // Update check is the third case: the sentinel for a pending operation keeps its 501 and its
  // exact text.
  d.ops.Script("CheckUpdate", ErrControlRouteNotImplemented);
  // These bodies also pin the defaults that reach the operations: "{}" gives an empty level, no
  // categories and ttl=0, and a missing body gives gc=false.
  RunPendingCases(
      d,
      {{"POST",
        "/v1/logs/diagnostics",
        "{}",
        400,
        "",
        {R"(ConfigureDiagnosticsLog level="" categories=[] ttl=0 reset=false)"}},
       {"POST", "/v1/diagnostics/runtime/heap-profile", "", 500, "", {"WriteHeapProfile gc=false"}},
       {"POST",
        "/v1/update/check",
        "",
        501,
        ErrorBody("velto control route not implemented"),
        {"CheckUpdate"}}});
}

// Without the double the service answers: every operation of a later family is 501, after the
// route's own checks.
TEST(PendingRoutes, TheServiceAnswersNotImplementedAfterTheRoutesOwnChecks) {
  // The default options leave the recording double out, so the service's own operations answer.
  // The call lists in this test are therefore empty even for requests that succeed.
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  // Expected only in the last row, for the helper repair; the other rows pin what the service's
  // own operations and the routes' checks answer.
  const std::string pending = ErrorBody("velto control route not implemented");
  // The rows share one fresh daemon that is signed out and has no profiles, and several results
  // rest on that. An empty connect falls through to the smart connect and stops at the missing
  // access token with 401, an unknown profile ID is 404, and a disconnect with nothing connected
  // is still 200. A row that signed in or stored a profile would change the answers of rows after
  // it.
  const std::vector<pendingCase> cases = {
      // The connects are real; signed out, a smart connect is refused before any request.
      {"POST",
       "/v1/connect",
       "{}",
       401,
       ErrorBody("velto authentication error: access token is empty"),
       {}},
      {"POST", "/v1/connect", R"({"node":"x","type":"wireguard"})", 400, "", {}},
      {"POST", "/v1/disconnect", "", 200, "", {}},
      {"POST",
       "/v1/profiles/connect-by-id",
       R"({"profile_id":"p"})",
       404,
       ErrorBody("velto resource not found: profile not found"),
       {}},
      // The mode commands are real: an empty transport is refused, the local network stored.
      {"POST",
       "/v1/mode",
       "",
       400,
       ErrorBody("velto invalid input: unsupported mode transport \"\""),
       {}},
      {"POST", "/v1/local-network", R"({"value":"direct"})", 200, "", {}},
      {"POST", "/v1/local-network", "{}", 400, "", {}},
      // The listener change is real too.
      {"POST",
       "/v1/proxy/listen",
       "{}",
       400,
       ErrorBody("proxy listeners must include both socks5 and http"),
       {}},
      {"POST", "/v1/proxy/proxy-lan", R"({"value":"on"})", 200, "", {}},
      {"GET", "/v1/proxy/system-proxy/desired", "", 200, "", {}},
      {"GET", "/v1/kill-switch", "", 200, "", {}},
      {"POST", "/v1/kill-switch/repair", "", 200, "", {}},
      // The split settings are real (their bodies are split_routes_test's).
      {"GET", "/v1/split/rules", "", 200, "", {}},
      {"DELETE", "/v1/split/dns/local", "", 200, "", {}},
      // The diagnostics front ends are real; this program has no heap sampler linked.
      {"GET", "/v1/logs/diagnostics", "", 200, "", {}},
      {"POST",
       "/v1/logs/diagnostics",
       "{}",
       400,
       ErrorBody("diagnostic log level is required"),
       {}},
      {"GET", "/v1/diagnostics/runtime/metrics", "", 200, "", {}},
      {"POST",
       "/v1/diagnostics/runtime/heap-profile",
       "",
       500,
       ErrorBody("heap profile is unavailable"),
       {}},
      // The release checks are real: this backend has no release for the platform.
      {"POST", "/v1/update/check", "", 404, "", {}},
      {"POST",
       "/v1/gui/update/check",
       "{}",
       400,
       ErrorBody("velto invalid input: gui version is required"),
       {}},
      {"POST", "/v1/control-plane/helper/repair", "", 501, pending, {}},
  };
  // The call comparison still runs here, but with no double in place the statuses and bodies carry
  // the proof.
  RunPendingCases(d, cases);
}

}  // namespace
}  // namespace velto::control::server
