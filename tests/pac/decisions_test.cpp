// What the generated scripts decide, evaluated by node: one table of calls per template choice,
// the rule matcher against a table of rules and URLs, and a hostile GFW list that must not change
// any decision.
#include <gtest/gtest.h>

#include "pac/internal.h"
#include "pac/pac.h"
#include "pac_fixture.h"

namespace velto::pac {
namespace {

using testing::Calls;
using testing::PacDirs;
using testing::RunInNode;

// Decisions are compared as whole strings, so the order, the spaces and the final semicolon count.
const std::string kProxy = "PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;";
const std::string kDirect = "DIRECT";

// Both listeners share one address, which is why the expected answer names the same host and port
// for PROXY and SOCKS.
const std::vector<state::Listener> kListeners = {{"local-socks", "socks5", "127.0.0.1:1080"},
                                                 {"local-http", "http", "127.0.0.1:1080"}};

// Names the scripts may resolve; "nowhere.example" does not resolve.
const std::map<std::string, std::string> kDNS = {
    {"example.com", "93.184.216.34"},    {"cn.example", "1.2.3.4"},
    {"cn6.example", "2001:db8::7"},      {"lan.example", "10.0.0.5"},
    {"msg.example", "91.108.4.5"},       {"loop.example", "127.0.0.1"},
    {"www.google.com", "93.184.216.34"},
};

// want stays empty where a test compares two runs with each other instead of with a fixed answer.
struct Call {
  std::string url, host, want;
};

// Runs all calls against one script in a single node run and compares the answers by position; the
// size check comes first so that the indexing stays in range. A failed ASSERT ends only this
// helper, so later tables in the same test still run, and the label tells which one failed.
void ExpectDecisions(const std::string& where, const std::string& script,
                     const std::vector<Call>& calls,
                     const std::map<std::string, std::string>& dns = kDNS) {
  Calls in;
  for (const Call& c : calls) in.emplace_back(c.url, c.host);
  testing::NodeOutcome out = RunInNode(script, dns, in);
  ASSERT_TRUE(out.ok) << where << ": " << out.error;
  ASSERT_EQ(out.decisions.size(), calls.size()) << where;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(out.decisions[i], calls[i].want) << where << ": " << calls[i].url;
  }
}

state::ModeState Mode(std::string transport, std::string policy, std::string region = "",
                      std::string local_network = "direct") {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.Region = region;
  m.LocalNetwork = local_network;
  // The LAN choice is held in two fields. Deriving the flag from the text keeps them in agreement:
  // "protected" sets it, "direct" clears it.
  m.ProxyLAN = local_network == "protected";
  return m;
}

// Starts from Mode with an empty region, because a split profile carries its own lists of direct
// and proxied regions.
state::ModeState Split(std::string default_route, std::vector<std::string> direct,
                       std::vector<std::string> proxy, bool gfw, std::string lan = "direct") {
  state::ModeState m = Mode("proxy", "split", "", lan);
  m.ProxySplitProfile.DefaultRoute = default_route;
  m.ProxySplitProfile.DirectRegions = std::move(direct);
  m.ProxySplitProfile.ProxyRegions = std::move(proxy);
  m.ProxySplitProfile.GFWList = gfw;
  return m;
}

class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs.Put(config::ProxyGFWListFile(dirs.paths),
             "[AutoProxy 0.2.9]\n! test list\n||google.com\n");
  }
  void PutZone() {
    dirs.Put(config::ProxyZoneIPv4Dir(dirs.paths) + "/cn-aggregated.zone", "1.2.3.0/24\n");
    dirs.Put(config::ProxyZoneIPv6Dir(dirs.paths) + "/cn-aggregated.zone", "2001:db8::/32\n");
  }
  // A failed build is recorded and gives an empty script, so the test goes on to its other tables.
  std::string Build(const state::ModeState& mode) {
    Result<std::string> script = BuildCurrentWithOptions(dirs.paths, mode, kListeners, {});
    EXPECT_TRUE(script) << script.error().Message();
    return script.value_or("");
  }
  PacDirs dirs;
};

// Calls every table shares: plain names are always direct.
const Call kPlain{"http://intranet/", "intranet", kDirect};

