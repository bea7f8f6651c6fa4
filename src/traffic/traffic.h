// Traffic accounting: the byte counters that tunnel sessions bump as payload passes, the totals
// that every runtime reports, and the recorder that turns sampled totals into a rate history.
//
//   traffic::Recorder rec;
//   rec.Update({clock.Now(), clock.Monotonic()}, "session-key", runtime_totals);  // once a second
//   traffic::Snapshot snap = rec.Snapshot();  // a copy: encode it after the lock is gone
//
// Threads: Counter is bumped without locks from any task; the Recorder's methods take its own
// lock and may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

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
  std::string Unit;  // "payload" or "inner_ip"
  uint64_t Uploaded = 0;
  uint64_t Downloaded = 0;

  static constexpr auto kFields =
      std::tuple{json::Field{"available", &Totals::Available, json::Always},
                 json::Field{"unit", &Totals::Unit, json::OmitEmpty},
                 json::Field{"uploaded", &Totals::Uploaded, json::Always},
                 json::Field{"downloaded", &Totals::Downloaded, json::Always}};
};

// One rate sample; the rates are 0 unless Valid.
struct Sample {
  Time At;
  double UploadBPS = 0;
  double DownloadBPS = 0;
  bool Valid = false;

  static constexpr auto kFields =
      std::tuple{json::Field{"at", &Sample::At, json::Always},
                 json::Field{"upload_bps", &Sample::UploadBPS, json::Always},
                 json::Field{"download_bps", &Sample::DownloadBPS, json::Always},
                 json::Field{"valid", &Sample::Valid, json::Always}};
};

// What the recorder holds, as the traffic view answers it.
struct Snapshot {
  bool Available = false;
  std::string Unit;
  uint64_t Uploaded = 0;
  uint64_t Downloaded = 0;
  std::string Session;
  Time SampledAt;               // zero without a history
  std::vector<Sample> Samples;  // oldest first

  static constexpr auto kFields =
      std::tuple{json::Field{"available", &Snapshot::Available, json::Always},
                 json::Field{"unit", &Snapshot::Unit, json::OmitEmpty},
                 json::Field{"uploaded", &Snapshot::Uploaded, json::Always},
                 json::Field{"downloaded", &Snapshot::Downloaded, json::Always},
                 json::Field{"session", &Snapshot::Session, json::OmitEmpty},
                 json::Field{"sampled_at", &Snapshot::SampledAt, json::OmitZero},
                 json::Field{"samples", &Snapshot::Samples, json::OmitEmpty}};
};

// A reading of the clock: the wall time and, when the platform gives one, the monotonic time.
// Rates use the monotonic timeline when both readings have it, so a step of the wall clock never
// makes a rate; a wall clock that went back still restarts the history.
struct Instant {
  Time wall;
  std::optional<MonoTime> mono;
};

// The rate history of one traffic session. Samples of the last kHistory are kept; a sample is
// valid only when it follows the previous one by at most kMaxValidGap on both timelines.
class Recorder {
 public:
  static constexpr Duration kHistory = std::chrono::seconds(300);
  static constexpr Duration kMaxValidGap = std::chrono::seconds(3);

  // Records one sample of `totals` under `session` (an empty session or totals that are not
  // available clear everything).
  void Update(Instant now, std::string_view session, const Totals& totals);
  // Records only what a running history cannot go on from: another session or unit, a counter
  // that went down, or totals that are not available. A view calls it so that it shows such a
  // change at once without adding samples of its own.
  void Observe(Instant now, std::string_view session, const Totals& totals);
  traffic::Snapshot Snapshot() const;

 private:
  void updateLocked(Instant now, std::string_view session, const Totals& totals);

  mutable std::mutex mu_;
  std::string session_;
  Instant last_;  // wall zero: no history
  Totals totals_;
  std::deque<Sample> samples_;
};

}  // namespace velto::traffic
