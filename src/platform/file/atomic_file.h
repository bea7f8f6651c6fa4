// Whole-file reads and crash-safe whole-file replacement, for the state file and the files kept
// beside it.
//
// WriteFileAtomic never leaves a partly written target: the new content goes to a temporary file
// in the same directory, which is flushed and then renamed over the target, and the directory is
// flushed so that the rename survives a power cut. A process killed part-way leaves the old file
// whole and, at worst, a temporary file named "." + base name + ".tmp-" + decimal digits, which
// the caller's start-up clean-up recognises by that name.
//
// All functions are synchronous, thread-safe and keep no state between calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

// The final component of a directory is a symbolic link where a real directory is required.
inline const Error ErrSymlink = Error::Sentinel("is a symbolic link");

struct AtomicWriteOptions {
  // Permission bits of the new file, set exactly (the umask does not apply).
  mode_t mode = 0600;
  // Create the target's directory (and its missing parents) with mode 0700 when missing.
  bool create_parent = false;
  // Names the file in error texts, e.g. "state file" gives "rename temp state file: rename ...".
  std::string_view what = "file";
  // Moves the temporary file over the target; empty: rename(2). A caller hands in its own to
  // observe or fail the publish step.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // When set, a failed rename reads "<publish>: <rename's error>" instead of "rename temp <what>".
  std::string_view publish;
};

// Replaces the content of `path` with `data` atomically and durably. On failure the temporary file
// is removed and the old file (if any) is unchanged. Errors read "<step> temp <what>: <os error>"
// with step one of create, chmod, write, sync, close, rename; the OS error names the operation and
// the path and carries the std::error_code (errors::CodeOf). A directory that create_parent could
// not make gives EnsureDir's error as it is. The directory flush after the rename is best effort:
// once the new content is in place the call succeeds.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// Reads the file at `path`. At most max_bytes + 1 bytes are read, so a result longer than
// max_bytes tells the caller the file is too large without reading all of it. A missing file is
// an error whose code is std::errc::no_such_file_or_directory.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes = kUnlimited);

// A path named by someone else that is no regular file (a directory, device, FIFO or socket) or
// whose final component is a symbolic link.
inline const Error ErrNotRegularFile = Error::Sentinel("not a regular file");

// ReadFile for a path a caller names: the final component must not be a symbolic link, the open
// never waits (a FIFO or device cannot hang it), and only a regular file is read, else an error
// wrapping ErrNotRegularFile. At most max_bytes + 1 bytes are read, as ReadFile does.
Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes);
// ReadRegularFile that also refuses a file longer than max_bytes, with "<what> <path> is larger
// than <max_bytes> bytes" (what names the file to whoever reads the error: "network snapshot").
Result<std::string> ReadRegularFileWithin(const std::filesystem::path& path, size_t max_bytes,
                                          std::string_view what);

// Makes sure `path` is a directory: creates it and its missing parents with `mode` (set exactly)
// when missing. An existing entry must be a directory and not a symbolic link (ErrSymlink); its
// mode is left as it is.
Status EnsureDir(const std::filesystem::path& path, mode_t mode = 0700);

// Flushes a directory's entries to disk, so that files created or renamed in it persist.
Status SyncDir(const std::filesystem::path& dir);

}  // namespace velto::platform
