// The daemon's front ends of its own diagnostics, as the control API reaches them: the diagnostic
// log switch (change and read), the runtime metrics and the heap profiles.
//
// Owns nothing that changes: the switch is the process's own (log/diaglog, with its lock), the
// metrics are read fresh on every call, and each heap profile is a new file. So it takes no lock
// and may be called from any request thread, several at once; it calls back only its parent's
// Log (the service's log ring, the innermost lock), never while holding anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "state/results.h"

namespace velto::control {

class diagnosticsFrontEnd {
 public:
  // What the front end asks of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual void Log(std::string_view level, std::string_view message) = 0;
  };

  struct Options {
    Clock* clock = nullptr;  // the service's: the switch's period, the metrics' and files' times
    config::Paths paths;
    // Writes the heap profile to an open file; heapprof::WriteProfile when absent.
    std::function<Status(int fd)> writeProfile;
  };

  diagnosticsFrontEnd(Parent& parent, Options opts);

  // With `reset`: off, "diagnostic logging reset" logged, the zeroed record. Otherwise the level
  // is required ("diagnostic log level is required"), the TTL seconds bounded to 100 years
  // before they become a duration, and the switch's own errors returned unchanged; success logs
  // "diagnostic logging enabled level=%s categories=%s until=%s".
  Result<state::DiagnosticLogConfig> ConfigureDiagnosticsLog(std::string level,
                                                             std::vector<std::string> categories,
                                                             int64_t ttl_seconds, bool reset);
  state::DiagnosticLogConfig DiagnosticsLogSnapshot() const;

  // The process counters and the memory classes, stamped in local time. Never fails.
  state::RuntimeMetricsStatus RuntimeMetrics() const;
  // Optionally a collection first; then "heap-YYYYMMDDTHHMMSS.nnnnnnnnnZ.pprof" created new with
  // mode 0600 in LogDir (RuntimeDir when LogDir is blank). A failure after the file was made
  // leaves it as it is.
  Result<state::HeapProfileResult> WriteHeapProfile(bool gc);

 private:
  Parent& parent_;
  Clock& clock_;
  const Options opts_;
};

// The memory classes of this process: a fixed table of byte counts whose last class,
// "/memory/classes/total:bytes", is the sum of the others.
std::map<std::string, uint64_t> runtimeMemoryClassMetrics();

}  // namespace velto::control
