// The status report as text at three widths and as JSON, from fixtures of the daemon's record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/output.h"
#include "golden.h"
#include "state/daemon_status.h"

namespace velto::app {
namespace {

// A parse failure is recorded with EXPECT and the partly filled record is still returned, because
// ASSERT cannot be used in a function that returns a value. Later failures in the same test may
// then follow from this one.
state::DaemonStatus loadStatus(const std::string& name) {
  state::DaemonStatus st;
  Status ok = state::UnmarshalDaemonStatus(golden::testdata(name), st);
  EXPECT_TRUE(ok) << name << ": " << (ok ? "" : ok.error().Message());
  return st;
}

std::string statusText(const state::DaemonStatus& st, int width) {
  StringWriter w(width);
  writeStatusText(w, st);
  return w.str();
}

TEST(StatusOutput, GoldenTextAndJSON) {
  // Naming std::string as the loop type turns the literals into strings, so that name + ".json"
  // below is a concatenation. The first fixture is read from status_full.json and checked against
  // status_full-80.txt, -100.txt and -140.txt.
  for (std::string name : {"status_full", "status_minimal", "status_proxy"}) {
    state::DaemonStatus st = loadStatus(name + ".json");
    for (int width : {80, 100, 140}) {
      golden::expectGolden(name + "-" + std::to_string(width) + ".txt", statusText(st, width));
    }
    StringWriter j;
    ASSERT_TRUE(writeStatusJSON(j, st));
    golden::expectGolden(name + ".json", j.str());
  }
}

TEST(StatusOutput, JSONKeyOrderIsNotTheDaemons) {
  state::DaemonStatus st = loadStatus("status_full.json");
  StringWriter w;
  ASSERT_TRUE(writeStatusJSON(w, st));
  const std::string ours = w.str(), daemons = state::MarshalDaemonStatus(st);
  // Compares the offsets of the first occurrence of two quoted keys. The closing quote keeps
  // "language" from matching at the start of a longer key. A missing key yields npos, the largest
  // size_t, which would pass for "comes last", so both offsets are checked first.
  auto before = [](const std::string& text, const char* a, const char* b) {
    size_t pa = text.find(std::string("\"") + a + "\""),
           pb = text.find(std::string("\"") + b + "\"");
    EXPECT_NE(pa, std::string::npos) << a;
    EXPECT_NE(pb, std::string::npos) << b;
    return pa < pb;
  };
  // The first entry spells out std::pair so that the list's element type can be deduced. The
  // deduction decays the literals to const char*, which lets keys of different lengths share one
  // type.
  for (auto [a, b] : {std::pair{"vpn_exit_ips", "connected_match"},
                      {"api_url", "language"},
                      {"runtime_diagnostics", "kill_switch"}}) {
    EXPECT_TRUE(before(ours, a, b)) << a << " before " << b;
    EXPECT_FALSE(before(daemons, a, b)) << b << " before " << a << " in the daemon's record";
  }
  // The report must leave out both keys. The last check shows that the fixture does set
  // reconnect_profile, so its absence from our text is the writer's doing and not a gap in the
  // data.
  EXPECT_EQ(ours.find("reconnect_profile"), std::string::npos);
  EXPECT_EQ(ours.find("auto_connect_state"), std::string::npos);
  EXPECT_NE(daemons.find("reconnect_profile"), std::string::npos);
}

// A control-plane lookup that failed on every tier names each resolver it tried; the text form
// counts them on one line while --json keeps every error.
TEST(StatusOutput, ControlPlaneDNSErrorsAreCountedInTheText) {
  // Four failures in three tiers: cloudflare and google under global-plain, quad9 under
  // global-dot, cloudflare again under global-doh. Tiers and resolvers are both parted by "; ",
  // and a provider appears twice, so the expected 4 is neither the number of tiers nor that of
  // distinct providers.
  const std::string many =
      "control-plane DNS lookup host#ab12 failed: global-plain: cloudflare/plain/1.1.1.1: i/o "
      "timeout; google/plain/8.8.8.8: i/o timeout; global-dot: quad9/dot/9.9.9.9:853: connection "
      "refused; global-doh: cloudflare/doh/1.0.0.1: tls handshake failed";
  const std::string one =
      "control-plane DNS lookup host#ab12 failed: global-plain: cloudflare/plain/1.1.1.1: i/o "
      "timeout";
  struct Case {
    const char* where;
    // The wanted text and the unwanted text are both needed: the first shows that the right form
    // was chosen, the second that the other form is not printed beside it.
    std::string lastError, wantInText, notInText, inJSON;
  } cases[] = {
      {"four resolvers", many,
       "lookup host#ab12 failed on 4 resolvers (each error: `velto status --json`, the log)",
       "google/plain", "google/plain/8.8.8.8: i/o timeout; global-dot"},
      {"one resolver stays whole", one, "cloudflare/plain/1.1.1.1: i/o", "resolvers (each error",
       "cloudflare/plain/1.1.1.1: i/o timeout"},
  };
  for (const Case& c : cases) {
    state::DaemonStatus st;
    st.DaemonState = "running";
    st.AuthState = "signed_out";
    st.ControlPlaneDNS = state::ControlPlaneDNSStatus{};
    st.ControlPlaneDNS->LastTier = "global-doh";
    st.ControlPlaneDNS->LastError = c.lastError;
    // A line break inside a searched phrase would make find miss it, so this renders much wider
    // than the golden files do.
    const std::string text = statusText(st, 200);
    EXPECT_NE(text.find(c.wantInText), std::string::npos) << c.where << "\n" << text;
    EXPECT_EQ(text.find(c.notInText), std::string::npos) << c.where << "\n" << text;
    StringWriter j;
    ASSERT_TRUE(writeStatusJSON(j, st));
    // For four resolvers the phrase spans the step from global-plain to global-dot, so it matches
    // only if the JSON keeps the error text unbroken across tiers.
    EXPECT_NE(j.str().find(c.inJSON), std::string::npos) << c.where << ": --json keeps it\n"
                                                         << j.str();
  }
}

TEST(StatusOutput, TextWithoutAConsoleWrapsAt100) {
  state::DaemonStatus st = loadStatus("status_full.json");
  // Width 0 means that no width is known. Comparing two renderings, not a golden file, keeps this
  // check valid when the report's wording changes.
  EXPECT_EQ(statusText(st, 0), statusText(st, 100));
}

TEST(StatusOutput, MinimalStatusHasFiveSections) {
  state::DaemonStatus st;
  st.DaemonState = "running";
  st.AuthState = "signed_out";
  EXPECT_EQ(statusText(st, 100),
            "[Daemon]\n"
            "  daemon:          running\n"
            "  version:         \n"
            "  lifecycle:       unmanaged\n"
            "  uptime_seconds:  0\n"
            "  auth_state:      signed_out\n"
            "  auto_connect:    <none>\n"
            "  api_url:         <none>\n"
            "  language:        en-US\n"
            "\n"
            "[Connection]\n"
            "  connected_source:  <none>\n"
            "  connected_target:  <none>\n"
            "  connected_node:    <none>\n"
            "  selected_node:     <none>\n"
            "  reconnect_source:  <none>\n"
            "  reconnect_target:  <none>\n"
            "\n"
            "[Mode]\n"
            "  transport:      <none>\n"
            "  local_network:  direct\n"
            "  policy:         <none>\n"
            "\n"
            "[VPN]\n"
            "  tunnel_state:  <none>\n"
            "  tunnel_kind:   <none>\n"
            "\n"
            "[Catalog]\n"
            "  catalog_refresh:  <none>\n"
            "  catalog_stale:    false\n");
}

// One row of the text report, "" when the key is not printed.
std::string row(const std::string& text, const std::string& key) {
  // The two spaces are the row's indent. If "  daemon:          running" began at offset 0, the
  // search for the value would start at 9 and find it at 19; with the line end at 26 the result is
  // the 7 characters of "running".
  size_t at = text.find("  " + key);
  if (at == std::string::npos) return "";
  size_t start = text.find_first_not_of(' ', at + 2 + key.size());
  // A printed key with a blank value gives "" as well: the search skips spaces but stops at the
  // line end, so the length is 0. A wrapped value would be cut at its first line.
  return text.substr(start, text.find('\n', at) - start);
}

TEST(StatusOutput, RowsOfTheEdgeCases) {
  state::DaemonStatus base;
  base.DaemonState = "running";
  struct Case {
    const char* where;
    std::function<void(state::DaemonStatus&)> set;
    std::string key, want;
  };
  const Case cases[] = {
      {"lifecycle trimmed and lower-cased", [](auto& s) { s.DaemonLifecycle = " Windows "; },
       "lifecycle:", "windows"},
      {"an unknown lifecycle", [](auto& s) { s.DaemonLifecycle = "init"; },
       "lifecycle:", "unmanaged"},
      {"exit IP unavailable",
       [](auto& s) {
         s.TunnelState = "connected";
         s.VPNExitIPs = state::VPNExitIPStatus{};
       },
       "exit_ip:", "unavailable"},
      {"no exit IP row for Connected",
       [](auto& s) {
         // Unlike the lifecycle above, the tunnel state is matched as written: with a capital C it
         // does not count as connected, and the row disappears.
         s.TunnelState = "Connected";
         s.VPNExitIPs = state::VPNExitIPStatus{};
       },
       "exit_ip:", ""},
      {"PAC URL on the IPv4 loopback",
       [](auto& s) {
         s.Mode.PACPort = 18080;
         s.Mode.PACVersion = "7";
         s.ProxyListeners = {{"s", "SOCKS5", "0.0.0.0:1080"}};
       },
       "pac_url:", "http://127.0.0.1:18080/pac?v=7"},
      {"PAC URL on the IPv6 loopback",
       [](auto& s) {
         s.Mode.PACPort = 18080;
         // The IPv6 wildcard becomes the loopback of its own family, with the brackets a URL
         // needs. PACVersion is unset here, so the URL has no query part.
         s.ProxyListeners = {{"s", "socks5", "[::]:1080"}};
       },
       "pac_url:", "http://[::1]:18080/pac"},
      {"an ok PAC status is left out",
       [](auto& s) { s.PACStatus = state::PACStatus{.State = "ok", .Message = "m"}; },
       "pac_status:", ""},
      {"a PAC status in warn",
       [](auto& s) { s.PACStatus = state::PACStatus{.State = "warn", .ProxyPort = 1}; },
       "pac_status:", "state=warn pac_proxy_port=1"},
      {"kill switch enabled alone",
       [](auto& s) { s.KillSwitch = state::KillSwitchStatus{.Enabled = true, .Mode = "on"}; },
       "kill_switch:", "enabled"},
      {"kill switch disabled in lockdown mode",
       [](auto& s) {
         s.KillSwitch = state::KillSwitchStatus{.Enabled = false, .Mode = "lockdown"};
       },
       "kill_switch:", "disabled"},
      {"node name quoted",
       [](auto& s) { s.ConnectedMatch = state::SmartMatch{.Kind = "node-name", .Code = "a\"b"}; },
       "connected_match:", "node name \"a\\\"b\""},
      {"group with its id",
       [](auto& s) {
         s.ConnectedMatch =
             state::SmartMatch{.Kind = "nested-subgroup", .Code = "hk", .Parent = "asia", .ID = 3};
       },
       "connected_match:", "group asia subgroup hk (id=3)"},
      {"node id by number",
       [](auto& s) {
         // For this kind the number wins over the code: "x" is set but not shown.
         s.ReconnectMatch = state::SmartMatch{.Kind = "node-id", .Code = "x", .ID = 9};
       },
       "reconnect_match:", "node id 9"},
      {"tab without a tab", [](auto& s) { s.ConnectedMatch = state::SmartMatch{.Kind = "tab"}; },
       "connected_match:", ""},
      {"language from its source",
       [](auto& s) {
         s.Language = " de ";
         s.LanguageSource = " system ";
       },
       "language:", "de (system)"},
      {"bypass-region shown as direct-region", [](auto& s) { s.Mode.Policy = "bypass-region"; },
       "policy:", "direct-region"},
      {"a WireGuard tunnel's latest handshake",
       [](auto& s) {
         s.TunnelState = "connected";
         s.TunnelKind = "wireguard";
         s.WireGuardHandshakeAgeSeconds = 42;
       },
       "wireguard_handshake:", "42s ago"},
      {"a WireGuard tunnel that never had one",
       [](auto& s) {
         // The handshake age is left unset, which on a connected WireGuard tunnel yields an
         // explanation in place of a number.
         s.TunnelState = "connected";
         s.TunnelKind = "wireguard";
       },
       "wireguard_handshake:", "none yet (the peer has not answered)"},
      {"no handshake row for a veltovpn tunnel", [](auto& s) { s.TunnelKind = "veltovpn"; },
       "wireguard_handshake:", ""},
      {"split profile instead of the policy",
       [](auto& s) {
         s.Mode.Transport = "veltovpn";
         s.Mode.Policy = "split";
         s.Mode.SplitProfile.DefaultRoute = "proxy";
         s.Mode.SplitProfile.GFWList = true;
       },
       "policy:", ""},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's edits out of the next.
    state::DaemonStatus st = base;
    c.set(st);
    EXPECT_EQ(row(statusText(st, 140), c.key), c.want) << c.where;
  }
}

TEST(StatusOutput, ProxyTransportHasNoVPNSection) {
  state::DaemonStatus st;
  st.Mode.Transport = "proxy";
  // The tunnel fields are filled in on purpose: the section has to vanish because of the
  // transport, not for lack of data.
  st.TunnelState = "connected";
  st.TunnelKind = "veltovpn";
  std::string text = statusText(st, 100);
  EXPECT_EQ(text.find("[VPN]"), std::string::npos) << text;
  EXPECT_EQ(text.find("tunnel_state:"), std::string::npos) << text;
}

TEST(StatusOutput, JSONProjectionLeavesTheCallersStatus) {
  state::DaemonStatus st;
  st.DaemonState = "running";
  st.AuthState = "signed_in";
  st.Mode.Policy = "bypass-region";
  // The policy name occurs twice, here and in Mode, and both must come out as direct-region.
  st.SplitPolicy = state::SplitPolicyStatus{};
  st.SplitPolicy->Enabled = true;
  st.SplitPolicy->Policy = "bypass-region";
  st.ReconnectProfile = state::Profile{.ID = "p"};
  st.AutoConnectState = "waiting";
  StringWriter w;
  ASSERT_TRUE(writeStatusJSON(w, st));
  // Zero times are written out and empty rules appear as {}, while the profile and the
  // auto-connect state set above are absent.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"daemon_state\": \"running\",\n"
            "  \"daemon_version\": \"\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"uptime_seconds\": 0,\n"
            "  \"auth_state\": \"signed_in\",\n"
            "  \"mode\": {\n"
            "    \"policy\": \"direct-region\",\n"
            "    \"local_network\": \"direct\"\n"
            "  },\n"
            "  \"catalog_last_updated\": \"0001-01-01T00:00:00Z\",\n"
            "  \"catalog_stale\": false,\n"
            "  \"proxy_runtime_active\": false,\n"
            "  \"split_policy\": {\n"
            "    \"enabled\": true,\n"
            "    \"policy\": \"direct-region\",\n"
            "    \"rules\": {},\n"
            "    \"route_hints\": {}\n"
            "  }\n"
            "}\n");
  // The renaming must happen on a copy that includes the nested split policy; writing through to
  // the caller's record would change these two values.
  EXPECT_EQ(st.SplitPolicy->Policy, "bypass-region");
  EXPECT_EQ(st.Mode.Policy, "bypass-region");

