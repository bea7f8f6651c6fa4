// Opening, writing, rotating and clearing the live log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "log/file/logfile.h"

namespace velto::logfile {

// Only Sink::Close goes through this; the destructor, rotation and the clears call ::close
// directly.
std::function<int(int fd)> closeLogFile = [](int fd) { return ::close(fd); };

namespace {

Error OSError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path);
}

std::string BackupPath(const std::string& path) { return path + ".1"; }

// mkdir -p: missing parents made with `mode`; an existing directory (or a link to one) is kept
// as it is.
Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(
        Error::FromCode(std::make_error_code(std::errc::not_a_directory), "mkdir " + dir));
  }
  // Finds the parent, stepping back over repeated slashes: "a//b" gives "a". A directory directly
  // under "/" or a plain relative name has no parent to create, which ends the recursion.
  size_t slash = dir.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // The directory can exist by now although the first stat missed it: another process made it,
    // or the path ends in a slash and the recursion for "/a/b" already created what "/a/b/" names.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OSError("mkdir", dir, err));
  }
  return {};
}

// O_APPEND puts each write at the current end of the file, even after someone else has truncated
// it. The mode counts only when the file is created, hence the later adjustOpenLogFile.
Result<int> OpenAppend(const std::string& path, mode_t mode, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(OSError("open", path, errno));
  return fd;
}

// Applies the mode again (the umask may have narrowed it) and runs the hook.
Status adjustOpenLogFile(const std::string& path, mode_t mode, const AfterOpenFunc& after_open) {
  if (::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(errors::Errorf("chmod log %s: %w", path, OSError("chmod", path, errno)));
  }
  if (after_open) return after_open(path);
  return {};
}

// The old backup is dropped and the live file takes its name, so at most one earlier generation is
// kept. No new live file is made here; both callers open one afterwards.
Status rotatePath(const std::string& path) {
  ::unlink(BackupPath(path).c_str());
  if (::rename(path.c_str(), BackupPath(path).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        errors::Errorf("rotate log %s: %w", path, OSError("rename", path, errno)));
  }
  return {};
}

}  // namespace

// Sink's constructor is private and std::make_unique could not reach it; this friend is the one
// place that calls it.
struct Opener {
  static std::unique_ptr<Sink> Make(int fd, std::string path, int64_t bytes, std::string source,
                                    mode_t mode, AfterOpenFunc hook) {
    return std::unique_ptr<Sink>(
        new Sink(fd, std::move(path), bytes, std::move(source), mode, std::move(hook)));
  }
};

Sink::Sink(int fd, std::string path, int64_t bytes, std::string source, mode_t mode,
           AfterOpenFunc after_open)
    : fd_(fd),
      path_(std::move(path)),
      bytes_(bytes),
      source_(std::move(source)),
      mode_(mode),
      after_open_(std::move(after_open)) {}

// Takes no lock and drops any close error, so no other thread may still be using the sink. Call
// Close first when the error matters.
Sink::~Sink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Path(const config::Paths& paths) {
  if (!unicode::TrimSpace(paths.LogDir).empty()) return paths.LogDir + "/" + std::string(kFileName);
  return paths.RuntimeDir + "/logs/" + std::string(kFileName);
}

// Chooses the directory by the same rule as Path, and the two must stay in step or readers would
// look for the log elsewhere. Trimming only decides whether LogDir is blank; the directory itself
// is used untrimmed.
Result<Opened> Open(std::string_view source, const config::Paths& paths) {
  std::string dir =
      unicode::TrimSpace(paths.LogDir).empty() ? paths.RuntimeDir + "/logs" : paths.LogDir;
  return openInDir(dir, source, 0600, [](const std::string&) { return Status{}; });
}

Result<Opened> openInDir(const std::string& dir, std::string_view source, mode_t mode,
                         AfterOpenFunc after_open) {
  if (Status s = MakeDirs(dir, 0700); !s) {
    return std::unexpected(errors::Errorf("create log dir %s: %w", dir, s.error()));
  }
  std::string path = dir + "/" + std::string(kFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Strictly greater here, while Write rotates at equality: a file of exactly 1048576 bytes is
    // opened as it is and rotated by the first write.
    if (st.st_size > kRotateBytes) {
      if (Status s = rotatePath(path); !s) return std::unexpected(s.error());
      // The hook also runs for the backup, under its new name, so it must cope with either path.
      if (Status s = adjustOpenLogFile(BackupPath(path), mode, after_open); !s) {
        return std::unexpected(s.error());
      }
    }
  } else if (errno != ENOENT) {
    return std::unexpected(errors::Errorf("stat log %s: %w", path, OSError("stat", path, errno)));
  }
  Result<int> fd = OpenAppend(path, mode, false);
  if (!fd) return std::unexpected(errors::Errorf("open log %s: %w", path, fd.error()));
  // No Sink owns the descriptor yet, so this failure path has to close it itself.
  if (Status s = adjustOpenLogFile(path, mode, after_open); !s) {
    ::close(*fd);
    return std::unexpected(s.error());
  }
  int64_t bytes = 0;
  // Counting starts from what the file already holds, so rotation takes earlier runs into account.
  // If fstat fails, the count starts at zero.
  if (::fstat(*fd, &st) == 0) bytes = st.st_size;
  Opened out;
  out.sink = Opener::Make(*fd, path, bytes, normalizeSource(source), mode, std::move(after_open));
  out.path = path;
  return out;
}

