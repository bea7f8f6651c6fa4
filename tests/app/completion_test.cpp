// Completion contexts, token matching, labels, the display cut and the usage hints, as tables of
// typed lines.
#include "app/completion.h"

#include <gtest/gtest.h>

#include "app/help.h"

namespace velto::app {
namespace {

// The canonical words offered after the context, joined by blanks.
std::string offered(std::string_view context) {
  std::string out;
  for (const auto& s : completionSpecsForLineContext(context)) {
    if (!out.empty()) out += " ";
    out += s.Canonical;
  }
  return out;
}

TEST(CompletionContexts, Table) {
  const std::pair<const char*, const char*> cases[] = {
      // dispatch
      {"nodes", "current group list refresh select"},
      {"no", "current group list refresh select"},
      {"lo", ""},
      {"zz", ""},
      {"/mode", "auto proxy veltovpn wireguard --json"},
      {"help node group", "list show"},
      {"help node group list", "list show"},
      {"help node list", ""},
      {"help split dns", "fake-ip local policy reset status"},
      {"help daemon", "run start restart status stop"},
      {"help kill-switch", "status on lockdown off"},
      {"proxy", "env listen repair status system-proxy url"},
      {"proxy proxy-lan", "on off --json"},
      {"kill-switch", "status on lockdown off"},
      {"kill-switch allow-lan", "status on off --json"},
      {"kill-switch allow-lan on", "--json"},
      {"kill-switch allow-lan on --json", ""},
      {"kill-switch on", "--json"},
      {"kill-switch on x", ""},
      {"status", "--json"},
      {"status --json", ""},
      {"status x", ""},
      {"login --username", "--username --password --remember-me --json"},
      {"repair --force", "--json"},
      {"update", "check --json"},
      {"update check", "--json"},
      {"version", ""},
      {"watch --jsonl", "--jsonl --interval"},
      {"local-network", "direct protected --json"},
      {"lan direct", "--json"},
      {"lan bogus", ""},
      {"run", "--service --supervisor"},
      {"run --supervisor", "unmanaged launchd systemd windows windows-user"},
      {"split reload", ""},
      {"proxy url", ""},
      // per command
      {"connect", "<selector> --group --config --type --profile --node --json"},
      {"connect --config a.conf", "<selector> --group --type --profile --node --json"},
      {"connect --config", "<file> --type --json"},
      {"connect --type", "auto veltosocks veltovpn wireguard"},
      {"connect --node", "<id|name> --json"},
      {"connect x", "--json"},
      {"node select", "<id|name> --json"},
      {"node select 12", "--json"},
      {"node group show", "<code|id|name> --json"},
      {"node group bogus", ""},
      {"split rules import tunnel -", "[file|-] --json"},
      {"split rules add proxy", "<pattern> --json"},
      {"split rules add other", "--json"},
      {"split rules add", "tunnel direct block --json"},
      {"split dns local set 1.1.1.1 8.8.8.8", "<dns> --json"},
      {"split dns local", "clear set --json"},
      {"split dns local clear", "--json"},
      {"split dns fake-ip", "on off status --json"},
      {"log -n", "<count>"},
      {"log level --ttl", "<duration>"},
      {"log level reset", "--json"},
      {"log level debug dns", "control controldns dns tcp udp egress --json --ttl"},
      {"log level verbose", ""},
      {"log -n 50", "clear level --json --lines --all"},
      {"log clear", "--json"},
      {"log clear x", ""},
      {"daemon status --json", "--json"},
      {"daemon run --service", "--service --supervisor"},
      {"service install", "--binary --dry-run systemd"},
      {"service install --binary", ""},
      {"service uninstall", "--purge --yes --dry-run systemd"},
      {"service status", "systemd"},
      {"service status systemd", ""},
      {"proxy env", "--shell --json"},
      {"proxy env --shell", "zsh bash fish powershell"},
      {"proxy system-proxy", "on off lock --json"},
      {"config api-url", "reset <url> --json"},
      {"config tcp-fast-open", "auto on off --json"},
      {"config import-desktop --path", "<file> --json"},
      {"diag heap-profile --json", "--json --gc"},
      {"trace", "<host[:port]> --json"},
      {"profile import", "<file> --json"},
      // mode
      {"mode", "auto proxy veltovpn wireguard --json"},
      {"mode --json", "auto proxy veltovpn wireguard"},
      {"mode PROXY", "global gfwlist direct-region proxy-region split --json"},
      {"mode prox", "auto proxy veltovpn wireguard --json"},
      {"mode auto", "--json"},
      {"mode wireguard", "--json"},
      {"mode proxy bypass", "<country-code> --json"},
      {"mode proxy d", "<country-code> --json"},
      {"mode proxy direct-region us", "--json"},
      {"mode proxy g", "global gfwlist direct-region proxy-region split --json"},
      {"mode veltovpn split", "default --json"},
      {"mode veltovpn split default", "direct tunnel --json"},
      {"mode veltovpn split def", "default --json"},
      {"mode veltovpn split default tunnel",
       "direct-region gfwlist custom-rules exclude-custom-rules --json"},
      {"mode veltovpn split default tunnel direct-region", "<cc> --json"},
      {"mode veltovpn split default tunnel direct-region us",
       "direct-region gfwlist custom-rules exclude-custom-rules --json"},
      {"mode veltovpn split default tunnel gfwlist exclude-custom-rules", "direct-region --json"},
      {"mode veltovpn tunnel-region", "<country-code> --json"},
      {"mode veltovpn proxy-region", "<country-code> --json"},
      {"mode proxy split default tunnel", "direct proxy --json"},
      {"mode proxy split default proxy", "direct-region gfwlist --json"},
      {"mode proxy split default direct bypass", "<cc> --json"},
      {"mode proxy split default direct", "proxy-region gfwlist --json"},
  };
  for (const auto& [ctx, want] : cases) EXPECT_EQ(offered(ctx), want) << ctx;
}

TEST(CompletionContexts, RootHelpAndLanguages) {
  auto root = completionSpecsForLineContext("");
  ASSERT_EQ(root.size(), 30u);
  EXPECT_EQ(root.front().Canonical, "help");
  EXPECT_EQ(interactiveCompletionCandidates(root)[0], "help");  // root entries carry no help
  auto help = interactiveCompletionCandidates(completionSpecsForLineContext("help"));
  ASSERT_EQ(help.size(), 31u);
  EXPECT_EQ(help.back(), "veltovpn  VeltoVPN split routing mode help");

  auto lang = completionSpecsForLineContext("config language");
  ASSERT_EQ(lang.size(), 87u);  // system, 85 languages, --json
  EXPECT_EQ(lang.front().Canonical, "system");
  EXPECT_EQ(lang.back().Canonical, "--json");
  auto m = interactiveCompletionForToken("zh_ha", lang);
  EXPECT_EQ(m, (tokenCompletion{"zh-Han", {"zh-Hans", "zh-Hant"}, true}));
  m = interactiveCompletionForToken("zh_h", lang);
  EXPECT_FALSE(m.Ok);
  EXPECT_EQ(m.Text, "");
  EXPECT_EQ(m.Words.size(), 3u);  // zh-HK too
}

TEST(CompletionToken, Matching) {
  auto root = completionSpecsForLineContext("");
  EXPECT_EQ(interactiveCompletionForToken("LO", completionSpecsForLineContext("log level")),
            (tokenCompletion{}));
  const std::vector<commandSpec> logOnly{{"log", {"logs"}}};
  EXPECT_EQ(interactiveCompletionForToken("LO", logOnly), (tokenCompletion{"log", {"log"}, true}));
  EXPECT_EQ(interactiveCompletionForToken("logs", root), (tokenCompletion{"log", {"log"}, true}));
  EXPECT_EQ(interactiveCompletionForToken("lo", root),
            (tokenCompletion{"", {"local-network", "login", "logout", "log"}, false}));
  EXPECT_EQ(interactiveCompletionForToken("-", completionSpecsForLineContext("connect")),
            (tokenCompletion{
                "--", {"--group", "--config", "--type", "--profile", "--node", "--json"}, true}));
  EXPECT_EQ(interactiveCompletionForToken("c", completionSpecsForLineContext("log level debug")),
            (tokenCompletion{"control", {"control", "controldns"}, true}));
  // Placeholders are never matched or inserted.
  EXPECT_EQ(interactiveCompletionForToken("<", completionSpecsForLineContext("node select")),
            (tokenCompletion{}));
  EXPECT_EQ(interactiveCompletionForToken("  ", root), (tokenCompletion{}));
  EXPECT_EQ(interactiveCompletionForToken("x", {}), (tokenCompletion{}));
}

TEST(CompletionLabels, DisplayCut) {
  const wordList labels{"current  show current selected node", "x", "ab"};
  EXPECT_EQ(interactiveDisplayCandidates(labels, 10), (wordList{"current…", "x", "ab"}));
  EXPECT_EQ(interactiveDisplayCandidates(labels, 2), (wordList{"…", "x", "…"}));
  EXPECT_EQ(interactiveDisplayCandidates(labels, 3), (wordList{"…", "x", "…"}));
  EXPECT_EQ(interactiveDisplayCandidates(labels, 0), labels);
  EXPECT_EQ(interactiveDisplayCandidates({"ééééé"}, 5), (wordList{"éé…"}));  // code points
  EXPECT_TRUE(interactiveDisplayCandidates({}, 10).empty());
  // Duplicates keep their first label; help is trimmed.
  EXPECT_EQ(interactiveCompletionCandidates({{"a", {}, "  one "}, {"a", {}, "two"}, {""}}),
            (wordList{"a  one"}));
}

TEST(CompletionWords, Helpers) {
  EXPECT_EQ(positionalCompletionFields({"a", "-n", "5", "--json", " b ", "--supervisor", "c"}),
            (wordList{"a", "b", "c"}));
  EXPECT_EQ(argsAfterFirstPositional({"--ttl", "x", "level", "debug", "-n"}),
            (wordList{"--ttl", "x", "debug", "-n"}));
  EXPECT_TRUE(finiteToggleCommandComplete({"ON"}, onOffSpecs));
  EXPECT_FALSE(finiteToggleCommandComplete({"lock-on"}, onOffLockSpecs));  // aliases do not count
  EXPECT_FALSE(finiteToggleCommandComplete({"on", "off"}, onOffSpecs));
}

// The hint's topic key for the words of a line.
std::string topic(std::string_view line) { return usageHintTopicForFields(completionFields(line)); }

TEST(UsageHints, Topics) {
  const std::pair<const char*, const char*> cases[] = {
      {"node group list", "node group"},
      {"node group show", "node group show"},
      {"node sel", "node select"},
      {"proxy status", ""},
      {"proxy status x", "proxy status"},
      {"proxy system-proxy lock", ""},
      {"proxy system-proxy lock-on", "proxy system-proxy"},
      {"proxy env", "proxy env"},
      {"config api-url reset", ""},
      {"config api-url https://example.test", "config api-url"},
      {"config language zh-hans", ""},
      {"config language", "config language"},
      {"config path", ""},
      {"split reload", "split reload"},
      {"split dns status", ""},
      {"split dns local set", "split dns"},
      {"split dns local set 1.1.1.1", ""},
      {"split rules add tunnel", "split rules"},
      {"split rules add tunnel suffix:x", ""},
      {"split rules remove x", ""},
      {"daemon stop", "stop"},
      {"service install", "service"},
      {"mode auto", "mode"},
      {"mode auto x", ""},
      {"mode proxy global", ""},
      {"mode proxy direct-region", "mode"},
      {"mode proxy direct-region us", ""},
      {"mode veltovpn proxy-region", "mode"},
      {"help proxy env", "proxy env"},
      {"help", ""},
      {"lo", ""},
      {"", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(topic(line), want) << line;
}

TEST(UsageHints, Lines) {
  // One usage entry over three lines: the leading blanks go, so the later ones begin with "|".
  auto connect = interactiveUsageHintForLineContext("connect ");
  ASSERT_EQ(connect.size(), 3u);
  EXPECT_TRUE(connect[1].starts_with("|")) << connect[1];
  EXPECT_TRUE(connect[2].starts_with("|")) << connect[2];
  EXPECT_EQ(interactiveUsageHintForLineContext("node group list").size(),
            lookupHelpTopic("node group")->Usage.size());
  EXPECT_TRUE(interactiveUsageHintForLineContext("version").empty());  // no such topic
  EXPECT_TRUE(interactiveUsageHintForLineContext("/config path").empty());
  EXPECT_EQ(interactiveUsageHintForLineContext("/proxy env"),
            interactiveUsageHintForLineContext("proxy env"));
}

TEST(ModePolicy, ResolveForTransport) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"proxy", "direct-region", "bypass-region"},
      {"proxy", "bypass", "bypass-region"},
      {"proxy", "d", "bypass-region"},
      {"proxy", "proxy-region", "proxy-region"},
      {"proxy", "split", "split"},
      {"veltovpn", "tunnel-region", "proxy-region"},
      {"veltovpn", "proxy-region", "proxy-region"},
      {"auto", "global", "global"},
      {"auto", "split", "!"},
      {"proxy", "g", "!"},
  };
  for (const auto& [t, p, want] : cases) {
    auto r = resolveModePolicyArgumentForTransport(t, p);
    EXPECT_EQ(r ? *r : "!", want) << t << " " << p;
  }
  auto bad = resolveModePolicyArgumentForTransport("proxy", "g");
  EXPECT_EQ(bad.error().Message(), "ambiguous mode policy \"g\": gfwlist, global");
}

}  // namespace
}  // namespace velto::app
