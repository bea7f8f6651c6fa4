// A mode request's normalisation, as one table of requests and what they come to, and the proxy
// split profiles' equality.
#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "control/connect/mode_policy.h"

namespace velto::control {
namespace {

// The arguments do not follow the order of the fields: custom comes before lan, while LANRouting
// precedes CustomRules in the struct. Take care with the fifth argument, since a string literal
// placed there converts silently to a true bool instead of setting the LAN routing.
state::SplitProfileState Split(std::string route, std::vector<std::string> direct = {},
                               std::vector<std::string> proxy = {}, bool gfw = false,
                               bool custom = false, std::string lan = "") {
  return {.DefaultRoute = route,
          .DirectRegions = std::move(direct),
          .ProxyRegions = std::move(proxy),
          .GFWList = gfw,
          .LANRouting = lan,
          .CustomRules = custom};
}
// There is no custom-rules flag in this profile, so the fifth argument is the LAN routing here,
// unlike in Split.
state::ProxySplitProfileState ProxySplit(std::string route, std::vector<std::string> direct = {},
                                         std::vector<std::string> proxy = {}, bool gfw = false,
                                         std::string lan = "") {
  return {.DefaultRoute = route,
          .DirectRegions = std::move(direct),
          .ProxyRegions = std::move(proxy),
          .GFWList = gfw,
          .LANRouting = lan};
}

// Rows state only what differs from the defaults in Row. A success row that leaves out an
// expectation therefore still checks it: empty region, direct local network and empty profiles.
TEST(ModeInputTest, RequestsAndWhatTheyNormaliseTo) {
  struct Row {
    std::string where;
    std::string transport, policy, region, lan;
    // Profiles sent with the request. Each belongs to one side, the first to veltovpn and the
    // second to proxy, and sending the wrong one is an error and is not ignored.
    state::SplitProfileState split;
    state::ProxySplitProfileState proxy_split;
    // The remembered veltovpn profile, used when the policy is "split" and the request brings no
    // profile. If this is empty too, the result is a fallback with default route "proxy" and the
    // GFW list on.
    state::SplitProfileState last_split;
    std::string error;  // empty: success with the fields below
    // With no local network in the request and no LAN routing in a profile the result is "direct",
    // hence the default for want_lan.
    std::string want_policy = "", want_region = "", want_lan = "direct";
    // Expected profiles carry no LAN routing even when the request's profile had one.
    // Normalisation moves that setting into the local network: a profile with "proxy" gives
    // "protected" and comes out without it.
    state::SplitProfileState want_split = {};
    state::ProxySplitProfileState want_proxy = {};
  } rows[] = {
      {.where = "proxy with no policy is a proxy default route",
       .transport = "proxy",
       .want_policy = "split",
       .want_proxy = ProxySplit("proxy")},
      {.where = "proxy global likewise",
       .transport = "proxy",
       .policy = "global",
       .want_policy = "split",
       .want_proxy = ProxySplit("proxy")},
      {.where = "proxy gfwlist",
       .transport = "proxy",
       .policy = "gfwlist",
       .want_policy = "split",
       .want_proxy = ProxySplit("direct", {}, {}, true)},
      {.where = "proxy proxy-region JP",
       .transport = "proxy",
       .policy = "proxy-region",
       .region = "JP",
       .want_policy = "split",
       .want_proxy = ProxySplit("direct", {}, {"jp"}, true)},
      {.where = "proxy bypass-region cn",
       .transport = "proxy",
       .policy = "bypass-region",
       .region = "cn",
       .want_policy = "split",
       .want_proxy = ProxySplit("proxy", {"cn"}, {}, true)},
      {.where = "veltovpn bypass-region CN with blanks",
       .transport = "veltovpn",
       .policy = "bypass-region",
       .region = " CN ",
       .want_policy = "bypass-region",
       .want_region = "cn",
       .want_split = Split("proxy", {"cn"}, {}, true, true)},
      {.where = "veltovpn global has no profile",
       .transport = "veltovpn",
       .policy = "global",
       .want_policy = "global"},
      {.where = "veltovpn split, nothing remembered: the fallback",
       .transport = "veltovpn",
       .policy = "split",
       .want_policy = "split",
       .want_split = Split("proxy", {}, {}, true, true)},
      {.where = "veltovpn split takes the remembered profile without its LAN routing",
       .transport = "veltovpn",
       .policy = "split",
       .last_split = Split("direct", {}, {"us"}, false, false, "proxy"),
       .want_policy = "split",
       .want_split = Split("direct", {}, {"us"})},
      {.where = "wireguard with an explicit global",
       .transport = "wireguard",
       .policy = "global",
       .error = "velto invalid input: mode wireguard does not accept proxy policy arguments"},
      {.where = "auto with an explicit global",
       .transport = "auto",
       .policy = "global",
       .error = "velto invalid input: mode auto does not accept proxy policy arguments"},
      {.where = "wireguard with nothing", .transport = "wireguard", .want_policy = "global"},
      {.where = "a region with gfwlist",
       .transport = "veltovpn",
       .policy = "gfwlist",
       .region = "jp",
       .error = "velto invalid input: mode veltovpn policy gfwlist does not accept region"},
      {.where = "proxy-region without a region",
       .transport = "proxy",
       .policy = "proxy-region",
       .error = "velto invalid input: mode proxy policy proxy-region requires region"},
      {.where = "an unknown policy",
       .transport = "veltovpn",
       .policy = "Global",
       .error = "velto invalid input: unsupported mode veltovpn policy \"Global\""},
      {.where = "a proxy profile with veltovpn",
       .transport = "veltovpn",
       .proxy_split = ProxySplit("proxy"),
       .error = "velto invalid input: mode veltovpn does not accept proxy split profile"},
      {.where = "a veltovpn profile with proxy",
       .transport = "proxy",
       .split = Split("proxy"),
       .error = "velto invalid input: mode proxy does not accept split profile"},
      {.where = "a profile's LAN routing proxy protects the local network",
       .transport = "veltovpn",
       .split = Split("proxy", {}, {}, false, false, "proxy"),
       .want_policy = "split",
       .want_lan = "protected",
       .want_split = Split("proxy")},
      {.where = "an explicit local network wins over the profile",
       .transport = "veltovpn",
       .lan = "direct",
       .split = Split("proxy", {}, {}, false, false, "proxy"),
       .want_policy = "split",
       .want_split = Split("proxy")},
      {.where = "Protected is accepted",
       .transport = "veltovpn",
       .lan = "Protected",
       .want_policy = "global",
       .want_lan = "protected"},
      {.where = "an unknown local network fails even with a profile's LAN routing",
       .transport = "veltovpn",
       .lan = "lan",
       .split = Split("proxy", {}, {}, false, false, "direct"),
       .error = "velto invalid input: local_network value must be direct or protected"},
      {.where = "region lists: case, blanks, repeats and empty pieces",
       .transport = "veltovpn",
       .split = Split("proxy", {"JP, jp ,,us"}),
       .want_policy = "split",
       .want_split = Split("proxy", {"jp", "us"})},
      {.where = "an invalid region is quoted as received",
       .transport = "veltovpn",
       .split = Split("proxy", {"jp, usa"}),
       .error = "velto invalid input: split direct_regions contains invalid region \" usa\""},
      {.where = "a region with a digit",
       .transport = "proxy",
       .proxy_split = ProxySplit("direct", {}, {"j1"}),
       .error = "velto invalid input: split proxy_regions contains invalid region \"j1\""},
      {.where = "default direct with a direct region",
       .transport = "veltovpn",
       .split = Split("direct", {"cn"}),
       .error =
           "velto invalid input: split default direct accepts proxy-region, not direct-region"},
      {.where = "default proxy with a proxy region (proxy transport)",
       .transport = "proxy",
       .proxy_split = ProxySplit("proxy", {}, {"jp"}),
       .error = "velto invalid input: proxy split default proxy accepts direct-region, not "
                "proxy-region"},
      {.where = "a default route word of neither kind",
       .transport = "veltovpn",
       .split = Split("tunnel"),
       .error = "velto invalid input: split default route must be direct or proxy"},
      {.where = "an unknown transport",
       .transport = "VeltoVPN",
       .error = "velto invalid input: unsupported mode transport \"VeltoVPN\""},
  };
  // Policy words are shorthand for profiles. For veltovpn, bypass-region with " CN " keeps its
  // policy, gets region "cn", and yields default route proxy with "cn" direct. Under proxy the
  // same word becomes plain "split" with an empty region, and the profile alone holds the country.
  // In region lists "JP, jp ,,us" is cut at commas, trimmed, lowercased and freed of blanks and
  // repeats, giving "jp" and "us". An invalid piece is quoted before trimming, so "jp, usa"
  // reports " usa".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    // The last two arguments are the same for every row, so differences in the results come from
    // the request and the remembered veltovpn profile.
    Result<normalizedModeInput> got = normalizeModeInput(
        r.transport, r.policy, r.region, r.lan, r.split, r.proxy_split, r.last_split, {}, "");
    // A failing row checks both the text, which users may see, and the error kind, which callers
    // test for. It then moves on, as there is no value to read from a failed result.
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.error);
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->policy, r.want_policy);
    EXPECT_EQ(got->region, r.want_region);
    EXPECT_EQ(got->localNetwork, r.want_lan);
    // Only the expected side is normalised, so rows can be written in short form while the
    // function's own output has to be in normal form already.
    EXPECT_EQ(json::Marshal(got->splitProfile), json::Marshal(r.want_split.Normalized()));
    // Both profiles are compared in each successful row. This catches a request for one transport
    // that leaves something behind in the other transport's profile.
    EXPECT_EQ(json::Marshal(got->proxySplitProfile), json::Marshal(r.want_proxy.Normalized()));
  }
}

