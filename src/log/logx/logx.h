// Warning and error lines to the process's standard log, for code that has no log ring at hand
// (the profile store, the control API server).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace velto::logx {

inline constexpr int32_t kLevelWarn = 30;
inline constexpr int32_t kLevelError = 40;

// Whether lines of `level` are written (the threshold is fixed at 20, so warnings and errors
// always are).
bool Enabled(int32_t level);

// One line of the standard log: the local date and time ("2006/01/02 15:04:05 "), the text,
// and a line feed unless the text ends with one. Written whole, one line at a time.
void Print(std::string_view text);

// Where the standard log's lines go: standard error unless the process redirects them. Returns
// the previous destination; an empty function restores standard error.
using Output = std::function<void(std::string_view line)>;
Output SetOutput(Output out);

// "[WARN] " and the formatted text, at level 30.
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (Enabled(kLevelWarn)) Print("[WARN] " + Sprintf(format, args...));
}

// "[ERROR] " and the formatted text, at level 40.
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (Enabled(kLevelError)) Print("[ERROR] " + Sprintf(format, args...));
}

}  // namespace velto::logx
