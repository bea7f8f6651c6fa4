// Reading the log back: the backup, then the live file, one entry per line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unicode.h"
#include "log/file/logfile.h"

namespace velto::logfile {

namespace {

// Reads the file from start to end into memory, with no size limit of its own. End of file is a
// read of zero bytes, so an empty file gives an empty string and not an error.
Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Error::FromCode(std::error_code(errno, std::generic_category()), "open " + path));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the error is built.
      int err = errno;
      ::close(fd);
      return std::unexpected(
          Error::FromCode(std::error_code(err, std::generic_category()), "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Undoes appendLine: "T WARN source=api disk  full" gives level "WARN", source "api" and message
// "disk  full", inner spaces kept. With fewer than three parts the whole line stays as the
// message. A time that does not parse leaves Time at its default, and the rest is still used.
state::LogEntry parseLine(std::string_view line) {
  state::LogEntry e;
  e.Message = std::string(line);
  // At most four parts split at single spaces; the fourth keeps any further spaces.
  std::string_view parts[4];
  size_t count = 0;
  std::string_view rest = line;
  while (count < 3) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts[count++] = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
  }
  parts[count++] = rest;
  if (count < 3) return e;
  if (std::optional<Time> t = Time::ParseRFC3339(parts[0])) e.Time = *t;
  e.Level = unicode::TrimSpace(parts[1]);
  constexpr std::string_view kSource = "source=";
  if (parts[2].starts_with(kSource)) {
    e.Source = std::string(parts[2].substr(kSource.size()));
    // Three parts mean that nothing followed the source, so the message is empty and does not fall
    // back to the whole line.
    e.Message = count == 4 ? std::string(parts[3]) : std::string();
    return e;
  }
  // Without "source=" the third word belongs to the message, so the text is taken again from just
  // after the second space.
  std::string_view after = line.substr(parts[0].size() + 1 + parts[1].size() + 1);
  e.Message = unicode::TrimSpace(after);
  return e;
}

std::vector<state::LogEntry> parseContent(std::string_view content) {
  std::vector<state::LogEntry> out;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    bool has_end = nl != std::string_view::npos;
    std::string_view line = has_end ? content.substr(0, nl) : content;
    content.remove_prefix(has_end ? nl + 1 : content.size());
    // The limit counts the line end; an oversized line is dropped alone.
    if (line.size() + 1 > kMaxLineBytes) continue;
    // This comes after the length check, so a "\r" counts towards the limit: 65535 bytes before
    // the "\n" pass, 65536 do not.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = unicode::TrimSpace(line);
    if (trimmed.empty()) continue;
    out.push_back(parseLine(trimmed));
  }
  return out;
}

Result<std::vector<state::LogEntry>> readSinglePath(const std::string& path) {
  Result<std::string> data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  return parseContent(*data);
}

Result<std::vector<state::LogEntry>> ReadPath(const std::string& path) {
  std::vector<state::LogEntry> out;
  if (auto backup = readSinglePath(path + ".1")) out = std::move(*backup);
  Result<std::vector<state::LogEntry>> live = readSinglePath(path);
  if (!live) {
    // A backup that cannot be read was passed over above, so the live file's error is reported
    // only when there are no rows to return.
    if (!out.empty()) return out;
    return std::unexpected(live.error());
  }
  out.insert(out.end(), std::make_move_iterator(live->begin()),
             std::make_move_iterator(live->end()));
  return out;
}

}  // namespace velto::logfile
