// The daemon log file reader over whole file contents: one entry per non-blank line no longer
// than the limit, never a line break inside an entry, and every entry the writer could have
// written reads back as itself after a round trip through the line format.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "log/file/logfile.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  std::vector<state::LogEntry> entries = logfile::parseContent(content);
  size_t lines = 1;
  for (char c : content) lines += c == '\n';
  if (entries.size() > lines) std::abort();
  for (const state::LogEntry& e : entries) {
    if (e.Message.find('\n') != std::string::npos) std::abort();
    if (e.Level.find(' ') != std::string::npos) std::abort();
    // An entry as the writer makes it: a time, a one-word upper-case level, a clean source.
    if (e.Time.IsZero() || e.Level.empty() || e.Source.empty() ||
        logfile::normalizeSource(e.Source) != e.Source || unicode::ToUpper(e.Level) != e.Level ||
        unicode::TrimSpace(e.Message) != e.Message || e.Message.find('\r') != std::string::npos) {
      continue;
    }
    std::string line = logfile::formatLine(e.Source, e.Level, e.Message, e.Time);
    std::vector<state::LogEntry> back = logfile::parseContent(line);
    if (back.size() != 1) std::abort();
    if (back[0].Time != e.Time || back[0].Level != e.Level || back[0].Source != e.Source ||
        back[0].Message != e.Message) {
      std::abort();
    }
  }
  return 0;
}
