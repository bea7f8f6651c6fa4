// One entry of the daemon's log, as its log ring makes it and the log file reader returns it,
// and the reply of a log clear.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velto::state {

struct LogEntry {
  velto::Time Time;
  std::string Level;
  std::string Source;
  std::string Message;

  using R = LogEntry;
  static constexpr auto kFields = std::tuple{json::Field{"time", &R::Time, json::Always},
                                             json::Field{"level", &R::Level, json::Always},
                                             json::Field{"source", &R::Source, json::OmitEmpty},
                                             json::Field{"message", &R::Message, json::Always}};
};

struct LogClearResult {
  bool Cleared = false;
  std::string Path;

  using R = LogClearResult;
  static constexpr auto kFields = std::tuple{json::Field{"cleared", &R::Cleared, json::Always},
                                             json::Field{"path", &R::Path, json::OmitEmpty}};
};

}  // namespace velto::state
