// The interactive shell's history and separators, apart from the App so that they can be tested
// and fuzzed alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::app {

inline constexpr int kInteractiveHistoryLimit = 200;
// A history line may be at most this long; a longer one is a read error.
inline constexpr size_t kHistoryLineLimit = 64 * 1024;

// The entries of the file (oldest first, trimmed, no blank ones, the newest limit of them); a
// missing file or a blank path is an empty history. Lines that carry a password are dropped.
Result<std::vector<std::string>> loadInteractiveHistory(std::string_view path, int limit);
// The same over the file's content.
Result<std::vector<std::string>> parseInteractiveHistory(std::string_view content, int limit);
std::vector<std::string> appendHistoryEntry(std::vector<std::string> entries,
                                            std::string_view entry, int limit);
// Replaces the file through a temporary file and a rename (0600, its directory 0700), so that a
// crash while saving never empties it.
Status saveInteractiveHistory(std::string_view path, const std::vector<std::string>& entries);

// Whether the line may be a login that carries a password option ("--password", "-password",
// "--p", "-p", with a value or "=value"): its command word names login, or is ambiguous with login
// among the commands the chooser would offer. Such a line is never kept in the history.
bool historyLineCarriesPassword(std::string_view line);

// "─" repeated to the width (40 when it is unknown or the output is no terminal).
std::string interactiveSeparator(int console_width, bool on_terminal);

}  // namespace velto::app