TEST_F(Decisions, GlobalWithAndWithoutLANProxying) {
  struct Scenario {
    std::string where;
    state::ModeState mode;
    std::vector<Call> calls;
  };
  const std::vector<Scenario> scenarios = {
      {"proxy transport, LAN direct",
       Mode("proxy", "global"),
       {kPlain,
        {"http://10.1.2.3/", "10.1.2.3", kDirect},
        {"http://192.168.1.1/", "192.168.1.1", kDirect},
        {"http://127.0.0.1/", "127.0.0.1", kDirect},
        {"http://8.8.8.8/", "8.8.8.8", kProxy},
        // Names are never resolved, even when they would resolve into the LAN.
        {"http://lan.example/", "lan.example", kProxy},
        {"https://example.com/", "example.com", kProxy}}},
      {"proxy transport, LAN protected",
       Mode("proxy", "global", "", "protected"),
       {kPlain,
        {"http://10.1.2.3/", "10.1.2.3", kProxy},
        {"http://127.0.0.1/", "127.0.0.1", kDirect},
        {"http://8.8.8.8/", "8.8.8.8", kProxy}}},
      {"veltovpn transport, proxy LAN off",
       Mode("veltovpn", "global"),
       {kPlain, {"http://10.1.2.3/", "10.1.2.3", kDirect}}},
      {"veltovpn transport, proxy LAN on",
       Mode("veltovpn", "global", "", "protected"),
       {kPlain, {"http://10.1.2.3/", "10.1.2.3", kProxy}}},
  };
  for (const Scenario& s : scenarios) ExpectDecisions(s.where, Build(s.mode), s.calls);
}

TEST_F(Decisions, GFWListWithAndWithoutTheLANZone) {
  ExpectDecisions("LAN direct: the shipped proxy zone stays", Build(Mode("proxy", "gfwlist")),
                  {kPlain,
                   {"https://www.google.com/", "www.google.com", kProxy},
                   {"https://example.com/", "example.com", kDirect},
                   {"https://nowhere.example/", "nowhere.example", kProxy},
                   {"https://msg.example/", "msg.example", kProxy},
                   {"http://lan.example/", "lan.example", kDirect}});
  // The LAN ranges replace the shipped zone instead of joining it, so msg.example and lan.example
  // swap their answers.
  ExpectDecisions("LAN protected: only the LAN zone",
                  Build(Mode("proxy", "gfwlist", "", "protected")),
                  {kPlain,
                   {"https://www.google.com/", "www.google.com", kProxy},
                   {"https://example.com/", "example.com", kDirect},
                   {"https://msg.example/", "msg.example", kDirect},
                   {"http://lan.example/", "lan.example", kProxy}});
}

TEST_F(Decisions, RegionPoliciesWithAndWithoutAZoneFile) {
  // The region is written "CN" here and "cn" below. Both must find cn-aggregated.zone, so the case
  // of the setting must not matter.
  const state::ModeState bypass = Mode("veltovpn", "bypass-region", "CN");
  const state::ModeState proxy_region = Mode("veltovpn", "proxy-region", "cn");
  // Without region data cn.example is an ordinary foreign name and is proxied. The missing file is
  // not an error; the script is still built.
  ExpectDecisions("bypass-region, no zone file: the template's LAN entries stay", Build(bypass),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kProxy},
                   {"http://lan.example/", "lan.example", kDirect},
                   {"https://www.google.com/", "www.google.com", kProxy},
                   {"https://nowhere.example/", "nowhere.example", kProxy}});
  ExpectDecisions("proxy-region, no zone file: the shipped proxy zone stays", Build(proxy_region),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kDirect},
                   {"https://msg.example/", "msg.example", kProxy},
                   {"https://www.google.com/", "www.google.com", kProxy}});
  PutZone();
  // The zone replaces the template's LAN entries, so lan.example changes from direct to proxy
  // while cn.example goes the other way. The cn6.example call shows that the IPv6 file is read as
  // well.
  ExpectDecisions("bypass-region with a zone: only the region is direct", Build(bypass),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kDirect},
                   {"https://cn6.example/", "cn6.example", kDirect},
                   {"https://example.com/", "example.com", kProxy},
                   {"http://lan.example/", "lan.example", kProxy},
                   {"https://www.google.com/", "www.google.com", kProxy}});
  ExpectDecisions("proxy-region with a zone", Build(proxy_region),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kProxy},
                   {"https://example.com/", "example.com", kDirect},
                   {"https://msg.example/", "msg.example", kDirect},
                   {"https://www.google.com/", "www.google.com", kProxy}});
  // The LAN ranges join the region's zone this time, so cn.example and lan.example are both
  // proxied.
  ExpectDecisions("proxy-region with a zone and the LAN through the proxy",
                  Build(Mode("veltovpn", "proxy-region", "cn", "protected")),
                  {{"https://cn.example/", "cn.example", kProxy},
                   {"http://lan.example/", "lan.example", kProxy},
                   {"https://example.com/", "example.com", kDirect}});
}

