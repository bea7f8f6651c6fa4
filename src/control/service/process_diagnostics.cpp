// The daemon process's own counters: threads from /proc/self/status, heap figures from the
// allocator, collections (malloc_trim runs) from the heap profiler's count.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "base/unicode.h"
#include "control/service/service.h"
#include "heapprof/heapprof.h"

namespace velto::control {

namespace {

// The whole of a small /proc file in buf (cut at its size); empty when it cannot be read.
std::string_view ReadProcFile(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return {buf, got};
}

// The number after "Name:" and its blanks on a line of the file, else 0.
template <typename T>
T FieldNumber(std::string_view text, std::string_view name) {
  T v = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    line = unicode::TrimSpaceView(line);
    std::from_chars(line.data(), line.data() + line.size(), v);
    break;
  }
  return v;
}

}  // namespace

state::RuntimeProcessDiagnostics runtimeProcessDiagnosticsSnapshot() {
  state::RuntimeProcessDiagnostics d;
  char buf[8192];  // the file is about 1.5 KB
  std::string_view status = ReadProcFile("/proc/self/status", buf, sizeof(buf));
  d.Goroutines = FieldNumber<int64_t>(status, "Threads:");
  d.StackInuseBytes = FieldNumber<uint64_t>(status, "VmStk:") * 1024;  // kB
  d.SysBytes = FieldNumber<uint64_t>(status, "VmRSS:") * 1024;
  if (d.Goroutines < 1) d.Goroutines = 1;
  struct mallinfo2 mi = mallinfo2();
  d.HeapAllocBytes = mi.uordblks + mi.hblkhd;
  d.HeapInuseBytes = mi.uordblks + mi.hblkhd;
  d.HeapSysBytes = mi.arena + mi.hblkhd;
  d.HeapIdleBytes = mi.fordblks;
  d.HeapReleasedBytes = mi.keepcost;
  heapprof::Collections gc = heapprof::CollectionStats();
  d.NumGC = gc.count;
  d.LastGCEpochNanos = gc.last_end_unix_nanos;
  return d;
}

}  // namespace velto::control