TEST(ModeInputTest, TheCurrentLocalNetworkStandsWhenNothingElseDecides) {
  // Passes no profile routing and no requested word, so the current setting is the only thing left
  // to decide. Calling value() relies on success, which holds because an odd current value is not
  // treated as an error.
  auto lan = [](std::string_view current) {
    return normalizeModeLocalNetwork("", "", current).value().str();
  };
  EXPECT_EQ(lan("protected"), "protected");
  // An unknown word in the current setting falls back to "direct", whereas the same kind of word
  // in a request is refused. Existing state cannot block a mode change in this way.
  EXPECT_EQ(lan("nonsense"), "direct");
  // A requested word is trimmed and read without regard to case, and it wins over the current
  // "protected".
  EXPECT_EQ(normalizeModeLocalNetwork("", " Direct ", "protected").value(), "direct");
}

TEST(ModeInputTest, ProxySplitProfilesCompareWithoutLANRoutingAndInOrder) {
  // The two differ only in LAN routing and still count as equal.
  EXPECT_TRUE(proxySplitProfilesEqual(ProxySplit("proxy", {"cn"}, {}, true, "proxy"),
                                      ProxySplit("proxy", {"cn"}, {}, true, "direct")));
  // The region lists are compared element by element, so the same countries in another order count
  // as a different profile.
  EXPECT_FALSE(proxySplitProfilesEqual(ProxySplit("direct", {}, {"jp", "us"}),
                                       ProxySplit("direct", {}, {"us", "jp"})));
  // The GFW list flag is part of the comparison, even when the route and both region lists agree.
  EXPECT_FALSE(proxySplitProfilesEqual(ProxySplit("direct", {}, {}, true),
                                       ProxySplit("direct", {}, {}, false)));
}

}  // namespace
}  // namespace velto::control