TEST_F(Decisions, SplitProfilesByDefaultRoute) {
  // A direct region whose zone file is missing contributes nothing, but the build goes on with the
  // LAN ranges.
  ExpectDecisions("default proxy, direct cn, no zone anywhere: only the LAN is direct",
                  Build(Split("proxy", {"cn"}, {}, false)),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kProxy},
                   {"http://lan.example/", "lan.example", kDirect},
                   {"http://loop.example/", "loop.example", kDirect}});
  PutZone();
  // Unlike bypass-region, a split profile keeps the LAN direct next to the region, so lan.example
  // does not move to the proxy once the zone exists.
  ExpectDecisions("default proxy, direct cn", Build(Split("proxy", {"cn"}, {}, false)),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kDirect},
                   {"http://lan.example/", "lan.example", kDirect},
                   {"https://example.com/", "example.com", kProxy},
                   {"https://www.google.com/", "www.google.com", kProxy}});
  ExpectDecisions("default proxy, direct cn, LAN through the proxy",
                  Build(Split("proxy", {"cn"}, {}, false, "protected")),
                  {{"https://cn.example/", "cn.example", kDirect},
                   {"http://lan.example/", "lan.example", kProxy},
                   {"http://loop.example/", "loop.example", kDirect}});
  // With the proxy as default, a listed and an unlisted name get the same answer; the LAN is what
  // remains direct.
  ExpectDecisions("default proxy, GFW list only", Build(Split("proxy", {}, {}, true)),
                  {{"https://www.google.com/", "www.google.com", kProxy},
                   {"https://example.com/", "example.com", kProxy},
                   {"http://lan.example/", "lan.example", kDirect}});
  // A proxied region adds nothing when the default is already the proxy, so the "cn" entry has no
  // effect. Literal addresses are used because the global script decides by them.
  ExpectDecisions(
      "default proxy, nothing else: the global script", Build(Split("proxy", {}, {"cn"}, false)),
      {{"http://10.1.2.3/", "10.1.2.3", kDirect}, {"http://1.2.3.4/", "1.2.3.4", kProxy}});
  ExpectDecisions("default direct, proxy cn", Build(Split("direct", {}, {"cn"}, false)),
                  {kPlain,
                   {"https://cn.example/", "cn.example", kProxy},
                   {"https://example.com/", "example.com", kDirect},
                   {"https://www.google.com/", "www.google.com", kDirect},
                   {"https://msg.example/", "msg.example", kDirect}});
  // With no region given, the proxied set consists of the list's matches and the LAN ranges.
  ExpectDecisions("default direct, GFW list, LAN through the proxy",
                  Build(Split("direct", {}, {}, true, "protected")),
                  {{"https://www.google.com/", "www.google.com", kProxy},
                   {"http://lan.example/", "lan.example", kProxy},
                   {"https://example.com/", "example.com", kDirect}});

  // Nothing to send through the proxy: a fixed script, no template read.
  const std::string all_direct = Build(Split("direct", {"cn"}, {}, false));
  // The exact text is compared because no template takes part. The 61 bytes are 38 for the first
  // line, 21 for the second and 2 for the last, newlines included.
  EXPECT_EQ(all_direct, "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n");
  EXPECT_EQ(all_direct.size(), 61u);
  ExpectDecisions("all direct", all_direct,
                  {{"https://www.google.com/", "www.google.com", kDirect}});
}

