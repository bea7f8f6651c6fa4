// Internal to velto_platform_file: OS errors in the manner of Go's *PathError.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace velto::platform::detail {

// "<op> <path>: <strerror>", carrying errno as a std::error_code. Pass errno explicitly when it
// may have been changed since the failing call.
inline Error PathError(std::string_view op, const std::filesystem::path& path, int err = errno) {
  std::string ctx(op);
  ctx += ' ';
  ctx += path.native();
  return Error::FromCode(std::error_code(err, std::generic_category()), ctx);
}

}  // namespace velto::platform::detail
