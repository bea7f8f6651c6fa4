// Internal to velto_state: the small file helpers of the profile store and the credentials key.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::state::detail {

// "<op> <path>: <strerror>", carrying the errno as a std::error_code.
Error OSError(std::string_view op, const std::string& path, int err);

// Reads from `fd` until end of file or limit + 1 bytes, so a longer result tells the caller the
// file is too large without reading all of it. Read errors name `path`.
Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit);

struct DirEntry {
  std::string name;
  bool regular = false;  // a regular file, not a link
};
// The entries of a directory without "." and "..". A missing directory is an error with ENOENT.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

}  // namespace velto::state::detail
