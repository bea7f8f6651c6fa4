#include "engine/packetnet/logging.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/unicode.h"
#include "sensitive/sensitive.h"

namespace velto::packetnet {

namespace {

struct loggerState {
  std::shared_mutex mu;
  networkConfigLogger logger;
  uint64_t generation = 0;  // of the installed logger
  uint64_t counter = 0;
};

loggerState& state() {
  static loggerState* s = new loggerState();  // process-wide, never destroyed
  return *s;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : unicode::TrimSpaceView(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::function<void()> SetNetworkConfigLogger(networkConfigLogger logger) {
  loggerState& s = state();
  std::unique_lock lk(s.mu);
  networkConfigLogger previous = std::move(s.logger);
  const uint64_t previous_generation = s.generation;
  const uint64_t mine = ++s.counter;
  s.logger = std::move(logger);
  s.generation = mine;
  return [previous = std::move(previous), previous_generation, mine]() {
    loggerState& st = state();
    std::unique_lock l(st.mu);
    if (st.generation != mine) return;
    st.logger = previous;
    st.generation = previous_generation;
  };
}

bool logNetworkConfigMessage(std::string_view level, std::string_view message) {
  networkConfigLogger logger;
  {
    loggerState& s = state();
    std::shared_lock lk(s.mu);
    logger = s.logger;
  }
  if (!logger) return false;
  logger(level, message);
  return true;
}

void networkConfigInfo(std::string message) {
  std::string m = unicode::TrimSpace(message);
  if (m.empty()) return;
  if (logNetworkConfigMessage("INFO", m)) return;
  diaglog::Logf("info", "egress", "%s", m);
}

void writeNetworkConfigWarning(std::FILE* out, std::string message) {
  std::string m = collapseSpace(sensitive::RedactNetworkText(message));
  if (m.empty()) return;
  if (logNetworkConfigMessage("WARN", m)) return;
  std::string line = "WARN netconfig: " + m + "\n";
  std::fputs(line.c_str(), out);
}

void networkConfigWarn(std::string message) {
  writeNetworkConfigWarning(stderr, std::move(message));
}

}  // namespace velto::packetnet
