// A process's line of /proc/<pid>/stat, the fields the tests read of it: its parent, state, start
// time (pids are reused, a pid and its start are not) and name (header-only).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velto::testing {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot
  std::string comm;
};

// nullopt for a process that is gone (or a line that does not parse).
inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so split at the last ')'.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // f[0] is field 3 (state); the start time is field 22.
  if (f.size() < 20) return std::nullopt;
  s.state = f[0].empty() ? '?' : f[0][0];
  s.ppid = static_cast<pid_t>(std::stol(f[1]));
  s.start = std::stoull(f[19]);
  return s;
}

// Whether the process p was is over: gone, its pid reused, or exited and waiting to be reaped.
inline bool ProcessEnded(const ProcStat& p) {
  std::optional<ProcStat> now = ReadProcStat(p.pid);
  return !now || now->start != p.start || now->state == 'Z';
}

}  // namespace velto::testing
