#include "control/server/status_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velto::control::server {
namespace {

// A status with something in most kinds of field: nested records, optionals, lists, a map, times,
// words and numbers.
state::DaemonStatus fullStatus() {
  state::DaemonStatus st;
  st.DaemonState = "running";
  st.DaemonVersion = "1.0.0";
  st.DaemonPID = 4242;
  st.StartedAt = Time::FromCivil(2026, 12, 28, 18, 0, 0, 123456789);
  st.UptimeSeconds = 7;
  st.AuthState = "logged_in";
  st.ConnectedSource = "node";
  st.ConnectedTarget = "Tokyo 3";
  st.ConnectedSince = Time::FromCivil(2026, 12, 28, 18, 1, 0);
  st.ConnectedNode = state::Node{.ID = "jp-3", .Name = "Tokyo 3", .Tags = {{"p2p"}}, .Port = 443};
  st.ConnectedProfile = state::Profile{.ID = "p1", .Name = "Home", .Tags = {"a", "b"}};
  st.VPNExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9"};
  st.Mode.Transport = "auto";
  st.Mode.Policy = "global";
  st.KillSwitch = state::KillSwitchStatus{.Enabled = true, .Mode = "on", .LANDiscovery = {"mdns"}};
  st.TunnelState = "connected";
  st.ProxyListeners = {{"local-socks", "socks5", "127.0.0.1:1080"},
                       {"local-http", "http", "127.0.0.1:1081"}};
  st.RuntimeDiagnostics.emplace();
  st.RuntimeDiagnostics->Process.Goroutines = 17;
  st.RuntimeDiagnostics->Process.HeapAllocBytes = 548144;
  st.SystemProxyAgents["1000"] = state::SystemProxyAgentStatus{.SID = "1000", .State = "ok"};
  st.LastError = "none";
  return st;
}

// A sequence of records, each a change of the one before (or back): a field changes, appears,
// goes, changes back, or stays as it was.
using Change = std::function<void(state::DaemonStatus&)>;
std::vector<std::pair<const char*, Change>> changes() {
  return {
      {"same record again", [](state::DaemonStatus&) {}},
      {"number", [](state::DaemonStatus& s) { s.UptimeSeconds = 8; }},
      {"number to zero (left out)", [](state::DaemonStatus& s) { s.UptimeSeconds = 0; }},
      {"string needing escapes", [](state::DaemonStatus& s) { s.LastError = "<a & \"b\">\n"; }},
      {"string emptied (left out)", [](state::DaemonStatus& s) { s.LastError.clear(); }},
      {"first field", [](state::DaemonStatus& s) { s.DaemonState = "stopping"; }},
      {"time by a nanosecond",
       [](state::DaemonStatus& s) {
         s.StartedAt = Time::FromCivil(2026, 12, 28, 18, 0, 0, 123456790);
       }},
      {"nested string", [](state::DaemonStatus& s) { s.ConnectedNode->Name = "Tokyo 4"; }},
      {"nested optional list emptied",
       [](state::DaemonStatus& s) { s.ConnectedNode->Tags = std::vector<std::string>{}; }},
      {"nested optional list gone", [](state::DaemonStatus& s) { s.ConnectedNode->Tags.reset(); }},
      {"optional record gone", [](state::DaemonStatus& s) { s.ConnectedNode.reset(); }},
      {"optional record back",
       [](state::DaemonStatus& s) { s.ConnectedNode = state::Node{.ID = "x"}; }},
      {"list element changed",
       [](state::DaemonStatus& s) { s.ProxyListeners[1].Address = "[::1]:8080"; }},
      {"list shorter", [](state::DaemonStatus& s) { s.ProxyListeners.pop_back(); }},
      {"list emptied (left out)", [](state::DaemonStatus& s) { s.ProxyListeners.clear(); }},
      {"word", [](state::DaemonStatus& s) { s.Mode.Policy = "smart"; }},
      {"word emptied", [](state::DaemonStatus& s) { s.TunnelState = state::TunnelState(); }},
      {"record list inside a record",
       [](state::DaemonStatus& s) { s.KillSwitch->LANDiscovery.push_back("llmnr"); }},
      {"record's number",
       [](state::DaemonStatus& s) { s.RuntimeDiagnostics->Process.HeapAllocBytes = 9; }},
      {"record all zero (left out)",
       [](state::DaemonStatus& s) {
         s.RuntimeDiagnostics->Process = state::RuntimeProcessDiagnostics{};
       }},
      {"map key replaced, same size",
       [](state::DaemonStatus& s) {
         s.SystemProxyAgents.clear();
         s.SystemProxyAgents["1001"] = state::SystemProxyAgentStatus{.SID = "1000", .State = "ok"};
       }},
      {"map value", [](state::DaemonStatus& s) { s.SystemProxyAgents["1001"].State = "conflict"; }},
      {"map second key", [](state::DaemonStatus& s) { s.SystemProxyAgents["0999"].State = "ok"; }},
      {"everything back", [](state::DaemonStatus& s) { s = fullStatus(); }},
      {"everything empty", [](state::DaemonStatus& s) { s = state::DaemonStatus{}; }},
      {"full again", [](state::DaemonStatus& s) { s = fullStatus(); }},
  };
}

// One writer through the changes: its text is every time the whole record's encoding.
TEST(StatusJSONWriter, WritesWhatTheEncoderWritesAcrossChanges) {
  statusJSONWriter writer;
  state::DaemonStatus st = fullStatus();
  std::string first;
  writer.Append(st, first);
  EXPECT_EQ(first, json::Marshal(st)) << "first record";
  for (const auto& [name, change] : changes()) {
    change(st);
    std::string out = "prefix:";  // appended to what the body already holds
    writer.Append(st, out);
    EXPECT_EQ(out, "prefix:" + json::Marshal(st)) << name;
  }
}

// Writers that share their fields' texts, each polled at its own pace: a text another writer left
// for a value is used only for that value, whichever writer meets a change first, and a writer
// that skipped records catches up.
TEST(StatusJSONWriter, WritersSharingTextsWriteWhatTheEncoderWrites) {
  sharedFieldTexts shared;
  statusJSONWriter a, b, c;
  state::DaemonStatus st = fullStatus();
  size_t n = 0;
  for (const auto& [name, change] : changes()) {
    change(st);
    const std::string want = json::Marshal(st);
    // a on every record; b on every other one, before or after a; c on every third.
    std::vector<statusJSONWriter*> order = {&a};
    if (n % 2 == 0) order.insert(n % 4 == 0 ? order.begin() : order.end(), &b);
    if (n % 3 == 0) order.push_back(&c);
    for (statusJSONWriter* w : order) {
      std::string out;
      w->next() = st;
      w->AppendNext(out, &shared);
      EXPECT_EQ(out, want) << name << ", writer " << (w == &a ? "a" : w == &b ? "b" : "c");
    }
    ++n;
  }
}

}  // namespace
}  // namespace velto::control::server