TEST_F(Decisions, MatcherFollowsTheFilterSyntax) {
  // Replaces the list from SetUp. "||" matches a domain and its subdomains, a single "|" ties the
  // rule to the start of the URL, "@@" marks an exception that overrides a match, and "^" stands
  // for a separator. The last entry is not a valid regular expression and must not disturb the
  // others.
  dirs.Put(config::ProxyGFWListFile(dirs.paths),
           "[AutoProxy 0.2.9]\n"
           "! comment lines and blank lines carry nothing\n\n"
           "||blocked.example\n"
           "|http://start.example/\n"
           "*.wild.example/path*\n"
           "/^https?:\\/\\/regex[0-9]+\\.example\\//\n"
           "plain-substring\n"
           "||allowed.example\n"
           "@@||good.allowed.example\n"
           "||sep.example^\n"
           "/[broken regexp/\n");
  // The calls below come in pairs around each rule's edge. notblocked.example ends in the blocked
  // name but is no subdomain of it, and regex.example lacks the required digit. After sep.example
  // a slash or a colon counts as a separator, but the dot in sep.example.com does not.
  const std::string script = Build(Mode("proxy", "gfwlist"));
  // Every name resolves outside the proxy zone, so only the rules decide.
  const std::vector<Call> calls = {
      {"https://blocked.example/", "blocked.example", kProxy},
      {"https://sub.blocked.example/x", "sub.blocked.example", kProxy},
      {"HTTPS://BLOCKED.EXAMPLE/", "blocked.example", kProxy},
      {"https://notblocked.example/", "notblocked.example", kDirect},
      {"http://start.example/a", "start.example", kProxy},
      {"https://start.example/a", "start.example", kDirect},
      {"http://a.wild.example/path/x", "a.wild.example", kProxy},
      {"http://a.wild.example/other", "a.wild.example", kDirect},
      {"https://regex42.example/", "regex42.example", kProxy},
      {"https://regex.example/", "regex.example", kDirect},
      {"http://example.com/has-plain-substring", "example.com", kProxy},
      {"https://allowed.example/", "allowed.example", kProxy},
      {"https://good.allowed.example/", "good.allowed.example", kDirect},
      {"https://x.good.allowed.example/", "x.good.allowed.example", kDirect},
      {"https://sep.example/", "sep.example", kProxy},
      {"https://sep.example:8443/", "sep.example", kProxy},
      {"https://sep.example.com/", "sep.example.com", kDirect},
      {"https://example.com/", "example.com", kDirect}};
  // Every host gets an address because this policy sends unresolved names to the proxy, which
  // would hide a rule that failed to match.
  std::map<std::string, std::string> dns;
  for (const Call& c : calls) dns[c.host] = "93.184.216.34";
  ExpectDecisions("rules", script, calls, dns);
}

TEST_F(Decisions, HostileRulesStayStrings) {
  const std::string ordinary =
      "[AutoProxy 0.2.9]\n||google.com\n|http://start.example/\n@@||mail.google.com\n";
  // Each line tries a different way out of a string literal: closing the quotes and the array, a
  // U+2028 character, which older JavaScript treats as a line end, text shaped like a declaration,
  // and a backslash with a lone carriage return. The U+2028 literal is split because the b of
  // "break" would otherwise be read as part of the hex escape.
  const std::vector<std::string> hostile = {
      "x\"];function FindProxyForURL(u,h){return \"PROXY evil:80\"};//",
      "||line\xe2\x80\xa8"
      "break.example",
      "var proxyIpZone = [",
      "back\\slash\rcarriage",
  };
  std::string list = ordinary;
  for (const std::string& h : hostile) list += h + "\n";
  const std::vector<Call> calls = {
      kPlain,
      {"https://www.google.com/", "www.google.com", ""},
      {"https://mail.google.com/", "mail.google.com", ""},
      {"http://start.example/", "start.example", ""},
      {"https://example.com/", "example.com", ""},
      {"https://msg.example/", "msg.example", ""},
      {"http://lan.example/", "lan.example", ""},
      {"https://nowhere.example/", "nowhere.example", ""},
  };
  // The expected answers come from the run with the ordinary list, so only the URL and host of
  // each call are used.
  Calls in;
  for (const Call& c : calls) in.emplace_back(c.url, c.host);
  for (const state::ModeState& mode :
       {Mode("proxy", "gfwlist"), Mode("proxy", "gfwlist", "", "protected"),
        Mode("veltovpn", "bypass-region", "cn")}) {
    // The previous round left the extended list on disk, so the ordinary one is written again
    // before the reference run of each mode.
    dirs.Put(config::ProxyGFWListFile(dirs.paths), ordinary);
    testing::NodeOutcome want = RunInNode(Build(mode), kDNS, in);
    ASSERT_TRUE(want.ok) << want.error;
    dirs.Put(config::ProxyGFWListFile(dirs.paths), list);
    testing::NodeOutcome got = RunInNode(Build(mode), kDNS, in);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.decisions, want.decisions) << mode.Policy.str();
    // Every rule is a string whose value is the line as read.
    std::vector<std::string> rules = want.rules;
    // The hostile lines were appended to the list, so their rules must follow the ordinary ones in
    // the same order. A line cut at its carriage return, or split in two, would change this
    // vector.
    rules.insert(rules.end(), hostile.begin(), hostile.end());
    EXPECT_EQ(got.rules, rules);
  }
}

