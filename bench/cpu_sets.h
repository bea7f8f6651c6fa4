// The CPUs this benchmark program may run on, and taskset lists of them, for the benchmarks that
// give their peers CPUs of their own (the same ones for both halves of a pair), so that a ratio
// does not depend on where the scheduler happens to put a peer (header-only).
#pragma once

#include <sched.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace velto::bench {

// This process's CPUs, highest first; empty when they cannot be read.
inline std::vector<int> CpusHighestFirst() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  std::sort(cpus.rbegin(), cpus.rend());
  return cpus;
}

// A taskset list of cpus ("" for none: unpinned).
inline std::string CpuList(std::span<const int> cpus) {
  std::string out;
  for (int c : cpus) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

// argv run on the CPUs of a taskset list (as it is when the list is empty).
inline std::vector<std::string> OnCpus(const std::string& list, std::vector<std::string> argv) {
  if (list.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", list});
  return argv;
}

}  // namespace velto::bench
