// The desired system proxy over toggle, transport, live runtime and PAC port, and the ownership
// hints that mark the program's own settings.
#include "sysproxy/desired.h"

#include <gtest/gtest.h>

#include "privileged/privileged.h"

namespace velto::sysproxy {
namespace {

std::vector<state::Listener> listenersOn(std::string socks) {
  return {{.Name = "local-socks", .Scheme = " SOCKS5 ", .Address = std::move(socks)},
          {.Name = "local-http", .Scheme = "http", .Address = "127.0.0.1:1081"}};
}

state::PersistentState withMode(state::ModeState m) {
  state::PersistentState st;
  st.Mode = std::move(m);
  return st;
}

TEST(DesiredSystemProxy, OneTableOverToggleTransportRuntimeAndPACPort) {
  const state::ModeState proxy_pac{.Transport = "proxy",
                                   .Policy = "global",
                                   .SystemProxy = "on",
                                   .PACPort = 8090,
                                   .PACVersion = "3"};
  state::ModeState proxy_global = proxy_pac;
  proxy_global.LocalNetwork = "protected";
  state::ModeState locked_global = proxy_global;
  locked_global.SystemProxy = "lock";
  state::ModeState region = locked_global;
  region.ProxySplitProfile = {.DefaultRoute = "proxy", .DirectRegions = {"cn"}};
  state::ModeState gfw = locked_global;
  gfw.ProxySplitProfile = {.DefaultRoute = "proxy", .GFWList = true};
  state::ModeState no_port = proxy_pac;
  no_port.PACPort = 0;
  state::ModeState lock_on_vpn{.Transport = "veltovpn", .SystemProxy = " Lock-On "};
  state::ModeState on_vpn{.Transport = "veltovpn", .SystemProxy = "on"};
  state::ModeState off = proxy_global;
  off.SystemProxy = "off";
  state::ModeState bogus = proxy_global;
  bogus.SystemProxy = "sometimes";

  struct Case {
    const char* name;
    state::ModeState mode;
    bool runtimeActive;
    std::string socks;
    std::string want;  // "unmanaged", "error: ...", or the request's text with its lock
  };
  const Case cases[] = {
      {"lock-on with veltovpn", lock_on_vpn, false, "0.0.0.0:1080", "lock off"},
      {"on with veltovpn", on_vpn, false, "0.0.0.0:1080", "unmanaged"},
      {"on without a proxy runtime", proxy_global, false, "0.0.0.0:1080", "unmanaged"},
      {"off", off, true, "0.0.0.0:1080", "unmanaged"},
      {"not a toggle", bogus, true, "0.0.0.0:1080", "unmanaged"},
      {"local network direct needs the PAC", proxy_pac, true, "0.0.0.0:1080",
       "on pac http://127.0.0.1:8090/pac?v=3"},
      {"protected local network: global", proxy_global, true, "0.0.0.0:1080",
       "on global 127.0.0.1:1080"},
      {"lock, global on an IPv6 listener", locked_global, true, "[::]:1080",
       "lock global ::1:1080"},
      {"a region needs the PAC", region, true, "0.0.0.0:1080",
       "lock pac http://127.0.0.1:8090/pac?v=3"},
      {"the GFW list needs the PAC", gfw, true, "0.0.0.0:1080",
       "lock pac http://127.0.0.1:8090/pac?v=3"},
      {"no PAC port yet", no_port, true, "0.0.0.0:1080", "error: pac port is not ready"},
      {"socks5 without a port", proxy_global, true, "127.0.0.1",
       "error: parse shared proxy address \"127.0.0.1\": address 127.0.0.1: missing port in "
       "address"},
      {"no socks5 row", proxy_global, true, "", "error: no shared socks5 listener configured"},
  };
  for (const Case& c : cases) {
    systemProxySchedulerSnapshot snap{.state = withMode(c.mode), .runtimeActive = c.runtimeActive};
    if (!c.socks.empty()) {
      snap.listeners = listenersOn(c.socks);
    } else {
      snap.listeners = {{.Name = "local-http", .Scheme = "http", .Address = "127.0.0.1:1081"}};
    }
    Result<systemProxySchedulerDesiredState> d = systemProxySchedulerDesired(snap);
    std::string got;
    if (!d) {
      got = "error: " + d.error().Message();
    } else if (!d->managed) {
      got = "unmanaged";
    } else {
      got = std::string(d->lock ? "lock " : "on ") + privileged::formatProxyRequest(d->request);
    }
    EXPECT_EQ(got, c.want) << "where: " << c.name;
  }
}

TEST(DesiredSystemProxy, OwnershipHintsByVersionAndEndpoint) {
  struct Case {
    std::string version;
    std::string socks;
    std::vector<std::string> urls;
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"7",
       "0.0.0.0:1080",
       {"http://127.0.0.1:8090/pac?v=7", "http://127.0.0.1:8090/pac?v=6"},
       {"127.0.0.1:1080"}},
      {" 1 ", "127.0.0.1:1080", {"http://127.0.0.1:8090/pac?v=1"}, {"127.0.0.1:1080"}},
      {"abc", "[::]:1080", {"http://[::1]:8090/pac?v=abc"}, {"[::1]:1080"}},
      {"", "0.0.0.0:1080", {}, {"127.0.0.1:1080"}},
      {"2", "127.0.0.1", {"http://127.0.0.1:8090/pac?v=2", "http://127.0.0.1:8090/pac?v=1"}, {}},
  };
  for (const Case& c : cases) {
    systemProxySchedulerSnapshot snap{
        .state = withMode({.Transport = "proxy", .PACPort = 8090, .PACVersion = c.version}),
        .listeners = listenersOn(c.socks)};
    const VeltoProxyOwnershipHints h = systemProxyOwnershipHints(snap);
    EXPECT_EQ(h.PACPath, "/pac");
    EXPECT_EQ(h.PACURLs, c.urls) << "where: version " << c.version << " on " << c.socks;
    EXPECT_EQ(h.HTTPProxyEndpoints, c.endpoints) << "where: " << c.socks;
  }
  // Without a PAC port nothing of the PAC counts as the program's.
  systemProxySchedulerSnapshot no_port{.state = withMode({.PACVersion = "7"}),
                                       .listeners = listenersOn("0.0.0.0:1080")};
  EXPECT_TRUE(systemProxyOwnershipHints(no_port).PACURLs.empty());
}

TEST(DesiredSystemProxy, PollAndActualMatch) {
  auto snap = [](std::string toggle, std::string transport, bool active) {
    return systemProxySchedulerSnapshot{
        .state = withMode({.Transport = transport, .SystemProxy = toggle}),
        .runtimeActive = active};
  };
  EXPECT_TRUE(systemProxySchedulerShouldPoll(snap("lock", "veltovpn", false)));
  EXPECT_TRUE(systemProxySchedulerShouldPoll(snap("on", "proxy", true)));
  EXPECT_FALSE(systemProxySchedulerShouldPoll(snap("on", "proxy", false)));
  EXPECT_FALSE(systemProxySchedulerShouldPoll(snap("on", "veltovpn", true)));
  EXPECT_FALSE(systemProxySchedulerShouldPoll(snap("off", "proxy", true)));
  EXPECT_FALSE(systemProxySchedulerShouldPoll(snap("maybe", "proxy", true)));

  const privileged::ObservedProxyState off{};
  const privileged::ObservedProxyState pac{.PACEnabled = true, .PACURL = "http://x/pac"};
  const systemProxySchedulerDesiredState unmanaged{};
  const systemProxySchedulerDesiredState wants_pac{
      .managed = true, .request = {.Mode = "pac", .PacURL = "http://x/pac"}};
  EXPECT_TRUE(systemProxySchedulerMatchActual(privileged::MatchesProxyRequest, off, unmanaged));
  EXPECT_FALSE(systemProxySchedulerMatchActual(privileged::MatchesProxyRequest, pac, unmanaged));
  EXPECT_TRUE(systemProxySchedulerMatchActual(privileged::MatchesProxyRequest, pac, wants_pac));
  EXPECT_FALSE(systemProxySchedulerMatchActual(privileged::MatchesProxyRequest, off, wants_pac));
}

}  // namespace
}  // namespace velto::sysproxy
