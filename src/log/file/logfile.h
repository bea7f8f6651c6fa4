// The daemon's persistent text log: one live file "velto.log" with a single backup ("velto.log.1"),
// one line per entry, rotated at 1 MiB, emptied on request and read back as LogEntry rows.
//
//   auto opened = logfile::Open("daemon", paths);            // Sink, live path
//   logfile::WriteLine(opened->sink.get(), "daemon", "warn", "disk almost full", clock.Now());
//   Result<std::vector<state::LogEntry>> rows = logfile::ReadPath(opened->path);
//
// Line format: "<RFC 3339 UTC time, up to nine fraction digits> <LEVEL> source=<source> <message>".
//
// Errors come back as values; a write error marks the sink broken (Broken), which stays set until
// a Clear reopened the file. A Sink is owned by whoever opened it; its methods are thread-safe
// and each holds the sink's lock for the whole operation (a rotation included), so lines of
// concurrent writers never interleave. Path, ClearPath and ReadPath take no lock and do not
// coordinate with a sink that has the same file open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "state/log_entry.h"

namespace velto::logfile {

inline constexpr std::string_view kFileName = "velto.log";
inline constexpr int64_t kRotateBytes = 1 << 20;
// The longest line (with its line end) the reader takes; a longer line is skipped.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

inline const Error ErrInvalidSink = Error::Sentinel("invalid argument");
inline const Error ErrSinkClosed = Error::Sentinel("file already closed");

// The close(2) behind Sink::Close: a leaf seam of the platform. Tests put a close that closes the
// descriptor and still reports EIO there.
extern std::function<int(int fd)> closeLogFile;

// Where WriteLine writes a formatted line in one call.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Runs after a file's mode was applied; its error fails the open, rotation or clear unchanged.
using AfterOpenFunc = std::function<Status(const std::string& path)>;

class Sink final : public LineWriter {
 public:
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Appends, rotating first once the live file holds 1 MiB.
  Status Write(std::string_view bytes) override;
  // Ends the sink for good; later writes and clears fail with ErrSinkClosed.
  Status Close();
  // Removes the backup and empties the live file; clears the broken flag.
  Status Clear();
  bool Broken();
  // The normalised source given at open, for callers that format lines for this sink.
  const std::string& Source() const { return source_; }
  const std::string& path() const { return path_; }

 private:
  friend struct Opener;
  Sink(int fd, std::string path, int64_t bytes, std::string source, mode_t mode,
       AfterOpenFunc after_open);
  Status rotateLocked();

  std::mutex mu_;
  int fd_ = -1;  // -1 after Close and after a failed rotation
  const std::string path_;
  int64_t bytes_ = 0;
  const std::string source_;
  const mode_t mode_;
  const AfterOpenFunc after_open_;
  bool broken_ = false;
};

struct Opened {
  std::unique_ptr<Sink> sink;
  std::string path;
};

// "velto.log" in LogDir when that is not blank, else in "logs" inside RuntimeDir.
std::string Path(const config::Paths& paths);
// The daemon's entry: the directory of Path, mode 0600, no after-open step.
Result<Opened> Open(std::string_view source, const config::Paths& paths);
// Opens "velto.log" in `dir` (created with its parents, mode 0700), rotating a file over 1 MiB.
Result<Opened> openInDir(const std::string& dir, std::string_view source, mode_t mode,
                         AfterOpenFunc after_open);

// Formats one line stamped `at` and hands it to the writer in one write; the writer's error is
// dropped (callers learn of trouble through Broken). A null writer does nothing.
void WriteLine(LineWriter* writer, std::string_view source, std::string_view level,
               std::string_view message, Time at);
std::string formatLine(std::string_view source, std::string_view level, std::string_view message,
                       Time at);
// formatLine appended to `out`, allocating nothing beyond out's growth for short levels and
// sources (the log ring formats every entry through one reused buffer). A message that would
// make the line (with its line end) longer than kMaxLineBytes is cut at a UTF-8 boundary and
// ends " [truncated]", so that the reader keeps it as one entry; shorter ones go byte for byte.
void appendLine(std::string& out, std::string_view source, std::string_view level,
                std::string_view message, Time at);

// The cut appendLine would make, applied to `message` itself (the log ring keeps the text the
// file holds); false, and no change, when the message fits.
bool cutMessageForLine(std::string& message, std::string_view source, std::string_view level,
                       Time at);

// Empties a log that no sink of this process holds; missing files are fine.
Status ClearPath(std::string_view path);
// Every entry of the backup, then of the live file, oldest first. A missing live file is an
// error only when the backup gave nothing.
Result<std::vector<state::LogEntry>> ReadPath(const std::string& path);
Result<std::vector<state::LogEntry>> readSinglePath(const std::string& path);

// The entries of a file's content: lines split at "\n" (a "\r" before it dropped), trimmed, empty
// ones skipped. A line longer than kMaxLineBytes is skipped on its own, so one oversized message
// cannot hide the rest of the history.
std::vector<state::LogEntry> parseContent(std::string_view content);
state::LogEntry parseLine(std::string_view line);
// Trimmed; "unknown" when empty; every character but ASCII letters, digits, "-", "." and "_"
// becomes one "_".
std::string normalizeSource(std::string_view source);

}  // namespace velto::logfile
