// Installs a file whose content this program carries, rewriting it only when it differs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

// Makes the file at `path` hold exactly `data` with `mode`. A file that already holds those
// bytes is left untouched (not even rewritten). Otherwise the directory and its parents are made
// (0755), the content goes to a temporary file beside the target (base name + ".tmp-" + digits)
// that is renamed over it, so the target is never half-written; the temporary file is removed on
// any failure. Errors: "read existing file: %w", "mkdir target directory: %w", "create temp file:
// %w", "write temp file: %w", "chmod temp file: %w", "close temp file: %w", "install file: %w".
Status WriteFileIfChanged(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace velto::platform
