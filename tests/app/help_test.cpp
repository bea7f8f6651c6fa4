#include "app/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velto::app {
namespace {

TEST(HelpTopics, TableShape) {
  const auto& t = helpTopics();
  EXPECT_EQ(t.size(), 68u);
  std::map<std::string, size_t> multi = {
      {"mode veltovpn", 4}, {"mode proxy", 4}, {"node", 6},      {"node group", 2},  {"profile", 6},
      {"proxy", 6},         {"split", 3},      {"split dns", 6}, {"split rules", 6}, {"log", 3},
      {"diag", 2},          {"config", 6},     {"daemon", 5},    {"service", 4},
  };
  std::set<std::string> no_details = {"",
                                      "node current",
                                      "profile",
                                      "proxy",
                                      "proxy url",
                                      "proxy status",
                                      "config path",
                                      "daemon stop",
                                      "daemon status",
                                      "service status",
                                      "service start",
                                      "service stop",
                                      "service restart"};
  for (const auto& [key, topic] : t) {
    auto it = multi.find(key);
    EXPECT_EQ(topic.Usage.size(), it == multi.end() ? 1u : it->second) << key;
    EXPECT_EQ(topic.Details.empty(), no_details.count(key) == 1) << key;
    EXPECT_TRUE(topic.Summary.ends_with(".")) << key;
    for (const auto& u : topic.Usage) {
      // Every usage line starts with the full command path; only connect's has line breaks.
      if (!key.empty()) {
        EXPECT_TRUE(u == key || u.starts_with(key + " ")) << key << ": " << u;
      }
      EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), key == "connect" ? 2 : 0) << key;
    }
  }
  const std::string_view connect = t.at("connect").Usage[0];
  EXPECT_NE(connect.find("\n        | --config"), std::string::npos);
  EXPECT_NE(connect.find("\n        | --profile"), std::string::npos);

  EXPECT_NE(lookupHelpTopic(""), nullptr);
  for (const char* missing : {"help", "version", "reconnect", "split dns policy", "split rules add",
                              "Node", "node  group"}) {
    EXPECT_EQ(lookupHelpTopic(missing), nullptr) << missing;
  }
  for (const char* present : {"split dns", "split rules", "daemon start", "proxy proxy-lan"}) {
    EXPECT_NE(lookupHelpTopic(present), nullptr) << present;
  }
  EXPECT_EQ(t.at("mode").Details.size(), 14u);
  EXPECT_EQ(t.at("connect").Details.size(), 18u);
  EXPECT_EQ(t.at("connect").Examples.size(), 8u);
  EXPECT_EQ(t.at("split rules").Details.size(), 11u);
  EXPECT_EQ(t.at("mode veltovpn").Details.size(), 11u);
  EXPECT_EQ(t.at("mode proxy").Details.size(), 11u);
}

TEST(HelpRendering, CommandUsage) {
  struct Case {
    const char* key;
    bool interactive;
    const char* want;
  } cases[] = {
      {"trace", false, "usage: velto trace [--json] <host[:port]>"},
      {"trace", true, "usage: trace [--json] <host[:port]>"},
      {"connect", false,
       "usage: velto connect [<selector> | --group <id|code|name> | --config <file> "
       "[--type auto|veltosocks|veltovpn|wireguard] | --profile <id|name> | --node <id|name>] "
       "[--json]"},
      {"split dns policy", false, "usage: velto split dns policy"},
      {"split dns policy", true, "usage: split dns policy"},
      {"node", false, "usage: velto node current"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandUsage(c.key, c.interactive), c.want) << c.key;
  }
}

TEST(HelpRendering, SplitCommandLine) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitCommandLine("  "), P("", ""));
  EXPECT_EQ(splitCommandLine("[--json] x"), P("", "[--json] x"));
  EXPECT_EQ(splitCommandLine("group show [--json] <code>"), P("group show", "[--json] <code>"));
  EXPECT_EQ(splitCommandLine("trace <host> [x]"), P("trace", "<host> [x]"));
  EXPECT_EQ(splitCommandLine(" version "), P("version", ""));
}

TEST(HelpRendering, ColumnLayout) {
  using L = std::pair<int, std::vector<int>>;
  const std::vector<std::string> cells = {"velto run", "velto start", "velto restart",
                                          "velto stop"};
  struct Case {
    int room;
    L want;
  } cases[] = {
      {78, {4, {9, 11, 13, 10}}},  // 11 + 13 + 15 + 10 = 49: one row
      {49, {4, {9, 11, 13, 10}}},
      {48, {3, {10, 11, 13}}},  // rows "run start restart" and "stop"
      {38, {3, {10, 11, 13}}},
      {37, {2, {13, 11}}},
      {26, {2, {13, 11}}},
      {25, {1, {13}}},
      {5, {1, {13}}},  // even one column does not fit: it is used anyway
      {0, {1, {13}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseColumnLayout(cells, c.room), c.want) << c.room;
  EXPECT_EQ(chooseColumnLayout({}, 80).first, 1);

  std::string out;
  writeColumns(out, "  ", "velto ", {"run", "start", "restart", "stop"}, 39);
  EXPECT_EQ(out,
            "  velto run      velto start\n"
            "  velto restart  velto stop\n");
  out.clear();
  writeColumns(out, "  ", "", {"a-very-long-command-name", "b"}, 10);
  EXPECT_EQ(out, "  a-very-long-command-name\n  b\n");  // a cell wider than the room
  out.clear();
  writeColumns(out, "  ", "", {}, 80);
  EXPECT_EQ(out, "");
}

TEST(HelpRendering, SoftBreaks) {
  const std::string text = "split default direct\v[tunnel-region <cc>]\v[gfwlist]\v\v[--json]";
  struct Case {
    int width;
    const char* want;
  } cases[] = {
      {0, "H>split default direct [tunnel-region <cc>] [gfwlist]  [--json]\n"},
      {80, "H>split default direct [tunnel-region <cc>] [gfwlist]  [--json]\n"},
      {45, "H>split default direct [tunnel-region <cc>]\n....[gfwlist] [--json]\n"},
      {24, "H>split default direct\n....[tunnel-region <cc>]\n....[gfwlist] [--json]\n"},
      // A piece is never split: lines wider than the room stay.
      {10, "H>split default direct\n....[tunnel-region <cc>]\n....[gfwlist]\n....[--json]\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeHelpLineWithSoftBreaks(out, "H>", text, "....", c.width);
    EXPECT_EQ(out, c.want) << c.width;
  }
  std::string out;
  writeHelpLineWithSoftBreaks(out, "H>", "  no breaks here, however long the line is  ", "..", 5);
  EXPECT_EQ(out, "H>no breaks here, however long the line is\n");
}

TEST(HelpRendering, InteractiveShellDropsTheProgramName) {
  std::string out;
  writeHelp(out, "mode veltovpn", true, helpTopics().at("mode veltovpn"), 80);
  EXPECT_EQ(out.find("velto "), std::string::npos) << out;
  EXPECT_NE(out.find("use `config path` to inspect"), std::string::npos);
  out.clear();
  writeHelp(out, "", true, helpTopics().at(""), 80);
  EXPECT_NE(out.find("\n  <command> [flags]\n"), std::string::npos);
  EXPECT_TRUE(
      out.ends_with("Use \"help <command>\" for command details.\n"
                    "Unique command prefixes and slash-prefixed commands are also "
                    "accepted.\n"))
      << out;
}

}  // namespace
}  // namespace velto::app
