// The diagnostic log switch's entry point: engines log their finest events through Logf, which
// formats and forwards a line only while the switch enables its level and category.
//
// This is the least the tunnel client needs: an installable sink and an enable test. The switch
// that turns levels and categories on for a limited time is built on SetEnabled.
// Thread-safety: every function may be called from any thread; the sink and the enable test are
// called on the logging thread and must not call back into this package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace velto::diaglog {

// level lower-cased and trimmed, category normalised the same way.
using Sink = std::function<void(std::string_view level, std::string_view category,
                                std::string_view message)>;
using EnableFunc = std::function<bool(std::string_view level, std::string_view category)>;

// An empty sink removes the installed one.
void InstallSink(Sink sink);
// Installs the sink and returns the function that puts the previous one back, unless another
// SetLogger or InstallSink came in between (then the restore does nothing). The restore may be
// called once.
std::function<void()> SetLogger(Sink sink);
// The enable test; none installed (or an empty one) means everything is off.
void SetEnabled(EnableFunc enabled);

std::string NormalizeWord(std::string_view word);
bool Enabled(std::string_view level, std::string_view category);
void Emit(std::string_view level, std::string_view category, std::string_view message);

template <typename... Args>
void Logf(std::string_view level, std::string_view category, std::string_view format,
          const Args&... args) {
  if (!Enabled(level, category)) return;
  Emit(level, category, Sprintf(format, args...));
}

}  // namespace velto::diaglog