// A hostile listener host: the builder refuses it, and the generator, handed one directly, writes
// it only as the value of the template's strings, whatever quotes an override uses around them.
TEST_F(Decisions, HostileProxyHostsStayStrings) {
  // The override places the proxy text inside double quotes, single quotes and backticks, and the
  // host inside single quotes. Its function returns all four values joined by "|", so one call
  // shows how each came out.
  dirs.Put(dirs.assets / "pac/template-global.pac",
           "var d = \"__PROXY__\", s = '__PROXY__', b = `__PROXY__`, h = '__HOST__';\n"
           "function FindProxyForURL(url, host) { return [d, s, b, h].join(\"|\"); }\n");
  // The entries cover each quote style, escapes, line ends and the ${} of template literals. The
  // host with \' is aimed at escaping that treats only the quote: \' would become \\', where the
  // backslash is spent and the quote ends the string.
  const std::vector<std::string> hostile = {
      "a\"b",
      "a'b",
      "a`b",
      "a\\b",
      "a\nb",
      "'+alert(1)+'",
      "\"+alert(2)+\"",
      "`+alert(3)+`",
      "${alert(4)}",
      "\\'+alert(5)+\\'",
      "\xe2\x80\xa8"
      "alert(6)//",
      "x\r\n}; alert(7); var y = {",
  };
  const state::ModeState mode = Mode("veltovpn", "global");
  for (const std::string& host : hostile) {
    const std::string where = ::testing::PrintToString(host);
    // First the ordinary way in: the host arrives in a listener row and must be refused while that
    // row is parsed, before a script exists.
    const std::vector<state::Listener> rows = {{"s", "socks5", host + ":1080"}};
    Result<std::string> refused = BuildCurrentWithOptions(dirs.paths, mode, rows, {});
    ASSERT_FALSE(refused) << where;
    EXPECT_TRUE(refused.error().Message().starts_with("parse proxy listener ") &&
                refused.error().Message().find(": invalid host ") != std::string::npos)
        << where << ": " << refused.error().Message();

    // Passing the host straight to the generator skips that parsing, so the quoting alone has to
    // hold.
    Result<std::string> script = buildPACContent(host, 1080, dirs.paths, mode, {});
    ASSERT_TRUE(script) << where << ": " << script.error().Message();
    ASSERT_TRUE(WriteCurrent(dirs.paths, *script));
    // The script is read back from the file WriteCurrent produced, so what node evaluates is what
    // lands on disk.
    testing::NodeOutcome out = RunInNode(velto::testing::ReadFile(config::ProxyPACFile(dirs.paths)),
                                         {}, {{"https://example.com/", "example.com"}});
    EXPECT_TRUE(out.ok) << where << ": " << out.error;
    // Skips the remaining checks for this host only; an ASSERT would drop the hosts still to come.
    if (!out.ok) continue;
    // Any payload that ran as code would have left an entry here.
    EXPECT_EQ(out.alerts, std::vector<std::string>{}) << where;
    // The host must come back unchanged, so dropping or replacing its characters would fail as
    // well. For a"b, each proxy value is PROXY a"b:1080; SOCKS a"b:1080; and the fourth value is
    // a"b.
    const std::string proxy = "PROXY " + host + ":1080; SOCKS " + host + ":1080;";
    EXPECT_EQ(out.decisions,
              std::vector<std::string>{proxy + "|" + proxy + "|" + proxy + "|" + host})
        << where;
  }
}

}  // namespace
}  // namespace velto::pac