Status Sink::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    broken_ = true;
    return std::unexpected(ErrSinkClosed);
  }
  // The size is checked before the write and ignores the length of the new data, so a line is
  // never split between files and the live file may pass the limit by its last line. At 1048575
  // bytes a 200-byte line still goes in, making 1048775; the next write rotates.
  if (bytes_ >= kRotateBytes) {
    if (Status s = rotateLocked(); !s) {
      broken_ = true;
      return s;
    }
  }
  // write may take only part of the data, so the loop sends the rest. The lock is held throughout,
  // which keeps the pieces together, and bytes_ grows by what was really written even if a later
  // piece fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return std::unexpected(OSError("write", path_, errno));
    }
    bytes_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Needs mu_ held and an open fd_. On any error fd_ stays -1, so later writes and clears return
// ErrSinkClosed.
Status Sink::rotateLocked() {
  ::close(fd_);
  // Reset before the steps that can fail: the system may hand the old number to another file, and
  // a stale fd_ would then write into or close that one.
  fd_ = -1;
  if (Status s = rotatePath(path_); !s) return s;
  if (Status s = adjustOpenLogFile(BackupPath(path_), mode_, after_open_); !s) return s;
  Result<int> fd = OpenAppend(path_, mode_, false);
  if (!fd) return std::unexpected(errors::Errorf("open rotated log %s: %w", path_, fd.error()));
  if (Status s = adjustOpenLogFile(path_, mode_, after_open_); !s) {
    ::close(*fd);
    return s;
  }
  // Stored only once the mode and the hook have succeeded, so fd_ never refers to a half-prepared
  // file.
  fd_ = *fd;
  bytes_ = 0;
  return {};
}

Status Sink::Close() {
  std::lock_guard lk(mu_);
  // Closing again, or closing after a failed rotation, is a success that does nothing.
  if (fd_ < 0) return {};
  int rc = closeLogFile(fd_);
  // Given up whatever close returned, since the descriptor may be gone even when an error is
  // reported; a retry could close an unrelated file.
  fd_ = -1;
  if (rc != 0) return std::unexpected(OSError("close", path_, errno));
  return {};
}

Status Sink::Clear() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    broken_ = true;
    return std::unexpected(ErrSinkClosed);
  }
  // The backup goes first, while the live file is still open. If this fails, the live file keeps
  // its content and descriptor, so writes still work although broken_ is set.
  if (!path_.empty() && ::unlink(BackupPath(path_).c_str()) != 0 && errno != ENOENT) {
    broken_ = true;
    return std::unexpected(errors::Errorf("remove rotated log %s: %w", BackupPath(path_),
                                          OSError("remove", BackupPath(path_), errno)));
  }
  ::close(fd_);
  fd_ = -1;
  Result<int> fd = OpenAppend(path_, mode_, true);
  // From here on fd_ is -1, so a failure to reopen or prepare the file leaves the sink closed for
  // good.
  if (!fd) {
    broken_ = true;
    return std::unexpected(errors::Errorf("truncate log %s: %w", path_, fd.error()));
  }
  if (Status s = adjustOpenLogFile(path_, mode_, after_open_); !s) {
    ::close(*fd);
    broken_ = true;
    return s;
  }
  fd_ = *fd;
  bytes_ = 0;
  broken_ = false;
  return {};
}

bool Sink::Broken() {
  std::lock_guard lk(mu_);
  return broken_;
}

Status ClearPath(std::string_view path_in) {
  std::string path = unicode::TrimSpace(path_in);
  if (path.empty()) return {};
  if (::unlink(BackupPath(path).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::Errorf("remove rotated log %s: %w", BackupPath(path),
                                          OSError("remove", BackupPath(path), errno)));
  }
  // Without O_CREAT a missing log is not created, and ENOENT below counts as already empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        errors::Errorf("truncate log %s: %w", path, OSError("open", path, errno)));
  }
  if (::close(fd) != 0) return std::unexpected(OSError("close", path, errno));
  return {};
}

