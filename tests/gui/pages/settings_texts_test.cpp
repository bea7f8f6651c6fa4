// The settings page's pure helpers: API URL normalisation, the version lines, the proxy and
// split-DNS texts, and the language choices.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/pages/language_selection.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/settings_proxy_dns.h"

namespace velto::gui {
namespace {

using namespace fixtures;

TEST(SettingsTexts, NormalizeAPIURL) {
  for (const auto& [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"api.example.net", "https://api.example.net"},
           {"  api.example.net/v1 ", "https://api.example.net/v1"},
           {"//h", "https://h"},
           {"HTTP://X", "HTTP://X"},
           {"a://b", "a://b"},
           {"http://plain", "http://plain"},
           {"   ", ""},
           {"", ""}}) {
    EXPECT_EQ(normalizeAPIURL(in), out) << in;
  }
}

TEST(SettingsTexts, VersionLines) {
  // The "Unavailable" lines below hold only while the test binary sets no application version of
  // its own.
  ASSERT_TRUE(QCoreApplication::applicationVersion().isEmpty());
  SettingsPageState s;
  EXPECT_EQ(settingsVersionText(s), "GUI Version: Unavailable");
  // With no valid version record, the CLI line falls back to the runtime's daemon version,
  // trimmed. The record's "9.9" must not leak through.
  s.runtime.daemonVersion = " 2.0.1 ";
  s.version.valid = false;
  s.version.compatible = false;  // not read while the record is invalid
  s.version.version = "9.9";
  EXPECT_EQ(settingsVersionText(s), "GUI Version: Unavailable\nCLI Version: 2.0.1");
  // A valid record wins over the runtime: 2.1.0 is shown although the runtime still says 2.0.1.
  // The incompatibility line comes between the versions and the update line.
  s.version = versionOf("2.1.0", false);
  s.update = updateOf(" 1.4.0 ", false);
  EXPECT_EQ(settingsVersionText(s),
            "GUI Version: 1.4.0\nCLI Version: 2.1.0\nVelto GUI and daemon are incompatible\n"
            "Up to date");
  s.version = versionOf("2.1.0");
  // A compatible record drops the warning, and an available update puts its own version where "Up
  // to date" stood.
  s.update = updateOf("1.4.0", true, "1.5.0", 0);
  EXPECT_EQ(settingsVersionText(s),
            "GUI Version: 1.4.0\nCLI Version: 2.1.0\nUpdate available: 1.5.0");
}

// The defaults describe a runtime without PAC: port 0 gives no URL. The pacStatus flag is separate
// from the port, so a test can report PAC as present with no address to show.
RuntimeInfo withListeners(const QList<ProxyListenerInfo>& listeners, int pacPort = 0,
                          const QString& pacVersion = {}, bool pacStatus = false) {
  RuntimeInfo r = runtimeWith(modeOf("proxy", "global"));
  r.proxyListeners = listeners;
  r.mode.pacPort = pacPort;
  r.mode.pacVersion = pacVersion;
  r.pacStatus.present = pacStatus;
  return r;
}

TEST(SettingsTexts, HostPortAndPAC) {
  struct Row {
    const char* in;
    const char* host;
    const char* port;
    bool ok;
  };
  // Brackets are removed from the host, and an unbracketed host may hold no colon, because "a:b:c"
  // could be split in more than one place. A failed split leaves both parts empty, even for
  // "host:", whose host could be read.
  for (const Row& r : std::initializer_list<Row>{{"[::1]:80", "::1", "80", true},
                                                 {"[]:80", "", "", false},
                                                 {"a:b:c", "", "", false},
                                                 {":80", "", "", false},
                                                 {"host:", "", "", false},
                                                 {" 0.0.0.0:1080 ", "0.0.0.0", "1080", true}}) {
    const HostPort hp = splitHostPort(r.in);
    EXPECT_EQ(hp.host, r.host) << r.in;
    EXPECT_EQ(hp.port, r.port) << r.in;
    EXPECT_EQ(hp.ok, r.ok) << r.in;
  }
  EXPECT_EQ(joinHostPort("::1", 7890), "[::1]:7890");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(joinHostPort("[::1]", 7890), "[::1]:7890");
  EXPECT_EQ(joinHostPort("127.0.0.1", 80), "127.0.0.1:80");

  const RuntimeInfo both = withListeners(
      {{"socks", "socks5", "0.0.0.0:1080"}, {"http", "http", "0.0.0.0:1080"}}, 7890, "3", true);
  EXPECT_EQ(pacHost(both), "127.0.0.1");
  EXPECT_EQ(pacURL(both), "http://127.0.0.1:7890/pac?v=3");
  EXPECT_EQ(listenersText(both),
            "SOCKS5: 0.0.0.0:1080\nHTTP: 0.0.0.0:1080\nPAC: http://127.0.0.1:7890/pac?v=3");
  // The IPv6 wildcard turns into the IPv6 loopback: "[::]:1080" splits to "::", becomes "::1", and
  // gets its brackets back in the URL. Without a PAC version there is no "?v=" part.
  const RuntimeInfo v6 = withListeners({{"socks", "SOCKS5", "[::]:1080"}}, 7890);
  EXPECT_EQ(pacHost(v6), "::1");
  EXPECT_EQ(pacURL(v6), "http://[::1]:7890/pac");
  // Without brackets the address and port cannot be told apart, so the split fails and the host
  // falls back to 127.0.0.1.
  EXPECT_EQ(pacHost(withListeners({{"socks", "socks5", "fe80::1:1080"}})), "127.0.0.1");
  EXPECT_EQ(pacURL(withListeners({})), "");
  EXPECT_EQ(listenersText(withListeners({})), "Local proxy unavailable");
  // PAC is present but has no port to build a URL from, so the text can only say that it is
  // available. That alone is enough to replace "Local proxy unavailable".
  EXPECT_EQ(listenersText(withListeners({}, 0, {}, true)), "PAC: available");

  RuntimeInfo access = withListeners({});
  EXPECT_EQ(lanAccessText(access), "LAN access unavailable");
  // One row for each case: a scheme gives a label, an empty scheme leaves the bare URL, and a
  // blank URL drops the row.
  access.proxyAccessURLs = {{"lan", "socks5", " socks5://192.0.2.7:1080 "},
                            {"lan", "", "http://192.0.2.7:1080"},
                            {"lan", "http", "  "}};
  EXPECT_EQ(lanAccessText(access),
            "LAN access:\nSOCKS5: socks5://192.0.2.7:1080\nhttp://192.0.2.7:1080");
  EXPECT_EQ(schemeLabel(" pac "), "PAC");
  EXPECT_EQ(schemeLabel("quic"), "QUIC");
}

TEST(SettingsTexts, SplitDNS) {
  // A default-constructed record means nothing is known and reads "unavailable". A record from
  // splitDNS() with no servers is known to be unset and reads "default" or "none".
  EXPECT_EQ(configuredPolicyText(SplitDNSInfo{}), "Configured policy: unavailable");
  EXPECT_EQ(configuredPolicyText(splitDNS("default", {})), "Configured policy: default");
  EXPECT_EQ(configuredPolicyText(splitDNS(" dual-auto ", {})), "Configured policy: dual-auto");
  EXPECT_EQ(configuredLocalDNSText(SplitDNSInfo{}), "Configured local DNS: unavailable");
  EXPECT_EQ(configuredLocalDNSText(splitDNS("", {})), "Configured local DNS: default");
  EXPECT_EQ(configuredLocalDNSText(splitDNS("", {"1.1.1.1", "9.9.9.9"})),
            "Configured local DNS: 1.1.1.1, 9.9.9.9");
  EXPECT_EQ(splitDNSSummaryText(SplitDNSInfo{}), "Split DNS: unavailable");
  // The source is added in parentheses even when the server list is empty, hence "none (dhcp)".
  // The last argument adds the "(CN default)" note to the policy.
  EXPECT_EQ(splitDNSSummaryText(splitDNS("", {}, "dual-auto", {}, "dhcp", true)),
            "Effective policy: dual-auto (CN default)\nEffective local DNS: none (dhcp)");
  // An empty effective policy drops its whole line, and an empty source drops the parentheses.
  EXPECT_EQ(splitDNSSummaryText(splitDNS("", {}, "", {"1.1.1.1"}, "")),
            "Effective local DNS: 1.1.1.1");
  EXPECT_EQ(splitDNSSummaryText(splitDNS("", {}, "tunnel-only", {"1.1.1.1", "8.8.8.8"}, "config")),
            "Effective policy: tunnel-only\nEffective local DNS: 1.1.1.1, 8.8.8.8 (config)");
  EXPECT_EQ(splitDNSSummaryText(splitDNS("", {})), "Effective local DNS: none");
  // Commas and spaces both separate, in any mix, and the empty pieces between them are skipped:
  // the double space and the trailing ",," add no entries.
  EXPECT_EQ(parseDNSServerList("1.1.1.1, 8.8.8.8  9.9.9.9,,"),
            (QStringList{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(parseDNSServerList(" ,, "), QStringList{});
  // Parsing neither removes duplicates nor checks that an entry is an address.
  EXPECT_EQ(parseDNSServerList("a a"), (QStringList{"a", "a"}));
  // "default" maps to the empty string, the same value as no policy at all, while the other names
  // are trimmed and put in lower case.
  for (const auto& [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {" Dual-Auto ", "dual-auto"},
           {"tunnel-only", "tunnel-only"},
           {"DUAL-EXPLICIT", "dual-explicit"},
           {"default", ""},
           {"", ""}}) {
    EXPECT_EQ(normalizeSplitDNSPolicy(in), out) << in;
  }
}

QStringList keysOf(const QList<LanguageChoice>& choices) {
  QStringList keys;
  for (const LanguageChoice& c : choices) keys.append(c.key);
  return keys;
}

TEST(LanguageChoices, Table) {
  // Only the runtime: "System" and the explicit tag under its own label.
  SettingsPageState s;
  // The state's own languageConfig stays invalid here, so the config has to be built from the
  // runtime's two language fields.
  s.runtime.valid = true;
  s.runtime.languageSource = "explicit";
  s.runtime.language = "de";
  LanguageConfigInfo config = settingsLanguageConfig(s);
  ASSERT_TRUE(config.valid);
  QList<LanguageChoice> choices = languageChoices(config);
  ASSERT_EQ(choices.size(), 2);
  EXPECT_EQ(choices[0], (LanguageChoice{"system", "system", "", "System", "Use system language"}));
  // No option list supplies a name for "de", so the tag serves as both label and detail.
  EXPECT_EQ(choices[1], (LanguageChoice{"de", "explicit", "de", "de", "de"}));
  EXPECT_EQ(findLanguageChoice(choices, selectedLanguageKey(config)).label, "de");

  // No language fields at all: "System" is current.
  s.runtime = RuntimeInfo{};
  s.runtime.valid = true;
  config = settingsLanguageConfig(s);
  EXPECT_EQ(config.source, "system");
  EXPECT_EQ(config.effectiveLanguage, "en-US");
  EXPECT_EQ(selectedLanguageKey(config), "system");
  // With neither source valid the config is invalid too, yet the selected key is still "system",
  // so there is a key to look up in either case.
  EXPECT_FALSE(settingsLanguageConfig(SettingsPageState{}).valid);
  EXPECT_EQ(selectedLanguageKey(LanguageConfigInfo{}), "system");

  // Duplicates, two codes of one tag, a code without a supported tag, parentheses.
  config = languageConfig("explicit", "ja",
                          {{"xx", "Klingon (Klingon)"},
                           {"de", "Deutsch (German)"},
                           {"de", "Deutsch again (German)"},
                           {"de-DE", "Deutsch (Deutschland) (German)"},
                           {"en-US", "English"},
                           {"ja", "\u65e5\u672c\u8a9e (Japanese)"},
                           {"fr", " (French)"},
                           {"es", ""}});
  choices = languageChoices(config);
  // Eight options leave five rows after "system": "xx" has no supported tag, and the second "de"
  // and "de-DE" fold into the first "de", whose label is kept. The daemon's order is preserved.
  EXPECT_EQ(keysOf(choices), (QStringList{"system", "de", "en-US", "ja", "fr", "es"}));
  const LanguageChoice de = findLanguageChoice(choices, "de");
  EXPECT_EQ(de.label, "Deutsch");
  // The text in the closing parentheses moves to the detail, ahead of the tag. "English" has none,
  // so its detail is the tag alone.
  EXPECT_EQ(de.detail, "German \u00b7 de");
  EXPECT_EQ(findLanguageChoice(choices, "en-US").label, "English");
  EXPECT_EQ(findLanguageChoice(choices, "en-US").detail, "en-US");
  // Nothing stands before the parentheses, so splitting would leave an empty label; the whole
  // trimmed text is used instead. An empty name falls back to the code.
  EXPECT_EQ(findLanguageChoice(choices, "fr").label, "(French)");
  EXPECT_EQ(findLanguageChoice(choices, "es").label, "es");
  // Only the last parenthesised group is split off; an earlier one belongs to the name.
  EXPECT_EQ(languageChoiceFromOption({"de-DE", "Deutsch (Deutschland) (German)"}).label,
            "Deutsch (Deutschland)");
  // The empty key marks a code that has no supported tag.
  EXPECT_EQ(languageChoiceFromOption({"xx", "Klingon"}).key, "");
  EXPECT_EQ(selectedLanguageKey(config), "ja");
  // A current language the daemon does not list still gets its row.
  config.language = "it";
  EXPECT_EQ(keysOf(languageChoices(config)).last(), "it");
  EXPECT_EQ(explicitLanguageOption("").label, "Unavailable");
}

}  // namespace
}  // namespace velto::gui
