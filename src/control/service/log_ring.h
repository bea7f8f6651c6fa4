// The daemon's own log: a bounded in-memory ring of the last 256 entries, each also appended as
// one line to the daemon log file while a sink is attached, and the log book that serves the log
// back (the file's whole history when it can, else the ring) and clears it.
//
// Threads: every method is safe from any thread. The ring's lock is the innermost lock of the
// service: add may be called while the caller holds any other service lock; inside it only the
// sink's own lock is taken, so the file's lines are in the ring's order.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/file/logfile.h"
#include "state/log_entry.h"

namespace velto::control {

// "\r\n", then "\n", then "\r" each become one space; then both ends are trimmed.
std::string normalizeLogMessage(std::string_view text);

class logRing {
 public:
  static constexpr size_t kLimit = 256;

  // Entries are stamped with the clock's wall time.
  explicit logRing(Clock& clock);
  logRing(const logRing&) = delete;
  logRing& operator=(const logRing&) = delete;

  void setSink(std::unique_ptr<logfile::Sink> sink);
  // Appends {now, level as given, "daemon", normalised message}; the oldest entry goes once the
  // ring is full.
  void add(std::string_view level, std::string_view message);
  // Copies of the entries, oldest first.
  std::vector<state::LogEntry> snapshot();
  // Empties the sink (backup removed, live file truncated) and then the entries; on a sink error
  // both stay as they were.
  Status clear();
  // Detaches and closes the sink; later entries fill the ring only.
  Status close();
  // True when a sink is attached and reports itself broken.
  bool sinkBroken();

 private:
  Clock& clock_;
  std::mutex mu_;
  // A ring buffer of kLimit slots: the oldest entry is at start_. Slots are reused in place, so
  // steady logging allocates only for an entry's own texts.
  std::vector<state::LogEntry> slots_;
  size_t start_ = 0;
  size_t count_ = 0;
  std::unique_ptr<logfile::Sink> sink_;
  std::string line_;  // the file line being written, kept for its capacity
};

// The ring and the log file's path, as Logs and ClearLogs serve them.
class logBook {
 public:
  logBook(logRing& ring, std::string path) : ring_(ring), path_(std::move(path)) {}
  // The file's history (backup, then live file) while the path is set and the sink is not
  // broken and the file reads; the ring otherwise.
  std::vector<state::LogEntry> Logs();
  Result<state::LogClearResult> ClearLogs();
  const std::string& path() const { return path_; }

 private:
  logRing& ring_;
  const std::string path_;
};

}  // namespace velto::control
