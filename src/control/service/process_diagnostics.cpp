// The daemon process's own counters: threads from /proc/self/status, heap figures from the
// allocator. Counters this platform's runtime has no equivalent of (collections) stay 0.
#include <malloc.h>

#include <fstream>
#include <string>

#include "control/service/service.h"

namespace velto::control {

state::RuntimeProcessDiagnostics runtimeProcessDiagnosticsSnapshot() {
  state::RuntimeProcessDiagnostics d;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      d.Goroutines = std::stoll(line.substr(8));
    } else if (line.rfind("VmStk:", 0) == 0) {
      d.StackInuseBytes = std::stoull(line.substr(6)) * 1024;  // kB
    } else if (line.rfind("VmRSS:", 0) == 0) {
      d.SysBytes = std::stoull(line.substr(6)) * 1024;
    }
  }
  if (d.Goroutines < 1) d.Goroutines = 1;
  struct mallinfo2 mi = mallinfo2();
  d.HeapAllocBytes = mi.uordblks + mi.hblkhd;
  d.HeapInuseBytes = mi.uordblks + mi.hblkhd;
  d.HeapSysBytes = mi.arena + mi.hblkhd;
  d.HeapIdleBytes = mi.fordblks;
  d.HeapReleasedBytes = mi.keepcost;
  return d;
}

}  // namespace velto::control
