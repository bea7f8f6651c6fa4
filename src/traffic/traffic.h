// Traffic accounting: the byte counters that tunnel sessions bump as payload passes, and the
// totals that every runtime reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace velto::traffic {

// Payload bytes sent towards the tunnel (Uploaded) and delivered to the local side
// (Downloaded). Updated without locks from any task; readers load each counter on its own.
struct Counter {
  std::atomic<uint64_t> Uploaded{0};
  std::atomic<uint64_t> Downloaded{0};
};

// A runtime's traffic so far.
struct Totals {
  bool Available = false;
  std::string Unit;
  uint64_t Uploaded = 0;
  uint64_t Downloaded = 0;

  static constexpr auto kFields =
      std::tuple{json::Field{"available", &Totals::Available, json::Always},
                 json::Field{"unit", &Totals::Unit, json::OmitEmpty},
                 json::Field{"uploaded", &Totals::Uploaded, json::Always},
                 json::Field{"downloaded", &Totals::Downloaded, json::Always}};
};

}  // namespace velto::traffic
