// The lines the network configuration's logging channel hands to its logger while one of these
// lives: "<level> <message>" each, in order. Installs itself at construction and restores the
// logger it replaced when it goes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packetnet/logging.h"
#include "sensitive/sensitive.h"

namespace velto::testing {

class CapturedNetworkWarnings {
 public:
  CapturedNetworkWarnings() {
    restore_ =
        packetnet::SetNetworkConfigLogger([this](std::string_view level, std::string_view m) {
          std::lock_guard lk(mu_);
          lines_.push_back(std::string(level) + " " + std::string(m));
        });
  }
  ~CapturedNetworkWarnings() { restore_(); }
  CapturedNetworkWarnings(const CapturedNetworkWarnings&) = delete;
  CapturedNetworkWarnings& operator=(const CapturedNetworkWarnings&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void()> restore_;
};

// Expected "<level> <message>" lines as the channel shows them: the addresses in each message
// redacted as the free-text redaction does.
inline std::vector<std::string> RedactedWarningLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t sp = l.find(' ');
    out.push_back(l.substr(0, sp + 1) + sensitive::RedactNetworkText(l.substr(sp + 1)));
  }
  return out;
}

}  // namespace velto::testing
