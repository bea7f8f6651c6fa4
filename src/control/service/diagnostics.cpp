/*
 * Switches diagnostic logging, measures the process's memory and writes heap profiles to new
 * files. The log calls go through to the process-wide diaglog switch, and its configuration is
 * turned into the API's record on the way out. Memory figures combine glibc's allocator counters
 * with /proc/self/status, where a figure that can't be read counts as 0. A heap profile runs in a
 * fixed order: optional collection, directory check, exclusive create, write, size, close.
 */
#include "control/service/diagnostics.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "control/service/observation.h"
#include "heapprof/heapprof.h"
#include "log/diaglog/diaglog.h"

namespace velto::control {

namespace {

state::DiagnosticLogConfig Record(const diaglog::Config& c) {
  return state::DiagnosticLogConfig{
      .Enabled = c.Enabled, .Level = c.Level, .Categories = c.Categories, .Until = c.Until};
}

Error OSError(std::string_view op, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()), std::string(op));
}

// A kB figure of /proc/self/status ("VmRSS:   1234 kB") in bytes, 0 when absent.
uint64_t StatusBytes(std::string_view status, std::string_view name) {
  // The name carries its colon, so the value starts right after the match. from_chars skips no
  // leading blanks, hence the trim; it then stops at the first non-digit. "VmRSS:   1234 kB" gives
  // 1234, returned as 1263616 bytes. Without digits kb stays 0.
  size_t at = status.find(name);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = unicode::TrimSpaceView(status.substr(at + name.size()));
  uint64_t kb = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), kb);
  return kb * 1024;
}

std::string ReadStatus() {
  char buf[8192];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// "heap-20300101T000000.000000000Z.pprof" for the UTC time t.
std::string ProfileName(Time t) {
  Time::Civil c = t.UTC();
  // Zero-padded fields of fixed width make the names sort by time.
  return Sprintf("heap-%04d%02d%02dT%02d%02d%02d.%09dZ.pprof", c.year, c.month, c.day, c.hour,
                 c.minute, c.second, t.Nanosecond());
}

}  // namespace

std::map<std::string, uint64_t> runtimeMemoryClassMetrics() {
  const struct mallinfo2 mi = ::mallinfo2();
  const std::string status = ReadStatus();
  const uint64_t objects = mi.uordblks + mi.hblkhd;
  const uint64_t releasable = mi.keepcost;
  // fordblks counts the releasable top too, so it is taken out here to avoid counting it twice:
  // 100 free with 30 on top gives 70. The test keeps the unsigned subtraction from wrapping.
  const uint64_t free_heap = mi.fordblks > mi.keepcost ? mi.fordblks - mi.keepcost : 0;
  const uint64_t stacks = StatusBytes(status, "VmStk:");
  const uint64_t resident = StatusBytes(status, "VmRSS:");
  const uint64_t known = objects + free_heap + releasable + stacks;
  // Each class and where its bytes come from.
  const std::pair<const char*, uint64_t> classes[] = {
      // mallinfo2: bytes in blocks handed out (uordblks) and in mmapped blocks (hblkhd)
      {"/memory/classes/heap/objects:bytes", objects},
      // mallinfo2: free blocks inside the heap (fordblks) less the releasable top
      {"/memory/classes/heap/free:bytes", free_heap},
      // mallinfo2: the free top of the heap that a collection (malloc_trim) returns (keepcost)
      {"/memory/classes/heap/releasable:bytes", releasable},
      // /proc/self/status VmStk: the main thread's stack
      {"/memory/classes/os-stacks:bytes", stacks},
      // /proc/self/status VmRSS less the classes above: code, data, thread stacks, mappings
      {"/memory/classes/other:bytes", resident > known ? resident - known : 0},
  };
  std::map<std::string, uint64_t> out;
  // The total equals the resident size when that exceeds the known classes, and their sum
  // otherwise. With 90 known, 120 resident gives other 30 and total 120; 80 resident gives other 0
  // and total 90.
  uint64_t total = 0;
  for (const auto& [name, bytes] : classes) {
    out[name] = bytes;
    total += bytes;
  }
  out["/memory/classes/total:bytes"] = total;
  return out;
}