// The result never contains a space, so parseLine, which splits at single spaces, gets the source
// back as one word. For example "api server/é" becomes "api_server__": the space, the slash and
// the two-byte letter give one "_" each.
std::string normalizeSource(std::string_view source) {
  std::string trimmed = unicode::TrimSpace(source);
  if (trimmed.empty()) return "unknown";
  std::string out;
  out.reserve(trimmed.size());
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    unicode::DecodedRune r = unicode::DecodeRune(rest);
    // Advancing by at least one byte guarantees that the loop ends.
    size_t n = r.width <= 0 ? 1 : static_cast<size_t>(r.width);
    char c = rest[0];
    bool ok = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out += ok ? c : '_';
    rest.remove_prefix(n);
  }
  return out;
}

namespace {

constexpr std::string_view kTruncatedMark = " [truncated]";

// Everything of a line before its message.
void appendLinePrefix(std::string& out, std::string_view source, std::string_view level, Time at) {
  // The single spaces written here are the separators parseLine splits at, so both must change
  // together. A blank level is written as "INFO".
  at.AppendRFC3339Nano(out);
  out += ' ';
  std::string_view lvl = unicode::TrimSpaceView(level);
  if (lvl.empty()) {
    out += "INFO";
  } else {
    out += unicode::ToUpper(lvl);
  }
  out += " source=";
  out += normalizeSource(source);
  out += ' ';
}

// How many bytes of `message` fit after a prefix of `prefix` bytes when the line must end in
// kTruncatedMark and "\n" within kMaxLineBytes: a cut at a UTF-8 boundary, or npos when the
// whole message fits as it is.
size_t messageCut(size_t prefix, std::string_view message) {
  // With a 50-byte prefix, a message of 65485 bytes just fits, since 50 + 65485 + 1 = 65536. One
  // byte more and the room is 65536 - 1 - 12 = 65523, so the cut falls at 65473. If that byte
  // continues a UTF-8 character, the loop below steps back to the character's first byte and
  // leaves it out whole.
  if (prefix + message.size() + 1 <= kMaxLineBytes) return std::string_view::npos;
  const size_t room = kMaxLineBytes - 1 - kTruncatedMark.size();
  size_t cut = room > prefix ? room - prefix : 0;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

void appendLine(std::string& out, std::string_view source, std::string_view level,
                std::string_view message, Time at) {
  // The buffer may already hold other text, so the prefix length is measured from here and not
  // from the start of out.
  const size_t start = out.size();
  appendLinePrefix(out, source, level, at);
  std::string_view msg = unicode::TrimSpaceView(message);
  size_t cut = messageCut(out.size() - start, msg);
  if (cut == std::string_view::npos) {
    out += msg;
  } else {
    out += msg.substr(0, cut);
    out += kTruncatedMark;
  }
  out += '\n';
}

// The 64 in the quick test covers 35 bytes of time, 10 of separators and "source=", the line end,
// and 11 for the defaults "INFO" and "unknown", 57 in all. Pass the same source, level and time as
// to appendLine, which then finds that the shortened message fits and does not cut it again.
bool cutMessageForLine(std::string& message, std::string_view source, std::string_view level,
                       Time at) {
  // A time takes at most 35 bytes and a case mapping at most triples a byte: shorter messages
  // fit whatever the prefix, without formatting it.
  if (message.size() + 3 * (level.size() + source.size()) + 64 < kMaxLineBytes) return false;
  std::string prefix;
  appendLinePrefix(prefix, source, level, at);
  std::string_view msg = unicode::TrimSpaceView(message);
  size_t cut = messageCut(prefix.size(), msg);
  if (cut == std::string_view::npos) return false;
  // msg points into message, so the new text is built completely before it replaces the old.
  // Surrounding space is lost only in this case; a message that fits is left untouched.
  message = std::string(msg.substr(0, cut)) + std::string(kTruncatedMark);
  return true;
}

std::string formatLine(std::string_view source, std::string_view level, std::string_view message,
                       Time at) {
  std::string line;
  appendLine(line, source, level, message, at);
  return line;
}

// Formatting is finished before Write is called, so a Sink's lock is not held during it.
void WriteLine(LineWriter* writer, std::string_view source, std::string_view level,
               std::string_view message, Time at) {
  if (writer == nullptr) return;
  (void)writer->Write(formatLine(source, level, message, at));
}

}  // namespace velto::logfile
