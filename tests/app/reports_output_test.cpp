// The doctor, trace, account, log, repair, proxy, mode, paths and desktop-import reports.
#include <gtest/gtest.h>

#include <string>

#include "app/output.h"

namespace velto::app {
namespace {

// Calls the report writers directly with hand-built values, without an app or a daemon, and
// compares the text they leave in a StringWriter. A StringWriter may be given a width, which makes
// long summaries wrap. In the labelled reports the value column follows the longest label actually
// printed, so adding or dropping a row can shift the spaces in all the others. JSON forms go
// through writeJSON and have their own rules for empty values.
TEST(DoctorReport, AlignedChecksWithWrappedSummaries) {
  StringWriter only;
  writeDoctorText(only, "ok", {}, nullptr);
  EXPECT_EQ(only.str(), "overall:  ok\n");

  std::string summary =
      "the daemon answers on its control socket and every route it knows "
      "replies within the limits set for it";
  // With a width of 80 the summary starts at column 20: two for the dash, twelve for auto_connect,
  // two spaces, then "ok (". The first line ends at 79 characters, and the next word, knows, would
  // take it to 85, so it moves down and is indented to column 20 again.
  StringWriter w(80);
  writeDoctorText(w, "warn", {{"daemon", "ok", summary}, {"auto_connect", "warn", "disabled"}},
                  nullptr);
  EXPECT_EQ(w.str(),
            "overall:  warn\n"
            "- daemon        ok (the daemon answers on its control socket and every route it\n"
            "                    knows replies within the limits set for it)\n"
            "- auto_connect  warn (disabled)\n");
}

// The hook receives a check's name, status and summary together with the daemon status, and the
// three strings it returns are printed in their place. It needs a status to work from, so with a
// null one the check is printed as it came.
TEST(DoctorReport, RuntimeCheckGoesThroughTheHookOnlyWithAStatus) {
  int calls = 0;
  RuntimeCheckForText hook = [&calls](std::string_view name, std::string_view status,
                                      std::string_view summary, const state::DaemonStatus& st) {
    ++calls;
    return std::tuple{std::string(name), std::string(status),
                      std::string(summary) + " mode=" + st.ModeSummaryText()};
  };
  state::DaemonStatus st;
  st.Mode.Transport = "proxy";
  StringWriter with, without;
  writeDoctorText(with, "ok", {{"runtime", "ok", "idle"}}, &st, hook);
  writeDoctorText(without, "ok", {{"runtime", "ok", "idle"}}, nullptr, hook);
  EXPECT_EQ(with.str(), "overall:  ok\n- runtime  ok (idle mode=proxy)\n");
  EXPECT_EQ(without.str(), "overall:  ok\n- runtime  ok (idle)\n");
  // Two reports were written with the hook, but only the one with a status called it.
  EXPECT_EQ(calls, 1);

  StringWriter unchanged;  // with no hook the check is shown as received
  writeDoctorText(unchanged, "ok", {{"runtime", "ok", "idle"}}, &st);
  EXPECT_EQ(unchanged.str(), without.str());
}

// Target, route and tunnel_strategy are printed even when empty, as the bare tunnel_strategy label
// shows. The other rows appear only when their field is set.
TEST(TraceReport, ThreeLinesAndTheFullForm) {
  StringWriter w;
  writeTraceText(w, {.Target = "example.test:443", .Route = "direct"});
  EXPECT_EQ(w.str(),
            "target:           example.test:443\n"
            "route:            direct\n"
            "tunnel_strategy:  \n");
  StringWriter full;
  // The rows do not follow the order of these fields, which is that of the struct's declaration:
  // the runtime rows and the live interface are printed ahead of the route.
  writeTraceText(full, {.Target = "t",
                        .Route = "veltovpn",
                        .MatchedRoute = "proxy",
                        .RouteFallback = "f",
                        .RouteSource = "rules",
                        .RouteRule = "r",
                        .RouteInput = "domain",
                        .DNSAction = "fake-ip",
                        .RuntimeState = "connected",
                        .RuntimeKind = "veltovpn",
                        .LiveRouteInterface = "velto0",
                        .SelectedNodeID = "a",
                        .ConnectedNodeID = "b",
                        .TunnelStrategy = "pool"});
  EXPECT_EQ(full.str(),
            "target:                t\n"
            "runtime_state:         connected\n"
            "runtime_kind:          veltovpn\n"
            "live_route_interface:  velto0\n"
            "route:                 veltovpn\n"
            "matched_route:         proxy\n"
            "route_fallback:        f\n"
            "route_source:          rules\n"
            "route_rule:            r\n"
            "route_input:           domain\n"
            "dns_action:            fake-ip\n"
            "tunnel_strategy:       pool\n"
            "selected_node_id:      a\n"
            "connected_node_id:     b\n");
}

TEST(AccountReport, SignedOutAndIn) {
  StringWriter out;
  // A null pointer means signed out, and the text is then one unaligned line. The JSON counterpart
  // is an empty optional, which is written as null.
  writeUserText(out, nullptr);
  EXPECT_EQ(out.str(), "user: <none>\n");
  StringWriter j;
  ASSERT_TRUE(writeJSON(j, std::optional<state::UserInfo>{}));
  EXPECT_EQ(j.str(), "null\n");

  state::UserInfo u;
  u.Email = "a@velto.test";
  // Four rows are fixed, so an empty user number or role leaves a bare label. Expiry, days left
  // and device count stay out until they are set.
  StringWriter four;
  writeUserText(four, &u);
  EXPECT_EQ(four.str(),
            "email:          a@velto.test\nuser_number:    \nrole:           \n"
            "email_checked:  false\n");

  u.EmailChecked = true;
  // The fraction is cut off, not rounded: 5.6 seconds prints as 05.
  u.ExpireAt = Time::FromCivil(2027, 1, 2, 3, 4, 5, 600000000);
  // A negative count is still shown, so the row must not depend on the value being above zero.
  u.LeftDays = -3;
  u.MaxDeviceCount = 5;
  StringWriter all;
  writeUserText(all, &u);
  EXPECT_EQ(all.str(),
            "email:             a@velto.test\nuser_number:       \nrole:              \n"
            "email_checked:     true\nexpire_at:         2027-01-02T03:04:05Z\n"
            "left_days:         -3\nmax_device_count:  5\n");
}

std::vector<state::LogEntry> entries(int n) {
  std::vector<state::LogEntry> out;
  for (int i = 0; i < n; ++i) {
    // The modulo keeps the seconds valid for any count, at the price of times that repeat: entry
    // 60 has the same time as entry 0. Only the message tells such entries apart.
    out.push_back({Time::FromCivil(2026, 12, 17, 8, 0, i % 60, 250000000), "INFO", "daemon",
                   "line " + std::to_string(i)});
  }
  return out;
}

// The hint about --all and --lines appears only when fewer entries are shown than exist, as with
// 200 of 500. Otherwise the header gives a single number.
TEST(LogReport, CountsFilesAndSources) {
  struct Case {
    const char* where;
    int shown, total;
    bool all;
    std::string want_head;
  } cases[] = {
      {"all shown", 150, 150, false, "lines: 150\n"},
      {"cut to the limit", 200, 500, false, "lines: 200 of 500 (use --all or --lines N)\n"},
      {"--all", 500, 500, true, "lines: 500\n"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    // The writer gets only the entries to show. It cannot know what was left out, so the total is
    // passed separately.
    writeLogsText(w, entries(c.shown), {}, c.total, c.all);
    EXPECT_EQ(w.str().substr(0, w.str().find('\n') + 1), c.want_head) << c.where;
    // One newline per entry plus one for the header, so 200 entries make 201. This holds because
    // the messages contain no line breaks and no log files are listed.
    EXPECT_EQ(std::count(w.str().begin(), w.str().end(), '\n'), c.shown + 1) << c.where;
  }
  // The list of files is printed even when there is nothing to show, and it comes before the empty
  // marker.
  StringWriter empty;
  writeLogsText(empty, {}, {{"daemon", "/var/log/velto/velto.log"}, {"agent", "/tmp/a.log"}}, 0,
                false);
  EXPECT_EQ(empty.str(),
            "log_files:\n  daemon: /var/log/velto/velto.log\n  agent: /tmp/a.log\nlogs: <empty>\n");
  // A source made of blanks loses its brackets, and " proxy " is trimmed. Control characters in a
  // message are written as hex escapes, so an escape byte cannot act on the terminal and a newline
  // cannot split an entry in two. In the expected text, \x0ab is the escaped newline followed by
  // the letter b.
  StringWriter sources;
  writeLogsText(sources,
                {{Time::FromCivil(2026, 12, 17, 8, 0, 0, 5), "WARN", "  ", "no source"},
                 {Time::FromCivil(2026, 12, 17, 8, 0, 1), "DEBUG", " proxy ", "a\x1b[0m\nb"}},
                {}, 2, false);
  EXPECT_EQ(sources.str(),
            "lines: 2\n2026-12-17T08:00:00Z [WARN] no source\n"
            "2026-12-17T08:00:01Z [DEBUG] [proxy] a\\x1b[0m\\x0ab\n");
}

// Checks the ranking of result words in the three functions that build the overall word. A more
// severe word replaces the current one, an equal one does not, and unknown or empty words have no
// say.
TEST(RepairReport, OverallResultFold) {
  using state::ControlPlaneHelperRepairResult;
  using state::DNSRepairResult;
  using state::KillSwitchStatus;
  struct Case {
    const char* where;
    std::string proxy, vpn;
    // An empty optional stands for an area without a report. It reaches the functions as an unset
    // DNS part or a null pointer, which must leave the word as it is.
    std::optional<std::string> dns;
    std::optional<KillSwitchStatus> ks;
    std::optional<std::string> helper;
    std::string want;
  } cases[] = {
      {"already_ok and repaired", "already_ok", "repaired", {}, {}, {}, "repaired"},
      {"externally_managed and noop",
       "externally_managed",
       "noop",
       {},
       {},
       {},
       "externally_managed"},
      {"a failed DNS repair", "noop", "noop", "failed", {}, {}, "failed"},
      {"equal ranks: the first stays", "repaired", "released", {}, {}, {}, "repaired"},
      {"an unknown word never wins", "partial", "noop", {}, {}, {}, "noop"},
      {"an empty word never wins", "", "", "", {}, {}, "noop"},
      {"an unguarded kill switch",
       "already_ok",
       "noop",
       {},
       KillSwitchStatus{.Enabled = true, .Guard = "unenforced"},
       {},
       "verify_failed"},
      {"an unguarded kill switch keeps failed",
       "failed",
       "noop",
       {},
       KillSwitchStatus{.Enabled = true},
       {},
       "failed"},
      {"a guarded kill switch",
       "noop",
       "noop",
       {},
       KillSwitchStatus{.Enabled = true, .Guard = "active"},
       {},
       "noop"},
      {"a kill switch that is off",
       "noop",
       "noop",
       {},
       KillSwitchStatus{.Enabled = false},
       {},
       "noop"},
      {"helper failed after verify_failed", "verify_failed", "noop", {}, {}, "failed", "failed"},
      {"helper already_ok after repaired", "repaired", "noop", {}, {}, "already_ok", "repaired"},
  };
  for (const Case& c : cases) {
    state::VPNRepairResult vpn{.Result = c.vpn};
    if (c.dns) vpn.DNS = DNSRepairResult{.Result = *c.dns};
    // The word is passed along a chain: proxy, VPN and DNS first, then the kill switch, then the
    // helper. For example, verify_failed from the proxy survives a noop VPN and a null kill
    // switch, and then gives way to the helper's failed.
    std::string word = repairOverallResult({{.Result = c.proxy}}, {vpn});
    // An enabled kill switch whose guard is anything but active counts as verify_failed. That
    // beats already_ok but not failed. A disabled one adds nothing, even though its guard word is
    // empty.
    word = repairOverallResultWithKillSwitch(word, c.ks ? &*c.ks : nullptr);
    std::optional<ControlPlaneHelperRepairResult> helper;
    if (c.helper) helper = ControlPlaneHelperRepairResult{.Result = *c.helper};
    word = repairOverallResultWithControlPlaneHelper(word, helper ? &*helper : nullptr);
    EXPECT_EQ(word, c.want) << c.where;
  }
}

TEST(RepairReport, TextAndJSON) {
  state::ProxyRepairResult proxy{.Result = "repaired",
                                 .Reason = "pac restored",
                                 .Desired = "pac",
                                 .Hint = "reopen the browser"};
  state::VPNRepairResult vpn{.Result = " ", .DNS = state::DNSRepairResult{}};
  // Mode, BlockMode and LANPolicy do not show up in the repair text, which gives only the on or
  // off word and the guard here.
  state::KillSwitchStatus ks{.Enabled = true,
                             .Mode = "lockdown",
                             .Guard = "active",
                             .BlockMode = "strict",
                             .LANPolicy = "private-subnets"};
  // The helper's last error is printed as its hint.
  state::ControlPlaneHelperRepairResult helper{.Result = "failed", .LastError = "no socket"};
  StringWriter w;
  writeRepairText(w, "failed", &proxy, &vpn, &ks, &helper);
  EXPECT_EQ(w.str(),
            "result:                failed\n"
            "proxy:                 repaired (pac restored) hint=reopen the browser\n"
            "vpn:                   <none>\n"
            "dns:                   <none> (transports_reset=0 inflight_interrupted=0)\n"
            "kill_switch:           on guard=active\n"
            "control_plane_helper:  failed hint=no socket\n");
  StringWriter bare;
  writeRepairText(bare, "", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.str(), "result:  <none>\n");
  // An empty guard adds no guard= part. Platform, LAN permission and last error are appended to
  // the on or off word when set.
  state::KillSwitchStatus lan{
      .Enabled = false, .Platform = "nftables", .AllowLAN = true, .LastError = "e"};
  EXPECT_EQ(killSwitchRepairAreaText(lan), "off platform=nftables allow_lan=on last_error=e");

  // Areas without a value are left out of the JSON instead of being written as null, and so are
  // the empty fields inside the proxy result.
  StringWriter j;
  ASSERT_TRUE(writeJSON(
      j, repairResult{.Result = "repaired", .Proxy = state::ProxyRepairResult{.Result = "noop"}}));
  EXPECT_EQ(j.str(),
            "{\n  \"result\": \"repaired\",\n  \"proxy\": {\n    \"result\": \"noop\"\n  }\n}\n");
}

TEST(ProxyReports, RepairAndListen) {
  struct Case {
    state::ProxyRepairResult r;
    std::string want;
  } cases[] = {
      {{.Result = "noop", .Reason = "nothing to do", .Actual = "off"},
       "result:  noop\nreason:  nothing to do\n"},
      {{.Result = "repaired", .Reason = "  ", .Desired = "pac", .Actual = "off", .Hint = "h"},
       "result:   repaired\ndesired:  pac\nreason:   <none>\nactual:   off\nhint:     h\n"},
      {{}, "result:  <none>\n"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    writeProxyRepairText(w, c.r);
    EXPECT_EQ(w.str(), c.want);
  }

  // The text lists every listener in the order given, as kind and address, and does not show the
  // names. The final true adds the line about reconnecting.
  std::vector<state::Listener> listeners = {{"web", "http", "127.0.0.1:1081"},
                                            {"socks", "socks5", "127.0.0.1:1080"},
                                            {"web2", "http", "127.0.0.1:9"}};
  StringWriter text;
  writeProxyListenText(text, listeners, true);
  EXPECT_EQ(text.str(),
            "http://127.0.0.1:1081\nsocks5://127.0.0.1:1080\nhttp://127.0.0.1:9\n"
            "saved; reconnect to apply\n");
  // The JSON has one field per kind instead of a list. Only the HTTP listener is passed in, so
  // socks5 is written as an empty string and not left out.
  StringWriter j;
  ASSERT_TRUE(writeJSON(j, newProxyListenOutput({listeners[0]}, false)));
  EXPECT_EQ(j.str(),
            "{\n  \"socks5\": \"\",\n  \"http\": \"http://127.0.0.1:1081\",\n"
            "  \"applies_on_reconnect\": false\n}\n");
}

TEST(ModeText, EdgeCases) {
  // The stored policy bypass-region is printed as direct-region. The PAC address is put together
  // from port and version, so 18080 and "3" give the port followed by /pac?v=3.
  state::ModeState proxy;
  proxy.Transport = "proxy";
  proxy.Policy = "bypass-region";
  proxy.Region = "cn";
  proxy.PACPort = 18080;
  proxy.PACVersion = "3";
  StringWriter a;
  writeModeText(a, nullptr, proxy);
  EXPECT_EQ(a.str(),
            "transport:      proxy\npolicy:         direct-region\nregion:         cn\n"
            "system_proxy:   <none>\nlocal_proxy:    <none>\nlocal_network:  direct\n"
            "proxy_lan:      false\npac_url:        http://127.0.0.1:18080/pac?v=3\n");

  // For this transport the split profile and its commands take the place of the policy, region and
  // system proxy rows. A blank PAC version drops the ?v= part of the address.
  state::ModeState vpn;
  vpn.Transport = "veltovpn";
  vpn.SplitProfile.DefaultRoute = "proxy";
  vpn.SplitProfile.GFWList = true;
  vpn.PACPort = 18080;
  vpn.PACVersion = " ";
  StringWriter b;
  writeModeText(b, nullptr, vpn);
  // The raw profile was passed in, so the writer has to normalize it itself to match. The expected
  // texts come from the profile's own methods, which leaves the layout as the thing tested.
  state::SplitProfileState norm = vpn.SplitProfile.Normalized();
  std::string want = "transport:      veltovpn\nsplit_profile:  " + norm.RuleSummary() + "\n";
  // The row exists only when there is a short command. Its label is as long as local_network, so
  // the value column stays the same either way.
  if (!norm.ShortCommand().empty()) want += "short_command:  " + norm.ShortCommand() + "\n";
  want += "full_command:   " + norm.FullCommand() +
          "\nlocal_proxy:    <none>\nlocal_network:  direct\nproxy_lan:      false\n"
          "pac_url:        http://127.0.0.1:18080/pac\n";
  EXPECT_EQ(b.str(), want);
  EXPECT_FALSE(norm.FullCommand().empty());

  // The stored mode says only auto. With the status of a connected daemon the first line also
  // names the tunnel in use, and with a null status it cannot.
  state::DaemonStatus st;
  st.DaemonState = "running";
  st.Mode.Transport = "auto";
  st.TunnelState = "connected";
  st.TunnelKind = "wireguard";
  state::ModeState autom;
  autom.Transport = "auto";
  StringWriter c, d;
  writeModeText(c, &st, autom);
  writeModeText(d, nullptr, autom);
  EXPECT_EQ(c.str().substr(0, c.str().find('\n')), "transport:      auto (wireguard)");
  EXPECT_EQ(d.str().substr(0, d.str().find('\n')), "transport:      auto");
}

TEST(PathsAndImport, TextAndJSON) {
  // HistoryFile and ControlAddr appear only in the JSON; the text leaves them out. The empty
  // RuntimeDir keeps its row in the text and its key in the JSON.
  config::Paths p{.ConfigDir = "/c",
                  .RuntimeDir = "",
                  .LogDir = "/l",
                  .StateFile = "/c/state.json",
                  .CredentialsKeyFile = "/c/key",
                  .HistoryFile = "/c/history",
                  .ProfilesDir = "/c/profiles",
                  .SocketPath = "/r/s",
                  .PIDFile = "/r/pid",
                  .ControlAddr = "/r/s"};
  StringWriter t;
  writePathsText(t, p);
  EXPECT_EQ(t.str(),
            "config_dir:            /c\n"
            "runtime_dir:           \n"
            "log_dir:               /l\n"
            "state_file:            /c/state.json\n"
            "credentials_key_file:  /c/key\n"
            "profiles_dir:          /c/profiles\n"
            "socket_path:           /r/s\n"
            "pid_file:              /r/pid\n");
  // The keys are the field names as spelled in the struct, unlike the lower-case labels of the
  // text, so renaming a field must not change them unnoticed.
  StringWriter j;
  ASSERT_TRUE(writeJSON(j, p));
  EXPECT_EQ(
      j.str(),
      "{\n  \"ConfigDir\": \"/c\",\n  \"RuntimeDir\": \"\",\n  \"LogDir\": \"/l\",\n"
      "  \"StateFile\": \"/c/state.json\",\n  \"CredentialsKeyFile\": \"/c/key\",\n"
      "  \"HistoryFile\": \"/c/history\",\n  \"ProfilesDir\": \"/c/profiles\",\n"
      "  \"SocketPath\": \"/r/s\",\n  \"PIDFile\": \"/r/pid\",\n  \"ControlAddr\": \"/r/s\"\n}\n");

  // The domain and node counts differ, so passing them in the wrong order would show. The longest
  // label, 29 characters with its colon, puts the values at column 31.
  StringWriter q;
  writeQTImportText(q, "/home/u/.config/velto.ini", 3, 12, true);
  EXPECT_EQ(q.str(),
            "path:                          /home/u/.config/velto.ini\n"
            "imported_domains:              3\n"
            "imported_nodes:                12\n"
            "imported_remembered_password:  true\n");
}

}  // namespace
}  // namespace velto::app
