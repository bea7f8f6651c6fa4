// A process's start time as the kernel gives it: field 22 of /proc/<pid>/stat, in clock ticks
// since boot. With the process id it names one process for good: a later process that is given
// the same id has another start time. The recovery helper checks the GUI that asked for it this
// way.
//
// Threads: pure functions and one small file read; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::gui {

// Field 22 of a /proc/<pid>/stat text. The fields are counted after the last ")", since the
// process name (field 2) may hold blanks and parentheses of its own. Nothing when the text has no
// ")", too few fields, or a field 22 that is not a decimal number of 64 bits.
std::optional<uint64_t> parseProcStartTime(std::string_view stat);

// The start time of the process pid (0: this process), nothing when it cannot be read (the
// process is gone, or /proc is not there).
std::optional<uint64_t> processStartTime(pid_t pid);

}  // namespace velto::gui
