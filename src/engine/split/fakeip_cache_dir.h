// The lease cache's directory and files: only the daemon's own user may change what the cache
// trusts, so the directory is kept at mode 0700 and every file in it at 0600, owned by the
// effective uid, and a symbolic link or a file of another kind is refused. Every check and mode
// change goes through a descriptor opened without following links, so the path cannot be swapped
// between the check and the change.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/file/file_lock.h"

namespace velto::split {

// Creates the directory (and missing parents, 0700) and protects it.
Status prepareFakeIPCacheDir(const std::filesystem::path& dir);
// Checks and protects an existing file; nothing to do when it is absent.
Status safeFakeIPCacheFile(const std::filesystem::path& path);
// The open, locked lock file; a lock held elsewhere fails at once.
Result<platform::FileLock> lockFakeIPCache(const std::filesystem::path& path);
// Replaces the marker file atomically and durably (mode 0600).
Status writeFakeIPCacheMarker(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velto::split
