#include "app/command_words.h"

#include <ctime>

#include "base/format.h"

#include "app/flags.h"
#include "app/help.h"

namespace velto::app {

Result<jsonWords> parseJSONWordsMixed(const std::vector<std::string>& words,
                                      std::string_view name) {
  mixedWords split = splitMixedWords(words);
  jsonWords out;
  FlagSet fs;
  fs.Bool("json", &out.json);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("%s: %v", name, st.error()));
  }
  out.positional = std::move(split.positional);
  out.positional.insert(out.positional.end(), fs.Args().begin(), fs.Args().end());
  return out;
}

Result<jsonWords> parseJSONWordsLeading(const std::vector<std::string>& words,
                                        std::string_view name) {
  jsonWords out;
  FlagSet fs;
  fs.Bool("json", &out.json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("%s: %v", name, st.error()));
  out.positional = fs.Args();
  return out;
}

std::string localTimeSeconds(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return t.FormatRFC3339();
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600),
                       static_cast<int>((off % 3600) / 60));
}

std::string subcommandUsage(std::string_view key, bool interactive) {
  std::string parent(key);
  for (;;) {
    const size_t cut = parent.rfind(' ');
    if (cut == std::string::npos) break;
    parent.resize(cut);
    const helpTopic* topic = lookupHelpTopic(parent);
    if (topic == nullptr) continue;
    // One line of the topic for exactly this subcommand; several (its own subcommands) say
    // less than the bare key does.
    std::string_view found;
    int matches = 0;
    for (std::string_view line : topic->Usage) {
      if (line == key ||
          (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ' ')) {
        found = line;
        ++matches;
      }
    }
    // A line that names no topic comes back as "usage: velto <line>".
    if (matches == 1 && lookupHelpTopic(found) == nullptr) return commandUsage(found, interactive);
    break;
  }
  return commandUsage(key, interactive);
}

}  // namespace velto::app
