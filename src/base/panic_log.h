// The log text of a failure that escaped a background task: the formatted message, a line break
// and the stack trace of the thread that caught it (the task's own frames down to the catch;
// where the throw happened the exception's text tells).
//
//   try { run(); } catch (const std::exception& e) {
//     Log("WARN", panicLogf("remote disconnect panic channel=%s: %s", id, e.what()));
//   }
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace velto {

// The message, "\n", then one line per frame of the calling thread's stack.
std::string panicLogText(std::string message);

// Always inlined, so that the trace's first frame is the caller's at every optimisation level.
template <typename... Args>
[[gnu::always_inline]] inline std::string panicLogf(std::string_view format, const Args&... args) {
  return panicLogText(Sprintf(format, args...));
}

// The text of the exception being handled (call only inside a catch block).
std::string currentExceptionText();

}  // namespace velto
