// The mode logic: profiles in effect, mode kinds, the requests the setters build, region lists
// and the summaries.
#include <gtest/gtest.h>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/modes/mode_helpers.h"

namespace velto::gui {
namespace {

using fixtures::mode;

// Checks the mode helpers by value: each test builds modes, profiles or region lists, calls a
// helper and compares the result with a complete expected value or text. profile() makes both the
// inputs and the expected split profiles, so an expectation spells out route, region lists,
// GFWList and custom rules together. The setters return a new mode marked not valid, a request,
// which runtimeWithMode() then refuses to take as the current state.
SplitProfileInfo profile(const QString& route, QStringList direct = {}, QStringList proxy = {},
                         bool gfw = false, bool custom = false) {
  SplitProfileInfo p;
  p.present = true;
  p.defaultRoute = route;
  p.directRegions = std::move(direct);
  p.proxyRegions = std::move(proxy);
  p.gfwList = gfw;
  p.customRules = custom;
  return p;
}

TEST(ModeHelpers, KindsAndLegacyPolicies) {
  EXPECT_FALSE(isVeltoVPNSplit(mode("veltovpn", "")));
  EXPECT_EQ(modeDisplayName(mode("veltovpn", "")), "VeltoVPN Global");

  // The legacy region is trimmed and lower-cased, so " JP " becomes the direct region "jp" beside
  // a proxy default route.
  const ModeInfo bypass = mode("veltovpn", "bypass-region", " JP ");
  EXPECT_TRUE(isVeltoVPNSplit(bypass));
  EXPECT_EQ(currentVeltoVPNSplitProfile(bypass), profile("proxy", {"jp"}, {}, true, true));
  // "JPN" gives no region, yet the rest of the legacy profile stays as it was for "jp".
  EXPECT_EQ(currentVeltoVPNSplitProfile(mode("veltovpn", "bypass-region", "JPN")),
            profile("proxy", {}, {}, true, true));
  // proxy-region is the mirror image: the default route turns direct and the region moves to the
  // proxy list. Custom rules are off in a proxy profile built this way.
  EXPECT_EQ(proxySplitProfileFromLegacyPolicy("proxy-region", "de"),
            profile("direct", {}, {"de"}, true, false));

  // Policy case matters.
  EXPECT_FALSE(isVeltoVPNSplit(mode("veltovpn", "Split")));
  EXPECT_FALSE(isProxyGlobal(mode("proxy", "Split")));
  EXPECT_FALSE(isProxySplit(mode("proxy", "Split")));

  // The remembered policy decides before the profile does: " Global " wins although the profile
  // has a direct route and a region. Unlike the policy itself, it is matched with spaces and case
  // ignored.
  ModeInfo lastGlobal = mode("proxy", "split");
  lastGlobal.lastProxyPolicy = " Global ";
  lastGlobal.proxySplitProfile = profile("direct", {}, {"us"}, true);
  EXPECT_TRUE(isProxyGlobal(lastGlobal));

  // No profiles: the default proxy profile sends everything through the proxy.
  EXPECT_TRUE(isProxyGlobal(mode("proxy", "split")));
  // The same proxy default route as above, but GFWList alone is enough to make it a split.
  ModeInfo gfw = mode("proxy", "split");
  gfw.proxySplitProfile = profile("proxy", {}, {}, true);
  EXPECT_FALSE(isProxyGlobal(gfw));
  EXPECT_TRUE(isProxySplit(gfw));
  EXPECT_EQ(modeDisplayName(gfw), "Velto Proxy Split");

  const std::pair<ModeInfo, QString> names[] = {
      {mode("auto", ""), "Automatic"},
      {mode("wireguard", ""), "WireGuard"},
      {mode("veltovpn", "split"), "VeltoVPN Split"},
      {mode("proxy", "global"), "Velto Proxy Global"},
      {mode("other", ""), "other"},
      {ModeInfo{}, ""},
  };
  for (const auto& [m, name] : names)
    EXPECT_EQ(modeDisplayName(m), name) << m.transport.toStdString();
}

TEST(ModeHelpers, SettersBuildRequests) {
  // Automatic has no split profile, so the setters start from defaults. Turning on GFWList gives a
  // direct default route, while choosing regions gives a proxy route with GFWList already on.
  const ModeInfo automatic = mode("auto", "");
  const ModeInfo gfw = withVeltoVPNSplitGFWList(automatic, true);
  EXPECT_FALSE(gfw.valid);
  EXPECT_EQ(gfw.transport, "veltovpn");
  EXPECT_EQ(gfw.policy, "split");
  EXPECT_EQ(gfw.splitProfile, profile("direct", {}, {}, true, true));
  EXPECT_EQ(withVeltoVPNSplitRegions(automatic, {"US"}).splitProfile,
            profile("proxy", {"us"}, {}, true, true));

  ModeInfo split = mode("veltovpn", "split");
  split.splitProfile = profile("proxy", {"us"}, {}, true, true);
  split.splitProfile.lanRouting = "direct";
  // The region list holds the exceptions to the default route, so switching the route from proxy
  // to direct moves "us" from the direct list to the proxy list.
  const ModeInfo direct = withVeltoVPNSplitDefaultRoute(split, "direct");
  EXPECT_EQ(direct.splitProfile, profile("direct", {}, {"us"}, true, true));
  EXPECT_EQ(withVeltoVPNSplitCustomRules(split, false).splitProfile,
            profile("proxy", {"us"}, {}, true, false));

  // The proxy setters keep the remembered profile and normalise it.
  ModeInfo proxy = mode("proxy", "split");
  // Only the last profile is set, so the setters read it. The unknown route falls back to "proxy",
  // and "DE" and "de" collapse into one "de", as the switch to direct below shows.
  proxy.lastProxySplitProfile = profile("weird", {"DE", "de"}, {});
  const ModeInfo regions = withProxySplitRegions(proxy, {"fr"});
  EXPECT_FALSE(regions.valid);
  EXPECT_EQ(regions.proxySplitProfile, profile("proxy", {"fr"}, {}));
  EXPECT_EQ(withProxySplitDefaultRoute(proxy, "direct").proxySplitProfile,
            profile("direct", {}, {"de"}));
  EXPECT_EQ(withProxySplitGFWList(mode("auto", ""), true).proxySplitProfile,
            profile("proxy", {}, {}, true));

  RuntimeInfo runtime;
  runtime.modeSummary = "old";
  // A request is not a reported state: with valid false the runtime comes back unchanged, "old"
  // summary included. A valid mode replaces both the mode and its summary.
  EXPECT_EQ(runtimeWithMode(runtime, regions), runtime);
  const RuntimeInfo updated = runtimeWithMode(runtime, mode("wireguard", ""));
  EXPECT_EQ(updated.mode.transport, "wireguard");
  EXPECT_EQ(updated.modeSummary, "WireGuard");
}

TEST(ModeHelpers, SameSplitProfile) {
  ModeInfo current = mode("veltovpn", "split");
  current.splitProfile = profile("proxy", {"us", "de"});
  ModeInfo candidate = veltoVPNSplitMode(profile("proxy", {"us", "de"}));
  EXPECT_TRUE(hasSameSplitProfile(current, candidate));
  candidate.splitProfile.lanRouting = "proxy";  // not compared
  EXPECT_TRUE(hasSameSplitProfile(current, candidate));
  // Region order counts: the same two codes the other way round make a different profile.
  EXPECT_FALSE(hasSameSplitProfile(current, veltoVPNSplitMode(profile("proxy", {"de", "us"}))));
  ModeInfo invalid = current;
  invalid.valid = false;
  EXPECT_FALSE(hasSameSplitProfile(invalid, candidate));
  // Two identical modes still do not match when the transport has no split profile.
  EXPECT_FALSE(hasSameSplitProfile(mode("wireguard", "split"), mode("wireguard", "split")));
}

TEST(ModeHelpers, RegionLists) {
  // Codes are lower-cased before duplicates are dropped; the empty entry and "x1" are left out,
  // and the first-seen order is kept.
  EXPECT_EQ(normalizedRegionCodes({"US", "us", "", "x1", "de"}), (QStringList{"us", "de"}));
  const SplitProfileInfo two = profile("proxy", {"us", "de"});
  // Toggling a listed code removes it whatever its case, and an unlisted one is added at the end.
  EXPECT_EQ(withRegionToggled(two, "US").directRegions, QStringList{"de"});
  EXPECT_EQ(withRegionToggled(two, "fr").directRegions, (QStringList{"us", "de", "fr"}));
  // An empty code means none, and clears both lists rather than just the one that fits the route.
  const SplitProfileInfo cleared = withRegionToggled(profile("x", {"us"}, {"de"}), "");
  EXPECT_TRUE(cleared.directRegions.isEmpty());
  EXPECT_TRUE(cleared.proxyRegions.isEmpty());
  EXPECT_EQ(selectedRegions(profile("x", {}, {"de"})), QStringList{"de"});
  EXPECT_EQ(regionListSummary({}), "None");
  // Two regions are written out and the others only counted: four codes leave "+2".
  EXPECT_EQ(regionListSummary({"us", "de", "fr", "jp"}), "US - United States, DE - Germany, +2");
  EXPECT_EQ(regionListSummary({"xx"}), "XX");
}

TEST(ModeHelpers, Summaries) {
  ModeInfo byDefault = mode("veltovpn", "split");
  byDefault.splitProfile = defaultVeltoVPNSplitProfile();
  EXPECT_EQ(modeSummaryText(byDefault),
            "VeltoVPN Split default Tunnel, gfwlist tunnel, custom rules");
  // "split" without a profile reads as a legacy policy: no GFW list.
  EXPECT_EQ(modeSummaryText(mode("veltovpn", "split")),
            "VeltoVPN Split default Tunnel, custom rules");
  ModeInfo regions = mode("veltovpn", "split");
  regions.splitProfile = profile("direct", {}, {"us"}, false, false);
  // With a direct default the regions are labelled Tunnel. GFWList gets no part when it is off,
  // while custom rules are named even then.
  EXPECT_EQ(
      splitSummaryParts(regions),
      (QStringList{"default Direct", "regions Tunnel US - United States", "custom rules off"}));
  EXPECT_EQ(modeSummaryText(mode("proxy", "global")), "Velto Proxy: Global");
  ModeInfo proxy = mode("proxy", "split");
  proxy.proxySplitProfile = profile("proxy", {"de"}, {}, true);
  EXPECT_EQ(modeSummaryText(proxy),
            "Velto Proxy: Split (default Proxy, regions Direct DE - Germany, gfwlist proxy)");
  // WireGuard shows its policy and region after the name; Automatic drops its policy.
  EXPECT_EQ(modeSummaryText(mode("wireguard", "custom", "jp")), "WireGuard custom JP - Japan");
  EXPECT_EQ(modeSummaryText(mode("auto", "global")), "Automatic");
  EXPECT_EQ(modeSummaryText(ModeInfo{}), "");
  EXPECT_TRUE(splitSummaryParts(mode("auto", "")).isEmpty());
}

}  // namespace
}  // namespace velto::gui