// opts.clock must be set, although its default is null: it is dereferenced here.
diagnosticsFrontEnd::diagnosticsFrontEnd(Parent& parent, Options opts)
    : parent_(parent), clock_(*opts.clock), opts_(std::move(opts)) {}

Result<state::DiagnosticLogConfig> diagnosticsFrontEnd::ConfigureDiagnosticsLog(
    std::string level, std::vector<std::string> categories, int64_t ttl_seconds, bool reset) {
  // A reset wins over the other arguments, which are not looked at, so a blank level is accepted
  // with it.
  if (reset) {
    diaglog::Config zero = diaglog::Reset();
    parent_.Log("INFO", "diagnostic logging reset");
    return Record(zero);
  }
  if (unicode::TrimSpace(level).empty()) {
    return Fail(Error::New("diagnostic log level is required"));
  }
  // Seconds from the request: bounded before they are multiplied into nanoseconds.
  Result<diaglog::Config> on =
      diaglog::Configure(clock_, level, categories, diaglog::TTLFromSeconds(ttl_seconds));
  if (!on) return Fail(on.error());
  std::string cats;
  // Joins the categories of the accepted configuration, not those of the request: "a" and "b"
  // become "a,b". The word "all" for an empty list goes into the log line alone; the returned
  // record keeps the list empty.
  for (const std::string& c : on->Categories) cats += (cats.empty() ? "" : ",") + c;
  if (cats.empty()) cats = "all";
  parent_.Log("INFO", Sprintf("diagnostic logging enabled level=%s categories=%s until=%s",
                              on->Level, cats, on->Until.FormatRFC3339()));
  return Record(*on);
}

state::DiagnosticLogConfig diagnosticsFrontEnd::DiagnosticsLogSnapshot() const {
  return Record(diaglog::Snapshot());
}

state::RuntimeMetricsStatus diagnosticsFrontEnd::RuntimeMetrics() const {
  state::RuntimeMetricsStatus m;
  m.CollectedAt = state::LocalTime::Of(clock_.Now());
  m.Process = runtimeProcessDiagnosticsSnapshot();
  m.MemoryClasses = runtimeMemoryClassMetrics();
  return m;
}

Result<state::HeapProfileResult> diagnosticsFrontEnd::WriteHeapProfile(bool gc) {
  // Collecting before the file is opened lets the profile show the heap as it is afterwards.
  if (gc) heapprof::Collect(clock_);
  Status ensured = config::EnsurePaths(opts_.paths);
  if (!ensured) return Fail(errors::Errorf("ensure heap profile paths: %w", ensured.error()));
  std::string dir = unicode::TrimSpace(opts_.paths.LogDir);
  if (dir.empty()) dir = unicode::TrimSpace(opts_.paths.RuntimeDir);
  if (dir.empty()) return Fail(Error::New("heap profile directory is not configured"));

  const std::string path = dir + "/" + ProfileName(clock_.Now());
  // O_EXCL makes a name that already exists an error, so an earlier profile is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(errors::Errorf("create heap profile: %w", OSError("open " + path, errno)));
  }
  // From here a failure leaves the file as it is.
  auto fail = [fd](Error e) -> Result<state::HeapProfileResult> {
    ::close(fd);
    return Fail(std::move(e));
  };
  Status written = opts_.writeProfile ? opts_.writeProfile(fd) : heapprof::WriteProfile(fd);
  if (!written) {
    // ErrUnavailable goes back without the added prefix; other write errors are wrapped with it.
    if (errors::Is(written.error(), heapprof::ErrUnavailable)) return fail(written.error());
    return fail(errors::Errorf("write heap profile: %w", written.error()));
  }
  struct stat st {};
  // The size is read through the descriptor, so it belongs to the file just written, and this must
  // come before the close.
  if (::fstat(fd, &st) != 0) {
    return fail(errors::Errorf("stat heap profile: %w", OSError("fstat " + path, errno)));
  }
  if (::close(fd) != 0) {
    // Uses Fail and not the lambda, which would close fd a second time; by then another thread may
    // have been given the same number.
    return Fail(errors::Errorf("close heap profile: %w", OSError("close " + path, errno)));
  }
  return state::HeapProfileResult{.Path = path,
                                  .Bytes = static_cast<int64_t>(st.st_size),
                                  .GC = gc,
                                  .CollectedAt = state::LocalTime::Of(clock_.Now())};
}

}  // namespace velto::control
