/*
 * Checks the doctor report that is built from a daemon status and the configuration paths on disk.
 * Each test takes a ready-made status, edits a copy where needed, builds the report over a
 * temporary pair of directories and looks at its rows or its overall verdict. Golden files fix
 * whole reports, a table fixes the rules of single rows, and further tests cover the directories,
 * the PAC file and the runtime row's text form. Row names and their order are part of what is
 * checked, since some tests find rows by position.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "diag/diag.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::diag {
namespace {

namespace fs = std::filesystem;
using testing::FullVPNDaemonStatus;
using testing::MinimalDaemonStatus;
using testing::ProxyDaemonStatus;
using testing::TempDir;
using testing::WithKillSwitch;

// A configuration and a runtime directory that exist, and where the PAC file goes.
struct Dirs {
  TempDir tmp;
  config::Paths paths;
  Dirs() {
    paths.ConfigDir = (tmp / "config").string();
    paths.RuntimeDir = (tmp / "run").string();
    fs::create_directories(paths.ConfigDir);
    fs::create_directories(paths.RuntimeDir);
  }
  // Worked out from paths at each call, so it follows a test that edits them.
  std::string pacFile() const { return config::ProxyPACFile(paths); }
  void writePAC(const std::string& content) const {
    // The constructor does not make the PAC file's own folder, and a folder that already exists is
    // no error here.
    fs::create_directories(fs::path(pacFile()).parent_path());
    testing::WriteFile(pacFile(), content);
  }
  // The report's JSON with the temporary folder written "<tmp>", so the golden files hold.
  std::string golden(const state::DoctorReport& report) const {
    std::string text = json::MarshalIndent(report, "", "  ") + "\n";
    const std::string root = tmp.path().string();
    // Each pass searches from the start again. The loop ends because the replacement does not
    // contain the root, so every pass leaves one occurrence fewer.
    for (size_t at; (at = text.find(root)) != std::string::npos;)
      text.replace(at, root.size(), "<tmp>");
    return text;
  }
};

// The pointer leads into the report's own list, so it is valid only while that report lives and
// its rows are not changed. Use RowOf on a temporary.
const state::DoctorCheck* Find(const state::DoctorReport& r, std::string_view name) {
  for (const state::DoctorCheck& c : r.Checks) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// A copy of the row (the report may be a temporary); an empty row when absent.
state::DoctorCheck RowOf(const state::DoctorReport& r, std::string_view name) {
  // With an empty row, a missing one fails the caller's comparison, where following a null pointer
  // would crash the whole test program.
  const state::DoctorCheck* c = Find(r, name);
  return c ? *c : state::DoctorCheck{};
}

std::vector<std::string> Names(const state::DoctorReport& r) {
  std::vector<std::string> out;
  for (const state::DoctorCheck& c : r.Checks) out.push_back(c.Name);
  return out;
}

// Each fixture's whole report against its golden file (VELTO_UPDATE_GOLDEN=1 rewrites them).
TEST(DoctorReport, GoldenReports) {
  struct Case {
    const char* golden;
    state::DaemonStatus status;
    std::string pac;  // written as the current PAC file when not empty
  } cases[] = {
      {"minimal.json", MinimalDaemonStatus(), ""},
      {"full_vpn.json", FullVPNDaemonStatus(), ""},
      {"proxy.json", ProxyDaemonStatus(),
       "function FindProxyForURL(url, host) { return \"SOCKS5 127.0.0.1:1080; PROXY "
       "127.0.0.1:1080; DIRECT\"; }\n"},
      {"proxy_pac_mismatch.json", ProxyDaemonStatus(),
       "function FindProxyForURL(url, host) { return \"PROXY localhost:1080; DIRECT\"; }\n"},
      {"kill_switch_active_error.json",
       WithKillSwitch(FullVPNDaemonStatus(), "active", "nft: busy"), ""},
      {"kill_switch_degraded.json", WithKillSwitch(MinimalDaemonStatus(), "degraded"), ""},
      {"kill_switch_inactive.json", WithKillSwitch(FullVPNDaemonStatus(), "inactive"), ""},
  };
  // Only the presence of the variable counts, so setting it to 0 rewrites the files too.
  const bool update = std::getenv("VELTO_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    // Fresh directories for each case keep one case's PAC file out of the next report.
    Dirs d;
    if (!c.pac.empty()) d.writePAC(c.pac);
    std::string got = d.golden(BuildDoctorReport(d.paths, c.status));
    fs::path file = fs::path(VELTO_DIAG_TESTDATA) / c.golden;
    // In an update run the file is written just before it is read, so the comparison passes
    // whatever the report says; the changed golden files themselves have to be looked at.
    if (update) testing::WriteFile(file, got);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(got, testing::ReadFile(file)) << c.golden;
  }
}

TEST(DoctorReport, MinimalStatusHasThirteenRowsInOrder) {
  Dirs d;
  state::DoctorReport r = BuildDoctorReport(d.paths, MinimalDaemonStatus());
  EXPECT_EQ(Names(r), (std::vector<std::string>{
                          "config_dir", "runtime_dir", "daemon", "runtime", "kill_switch",
                          "catalog", "api_url", "control_plane_dns", "auto_connect",
                          "selected_node", "proxy_listener", "pac_service", "system_proxy_state"}));
  EXPECT_EQ(r.Overall, "warn");
  EXPECT_EQ(Find(r, "system_proxy_state")->Summary, "agent=missing");
  EXPECT_EQ(Find(r, "system_proxy_state")->Status, "warn");
  for (const state::DoctorCheck& c : r.Checks) {
    EXPECT_FALSE(c.Name.starts_with("wintun_")) << "on linux no Wintun row: " << c.Name;
  }

  // The full status adds its optional rows at their places.
  state::DoctorReport full = BuildDoctorReport(d.paths, FullVPNDaemonStatus());
  // This makes twenty rows: connected_node takes the place of selected_node, and seven more stand
  // between pac_service and system_proxy_state, which stays last.
  EXPECT_EQ(Names(full),
            (std::vector<std::string>{
                "config_dir",           "runtime_dir",    "daemon",         "runtime",
                "kill_switch",          "catalog",        "api_url",        "control_plane_dns",
                "auto_connect",         "connected_node", "proxy_listener", "pac_service",
                "control_plane_helper", "vpn_interface",  "vpn_routes",     "vpn_dns",
                "vpn_revert",           "dns_lockdown",   "split_policy",   "system_proxy_state"}));
}

// One row of a varied status: its status word and summary.
TEST(DoctorReport, RowRules) {
  struct Case {
    const char* where;
    state::DaemonStatus status;
    const char* row;
    const char* word;     // empty: the row must be absent
    std::string summary;  // empty: not compared
  };
  // The status is taken by value, so the edit touches a copy and each case starts from an
  // unchanged fixture.
  auto with = [](state::DaemonStatus st, auto edit) {
    edit(st);
    return st;
  };
  // The transport is set to proxy while nothing else changes; the proxy_dns row must then appear
  // and read "off".
  state::DaemonStatus proxy_off =
      with(MinimalDaemonStatus(), [](auto& s) { s.Mode.Transport = "proxy"; });
  // The configuration block is present either way, so these cases show that its Active flag, not
  // its presence, brings in the VPN rows.
  auto net_status = [&](bool active) {
    return with(MinimalDaemonStatus(), [active](auto& s) {
      s.NetworkConfig = state::NetworkConfigStatus{.Active = active};
    });
  };
  // State and IPv4 stay fixed, so the IPv6 word alone decides. "leaking" warns and "leak" does
  // not, which rules out matching on the shared beginning.
  auto lockdown = [&](const char* v6) {
    return with(MinimalDaemonStatus(), [v6](auto& s) {
      s.DNSLockdown = state::DNSLockdownStatus{.State = "active", .IPv4 = "ok", .IPv6 = v6};
    });
  };
  // With a capacity of 100 the entry count is also the percentage: 80 entries warn and 79 are
  // still fine. The edit relies on the full VPN fixture having a split policy with a fake-IP part.
  auto fake_ip = [&](int64_t entries) {
    return with(FullVPNDaemonStatus(), [entries](auto& s) {
      s.SplitPolicy->FakeIP->Entries = entries;
      s.SplitPolicy->FakeIP->Capacity = 100;
    });
  };
  Case cases[] = {
      {"proxy transport without its runtime", proxy_off, "proxy_dns", "ok", "off"},
      {"network configuration not active", net_status(false), "vpn_interface", "", ""},
      {"network configuration active, empty lists", net_status(true), "vpn_routes", "ok",
       "routes=<none>"},
      {"network configuration active, empty DNS", net_status(true), "vpn_dns", "ok", "off"},
      {"network configuration active, no interface", net_status(true), "vpn_interface", "ok",
       "name=<none> addresses=<none>"},
      {"auto-connect on, blank target",
       with(MinimalDaemonStatus(),
            [](auto& s) {
              s.AutoConnect = "on";
              // A target made only of blanks is shown as none.
              s.ReconnectTarget = "   ";
            }),
       "auto_connect", "ok", "on target=<none>"},
      {"auto-connect on, smart start",
       with(MinimalDaemonStatus(),
            [](auto& s) {
              // The blanks around the source and the capitals in the target must not keep this
              // from being recognised as a smart start.
              s.AutoConnect = "on";
              s.ReconnectSource = " smart ";
              s.ReconnectTarget = "SMART CONNECTION";
            }),
       "auto_connect", "info", "on; no reconnect history, startup uses smart connect"},
      {"stale catalog signed out",
       with(MinimalDaemonStatus(), [](auto& s) { s.CatalogStale = true; }), "catalog", "info",
       "stale refresh=unknown"},
      {"stale catalog signed in",
       with(MinimalDaemonStatus(),
            [](auto& s) {
              // The same stale catalog is only "info" in the case above; being signed in raises it
              // to a warning.
              s.CatalogStale = true;
              s.AuthState = "logged_in";
              s.CatalogRefresh = "failed";
            }),
       "catalog", "warn", "stale refresh=failed"},
      {"kill switch active with a last error", WithKillSwitch(MinimalDaemonStatus(), "active", "x"),
       "kill_switch", "warn", ""},
      {"kill switch inactive", WithKillSwitch(MinimalDaemonStatus(), "inactive"), "kill_switch",
       "error", ""},
      {"kill switch without a guard word", WithKillSwitch(MinimalDaemonStatus(), ""), "kill_switch",
       "error", ""},
      {"kill switch active", WithKillSwitch(MinimalDaemonStatus(), "active"), "kill_switch", "ok",
       ""},
      {"IPv6 family word leak", lockdown("leak"), "dns_lockdown", "ok", ""},
      {"IPv6 family word leaking", lockdown("leaking"), "dns_lockdown", "warn", ""},
      {"fake-IP pool 80 % full", fake_ip(80), "split_policy", "warn", ""},
      {"fake-IP pool 79 % full", fake_ip(79), "split_policy", "ok", ""},
      {"agent times in whole seconds",
       with(MinimalDaemonStatus(),
            [](auto& s) {
              // Fractions are cut off, not rounded: 1700000000 seconds plus 999999999 nanoseconds
              // still prints as 22:13:20.
              s.SystemProxyAgent = state::SystemProxyAgentStatus{
                  .State = "running",
                  .LastRepairAt = Time::FromUnix(1700000000, 999999999),
                  .RecentConflictCount = 2,
                  .BackoffUntil = Time::FromUnix(1700000060, 1)};
            }),
       "system_proxy_state", "ok",
       "agent=running backoff_until=2023-11-14T22:14:20Z recent_conflicts=2 "
       "last_repair_at=2023-11-14T22:13:20Z"},
      {"agent in another state",
       with(MinimalDaemonStatus(),
            [](auto& s) { s.SystemProxyAgent = state::SystemProxyAgentStatus{.State = " "}; }),
       "system_proxy_state", "warn", "agent=unknown"},
  };
  // The cases write no files, so one pair of directories can serve them all.
  Dirs d;
  for (const Case& c : cases) {
    state::DoctorReport r = BuildDoctorReport(d.paths, c.status);
    const state::DoctorCheck* row = Find(r, c.row);
    // Wrapped in a string_view because comparing two char pointers would compare addresses, not
    // text.
    if (std::string_view(c.word).empty()) {
      EXPECT_EQ(row, nullptr) << c.where;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.where;
    EXPECT_EQ(row->Status, c.word) << c.where << ": " << row->Summary;
    if (!c.summary.empty()) EXPECT_EQ(row->Summary, c.summary) << c.where;
  }
  // Active network configuration: all four VPN rows, or none.
  state::DoctorReport r = BuildDoctorReport(d.paths, net_status(true));
  for (const char* name : {"vpn_interface", "vpn_routes", "vpn_dns", "vpn_revert"}) {
    EXPECT_NE(Find(r, name), nullptr) << name;
  }
}

// The first "error" decides; "warn" otherwise; "info" rows count as "ok".
TEST(DoctorReport, OverallRule) {
  Dirs d;
  state::DaemonStatus healthy = ProxyDaemonStatus();
  healthy.ProxyRuntimeActive = false;
  healthy.CatalogStale = true;  // "info" while signed out
  healthy.AuthState = "logged_out";
  healthy.SelectedProfile = state::Profile{.ID = "p-office", .Name = "Office"};
  healthy.ConnectedNode.reset();
  healthy.Mode.Transport = "veltovpn";
  state::DoctorReport ok = BuildDoctorReport(d.paths, healthy);
  // On failure the whole report is printed, which shows the row that spoiled the verdict.
  EXPECT_EQ(ok.Overall, "ok") << d.golden(ok);
  EXPECT_EQ(Find(ok, "catalog")->Status, "info");

  // An error row before a warn row: "error".
  state::DaemonStatus broken = WithKillSwitch(MinimalDaemonStatus(), "inactive");
  // The kill switch row comes early and the proxy agent's warning comes last, so a rule that let
  // the last bad row win would give "warn" here.
  state::DoctorReport err = BuildDoctorReport(d.paths, broken);
  EXPECT_EQ(Find(err, "system_proxy_state")->Status, "warn");
  EXPECT_EQ(err.Overall, "error");
}

// The two directory look-ups: a removed directory is "missing:", a file in a directory's place
// an error of its own (root ignores modes; ENOTDIR does not).
TEST(DoctorReport, DirectoryChecks) {
  Dirs d;
  fs::remove_all(d.paths.RuntimeDir);
  testing::WriteFile(d.tmp / "plain", "x");
  // The path runs through a regular file, so the look-up fails with ENOTDIR, not with a plain "no
  // such file".
  d.paths.ConfigDir = (d.tmp / "plain" / "config").string();
  state::DoctorReport r = BuildDoctorReport(d.paths, MinimalDaemonStatus());
  // The first two rows are config_dir and runtime_dir, as the order test above fixes. A failed
  // look-up is an error, a missing directory only a warning.
  EXPECT_EQ(r.Checks[0].Status, "error");
  EXPECT_EQ(r.Checks[0].Summary, "stat failed: stat " + d.paths.ConfigDir + ": not a directory");
  EXPECT_EQ(r.Checks[1].Status, "warn");
  EXPECT_EQ(r.Checks[1].Summary, "missing: " + d.paths.RuntimeDir);
  EXPECT_EQ(r.Overall, "error");
}

// The PAC row over the file as found: missing, unreadable, naming another endpoint.
TEST(DoctorReport, PACServiceRow) {
  // Port and version must agree with the proxy status fixture, which supplies both.
  const std::string effective = "effective=pac http://127.0.0.1:18090/pac?v=7";
  {
    Dirs d;
    const state::DoctorCheck row =
        RowOf(BuildDoctorReport(d.paths, ProxyDaemonStatus()), "pac_service");
    EXPECT_EQ(row.Status, "warn");
    EXPECT_EQ(row.Summary, "pac file missing: " + d.pacFile() + " " + effective);
  }
  {
    Dirs d;
    fs::create_directories(d.pacFile());  // a directory reads as EISDIR
    const state::DoctorCheck row =
        RowOf(BuildDoctorReport(d.paths, ProxyDaemonStatus()), "pac_service");
    EXPECT_EQ(row.Status, "error");
    EXPECT_EQ(row.Summary,
              "pac file read failed: read " + d.pacFile() + ": " + "is a directory " + effective);
  }
  {
    Dirs d;
    d.writePAC("return \"PROXY localhost:1080; DIRECT\";");
    const state::DoctorCheck row =
        RowOf(BuildDoctorReport(d.paths, ProxyDaemonStatus()), "pac_service");
    EXPECT_EQ(row.Status, "warn");
    EXPECT_TRUE(row.Summary.ends_with(" pac_proxy=localhost:1080 active_listener=127.0.0.1:1080"))
        << row.Summary;
  }
  {
    Dirs d;
    state::DaemonStatus st = ProxyDaemonStatus();
    // No PAC file exists in this block either, yet the summary speaks of the port, so the port is
    // checked before the file. The effective part then carries no URL.
    st.Mode.PACPort = 0;
    const state::DoctorCheck row = RowOf(BuildDoctorReport(d.paths, st), "pac_service");
    EXPECT_EQ(row.Status, "warn");
    EXPECT_EQ(row.Summary, "pac port is not initialized effective=pac");
  }
}

TEST(DoctorReport, RuntimeCheckForText) {
  Dirs d;
  state::DaemonStatus st = FullVPNDaemonStatus();
  // With "auto" as the transport, the mode alone does not tell which tunnel is in use; the text
  // form adds the kind in brackets.
  st.Mode.Transport = "auto";
  st.TunnelKind = "wireguard";
  state::DoctorReport r = BuildDoctorReport(d.paths, st);
  // This copy is the report's own row, the form that RuntimeCheckForText must recognise before it
  // rewrites the summary.
  const state::DoctorCheck runtime = *Find(r, "runtime");
  state::DoctorCheck text = RuntimeCheckForText(runtime, st);
  EXPECT_NE(text.Summary, runtime.Summary);
  EXPECT_NE(text.Summary.find("mode=auto (wireguard)"), std::string::npos) << text.Summary;

  // A row built from another status, or another row, comes back unchanged.
  state::DaemonStatus later = st;
  // Another target means that the row no longer matches what this status would produce, so its
  // summary must be left alone.
  later.ConnectedTarget = "202";
  state::DoctorCheck stale = RuntimeCheckForText(runtime, later);
  EXPECT_EQ(stale.Summary, runtime.Summary);
  const state::DoctorCheck catalog = *Find(r, "catalog");
  EXPECT_EQ(RuntimeCheckForText(catalog, st).Summary, catalog.Summary);
}

}  // namespace
}  // namespace velto::diag
