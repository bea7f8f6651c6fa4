// The word readings the subcommands of split, log, diag and update share: the one "--json"
// option, read "mixed" (option words anywhere) or "leading" (options end at the first other
// word), and the one-line usage of a subcommand that has no help topic of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/output.h"

namespace velto::app {

// A non-empty word whose first character is "-".
inline bool isOptionWord(std::string_view w) { return !w.empty() && w.front() == '-'; }

struct jsonWords {
  bool json = false;
  // The positional words, then (mixed) what the parser left over.
  std::vector<std::string> positional;
};
// A parse error is the usage error "<name>: <parser's message>".
Result<jsonWords> parseJSONWordsMixed(const std::vector<std::string>& words, std::string_view name);
Result<jsonWords> parseJSONWordsLeading(const std::vector<std::string>& words,
                                        std::string_view name);

// "usage: velto split rules add <tunnel|direct|block> <pattern> [--json]": the usage line of the
// nearest topic above the key that starts with the key, else commandUsage of the key.
std::string subcommandUsage(std::string_view key, bool interactive);

// "2030-01-01T09:00:00+01:00": the instant in this process's time zone, whole seconds, "Z" where
// the zone's offset is zero.
std::string localTimeSeconds(Time t);

// The record as indented JSON on out, one block; the write error, if any.
template <typename T>
Status printJSON(std::FILE* out, const T& value) {
  BlockWriter w(out);
  if (Status st = writeJSON(w, value); !st) return st;
  return w.Flush();
}

// Text output: the block written at once; write errors are ignored.
template <typename F>
Status printText(std::FILE* out, F&& write) {
  BlockWriter w(out);
  write(static_cast<Writer&>(w));
  (void)w.Flush();
  return {};
}

}  // namespace velto::app