  StringWriter line;
  ASSERT_TRUE(writeStatusJSONLine(line, st));
  // The first line break is also the last character, so the output is one terminated line.
  EXPECT_EQ(line.str().find('\n'), line.str().size() - 1);
}

TEST(StatusOutput, ControlCharactersOfValuesAreEscaped) {
  state::DaemonStatus st;
  st.DaemonState = "running";
  // The literal is split before "1m" because a hex escape takes in as many hex digits as follow,
  // and "\x9b1" would be read as one escape. The bytes c2 9b are the UTF-8 form of the control
  // character U+009B.
  st.ConnectedNode = state::Node{.ID = "n1",
                                 .Name =
                                     "evil\x1b[2J\a\xc2\x9b"
                                     "1m"};
  st.LastError = "dial: \x1b]0;pwned\a";
  std::string text = statusText(st, 100);
  EXPECT_EQ(row(text, "connected_node:"), "[n1] evil\\x1b[2J\\x07\\u009b1m");
  EXPECT_EQ(row(text, "last_error:"), "dial: \\x1b]0;pwned\\x07");
  // Searches the complete report, so a raw control byte printed outside the two rows above is
  // caught too.
  for (char c : text) EXPECT_FALSE(c == '\x1b' || c == '\a') << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}

}  // namespace
}  // namespace velto::app
