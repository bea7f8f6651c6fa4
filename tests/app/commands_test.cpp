/*
 * Checks how typed words become canonical command names and help topics. The first tests call the
 * resolver directly on command tables; the later ones go through an App, which may ask the user to
 * choose when a prefix is ambiguous. Results are flattened to one string so that a table row can
 * expect either a name or an error.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

// The mark keeps an empty success, "=", apart from an error, "!" and its text.
std::string resolvedOrError(const Result<std::string>& r) {
  return r ? "=" + *r : "!" + r.error().Message();
}

// Matching ignores case and accepts aliases and unique prefixes. Candidates are canonical names
// without repeats: "lo" lists log once although "logs" leads to it too, and "-" is not ambiguous
// because both its matches mean help. Error texts show the word trimmed, in lower case and with
// quotes escaped.
TEST(CommandResolution, RootTable) {
  struct Case {
    const char* token;
    const char* want;  // "=word" or "!error text"
  } cases[] = {
      {"VERSION", "=version"},
      {"Lan", "=local-network"},
      {"nodes", "=node"},
      {"-h", "=help"},
      {"--HELP", "=help"},
      {"-", "=help"},  // a prefix of both aliases of one word
      {"la", "=local-network"},
      {"res", "=restart"},
      {"logs", "=log"},
      {"  ", "="},
      {"", "="},
      {"st", "!ambiguous command \"st\": start, status, stop"},
      {"s", "!ambiguous command \"s\": service, split, start, status, stop"},
      {"lo", "!ambiguous command \"lo\": local-network, log, login, logout"},
      {"p", "!ambiguous command \"p\": profile, proxy"},
      {"re", "!ambiguous command \"re\": reconnect, repair, restart"},
      {" NoSuch ", "!unknown command \"nosuch\""},
      {"a\"b", "!unknown command \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvedOrError(resolveCommandToken("command", c.token, rootCommandSpecs)), c.want)
        << '"' << c.token << '"';
  }
}

TEST(CommandResolution, PlaceholdersMatchOnlyByPrefixAndTablesCanBeCut) {
  EXPECT_EQ(resolvedOrError(resolveCommandToken("value", "<file>", configFilePlaceholder)),
            "=<file>");  // by prefix: the whole word is a prefix of itself
  EXPECT_EQ(resolvedOrError(resolveCommandToken("value", "<f", configFilePlaceholder)), "=<file>");
  EXPECT_EQ(
      resolvedOrError(resolveCommandToken("config subcommand", "import-q", configSubcommandSpecs)),
      "=import-desktop");
  // The excluded name is matched despite its blanks and capitals; the rest must equal the listed
  // table in the same order.
  auto cut = commandSpecsExcept(proxySubcommandSpecs, {" PROXY-LAN "});
  // Stops the test on a size mismatch, as the loop indexes both tables by the length of one.
  ASSERT_EQ(cut.size(), proxyListedSubcommandSpecs.size());
  for (size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(cut[i].Canonical, proxyListedSubcommandSpecs[i].Canonical);
  }
  EXPECT_EQ(killSwitchListedSubcommandSpecs.size(), 4u);
  EXPECT_EQ(killSwitchListedSubcommandSpecs.back().Canonical, "off");
}

TEST(CommandResolution, ChooserOnlyOnAConsoleWithoutJSON) {
  // Declared before the fixture so that it outlives the App whose hook writes to it.
  Words asked;
  Deps deps = TestDeps();
  Doubles(deps).on.chooseCommand = [&](App&, std::string_view, std::string_view,
                                        const std::vector<std::string>& candidates) {
    asked = candidates;
    // Takes the last candidate, so "st" becomes "stop" only if the chooser really ran.
    return Result<std::string>(candidates.back());
  };
  AppFixture f(/*is_tty=*/true, std::move(deps));
  EXPECT_EQ(resolvedOrError(f.app->resolveRootCommandToken({"st"})), "=stop");
  EXPECT_EQ(asked, (Words{"start", "status", "stop"}));
  // A JSON flag anywhere after the command, with or without a value, turns the question into an
  // error.
  for (const char* json : {"--json", "--jsonl", "--json=true", "--jsonl=1"}) {
    EXPECT_EQ(resolvedOrError(f.app->resolveRootCommandToken({"st", "x", json})),
              "!ambiguous command \"st\": start, status, stop")
        << json;
  }
  // "--jsonx" is no JSON flag: the chooser runs.
  EXPECT_EQ(resolvedOrError(f.app->resolveRootCommandToken({"st", "--jsonx"})), "=stop");

  AppFixture pipe(/*is_tty=*/false);
  EXPECT_EQ(resolvedOrError(pipe.app->resolveRootCommandToken({"st"})),
            "!ambiguous command \"st\": start, status, stop");
}

// Words after a complete topic are dropped, as in "status whatever", and "mode nosuch" falls back
// to "mode". A wrong word under split is an error instead. Some topics move: "daemon start" leads
// to "start", and "VeltoVPN" to "mode veltovpn".
TEST(CommandResolution, HelpTopics) {
  AppFixture f;
  struct Case {
    Words words;
    const char* want;
  } cases[] = {
      {{}, "="},
      {{"logs", "clear"}, "=log"},
      {{"nodes", "group"}, "=node group"},
      {{"node", "group", "list"}, "=node group"},
      {{"node", "group", "sh"}, "=node group show"},
      {{"node", "cur"}, "=node current"},
      {{"daemon", "start"}, "=start"},
      {{"daemon", "st"}, "!ambiguous daemon subcommand \"st\": start, status, stop"},
      {{"mode", "auto"}, "=mode"},
      {{"mode", "wire"}, "=mode wireguard"},
      {{"mode", "nosuch"}, "=mode"},
      {{"VeltoVPN"}, "=mode veltovpn"},
      {{"veltovpn", "Split", "x"}, "!unknown help topic \"veltovpn Split x\""},
      {{"lan"}, "=local-network"},
      {{"status", "whatever"}, "=status"},
      {{"proxy", "proxy-"}, "=proxy proxy-lan"},
      {{"split", "nosuch"}, "!unknown split subcommand \"nosuch\""},
      {{"config", "import-qt"}, "=config import-desktop"},
      {{"service", "inst"}, "=service install"},
      {{"nosuch"}, "!unknown command \"nosuch\""},
  };
  for (const auto& c : cases) {
    std::string text;
    // Brackets show the word boundaries in a failure message, and the empty list as no text.
    for (const auto& w : c.words) text += "[" + w + "]";
    EXPECT_EQ(resolvedOrError(f.app->canonicalHelpTopic(c.words)), c.want) << text;
  }
}

}  // namespace
}  // namespace velto::app
