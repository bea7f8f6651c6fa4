// Help topics and their rendering: one topic per command path, printed with computed columns.
// Usage lines hold "\n" between the lines of one entry and "\v" where a long line may fold.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::app {

// The texts are the table's own literals: `velto help` reads its topic from a table of views,
// with none of its thousand lines copied onto the heap first.
struct helpTopic {
  std::vector<std::string_view> Usage;
  std::string_view Summary;
  std::vector<std::string_view> Details;
  std::vector<std::string_view> Examples;
};

// The table of every topic (68), filled on first use and never changed afterwards.
const std::map<std::string, helpTopic, std::less<>>& helpTopics();
// Exact, case-sensitive lookup; nullptr when there is no such topic.
const helpTopic* lookupHelpTopic(std::string_view key);

struct topLevelHelpGroup {
  std::string Title;
  std::vector<std::string> Long;
  std::vector<std::string> Short;
};
std::vector<topLevelHelpGroup> visibleTopLevelHelpGroups();

// "usage: velto trace [--json] <host[:port]>"; the key itself for a key without a topic.
std::string commandUsage(std::string_view key, bool interactive);
void writeHelp(std::string& out, std::string_view key, bool interactive, const helpTopic& topic,
               int width);

std::pair<std::string, std::string> splitCommandLine(std::string_view line);
bool usageContainsContinuation(const std::vector<std::string_view>& lines);
void writeAlignedBlock(std::string& out, std::string_view prefix,
                       const std::vector<std::string>& lines);
void writeTopLevelHelpGroups(std::string& out, std::string_view prefix, int width);
std::vector<std::string> filterHelpLinesByCommand(const std::vector<std::string>& lines,
                                                  std::string_view command);
std::pair<std::vector<std::string>, std::vector<std::string>> splitTopLevelGroupLines(
    const std::vector<std::string>& long_lines, const std::vector<std::string>& short_lines);
void writeColumns(std::string& out, std::string_view indent, std::string_view prefix,
                  const std::vector<std::string>& items, int width);
std::pair<int, std::vector<int>> chooseColumnLayout(const std::vector<std::string>& cells,
                                                    int width);
void writeProxyModeTopLevelHelpGroup(std::string& out, std::string_view prefix, int width,
                                     const std::vector<std::string>& long_lines);
void writeModeUsageLines(std::string& out, std::string_view prefix, int command_width, int width);
void writeTopLevelUsageLine(std::string& out, std::string_view prefix, int command_width,
                            std::string_view line, int width);
void writeHelpLineWithSoftBreaks(std::string& out, std::string_view head, std::string_view text,
                                 std::string_view continuation_head, int width);

// The platform's name as the help rules test it.
inline constexpr std::string_view kPlatformName = "linux";

}  // namespace velto::app
