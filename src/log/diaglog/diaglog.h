// The diagnostic log switch: one process-wide switch for the engines' finest events. Engines call
// Logf or Debugf with a level ("debug", "info", "notice", "warn", "error") and a category
// ("control", "controldns", "dns", "tcp", "udp", "egress"); nothing is formatted unless an
// operator switched diagnostics on for that level and category, and the switch turns itself off
// when its time is up (no timer: every Enabled and Snapshot compares the end with the clock).
//
//   diaglog::Configure(clock, "debug", {"dns,udp"}, std::chrono::minutes(5));
//   diaglog::Debugf("dns", "router query name=%s", name);   // formatted only while dns passes
//   auto restore = diaglog::SetLogger(sink);                 // the daemon's control service
//
// Threads: any thread may call every function. The read side (Enabled, Logf, Snapshot) takes no
// lock: the switch and the sink are published together as one immutable snapshot, which
// Configure, Reset and SetLogger (and its restores) replace under the writer lock. The sink runs
// on the logging thread, outside every lock, and must not call back into this package's writers.
// The clock given to Configure must outlive the switch's use of it (until the next Configure or
// Reset): the daemon passes its control service's clock, tests a FakeClock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace velto::diaglog {

// level and category trimmed and lower-cased.
using Sink = std::function<void(std::string_view level, std::string_view category,
                                std::string_view message)>;
using EnableFunc = std::function<bool(std::string_view level, std::string_view category)>;

// The switch as callers see it (also the control API's record, state::DiagnosticLogConfig).
struct Config {
  bool Enabled = false;
  std::string Level;
  std::vector<std::string> Categories;  // empty: every category
  Time Until;                           // zero when unset
};

// A TTL of 0 means this long.
inline constexpr Duration kDefaultTTL = std::chrono::minutes(10);
// Longer TTLs count as this long (100 years of 365.25 days), so that neither the seconds' product
// nor now plus the TTL can overflow.
inline constexpr Duration kMaxTTL = std::chrono::hours(24) * 36525;

// Seconds from the control API as a TTL: bounded to kMaxTTL before any multiplication; negative
// stays negative (Configure refuses it).
Duration TTLFromSeconds(int64_t seconds);

// Validates and switches on from clock.Now() for the TTL (0: kDefaultTTL). Errors, which change
// nothing: "unsupported diagnostic log level %q", "unsupported diagnostic log category %q",
// "diagnostic log ttl must be non-negative".
Result<Config> Configure(Clock& clock, std::string_view level,
                         const std::vector<std::string>& categories, Duration ttl);
// Switches off; returns the zeroed Config (empty level).
Config Reset();
// The switch with its expiry applied (off: Enabled false, Until zero, level and categories kept);
// an empty level reads "info".
Config Snapshot();
// Whether a line of that level and category passes now. Allocates nothing.
bool Enabled(std::string_view level, std::string_view category);

// Installs a sink; the returned restore puts the previous sink back (with its own generation)
// only while this one is still installed, and in any case retires this sink: a retired sink is
// never called again, even if a later restore brings it back. So restores in reverse order end
// with no sink, and a restore out of order never revives a sink whose owner has gone. A restore
// returns once no call of its sink is under way (so a sink must not call its own restore).
std::function<void()> SetLogger(Sink sink);
// Installs a sink that nothing restores (an empty one removes the installed sink).
void InstallSink(Sink sink);
// Tests of the engines: an enable test that replaces the switch's decision while installed
// (an empty one removes it).
void SetEnabled(EnableFunc enabled);

// The level and categories as Configure checks them.
Result<std::string> normalizeLevel(std::string_view level);
Result<std::vector<std::string>> normalizeCategories(const std::vector<std::string>& entries);
std::string NormalizeWord(std::string_view word);

// Hands a line to the installed sink without asking the switch (the caller already did).
void Emit(std::string_view level, std::string_view category, std::string_view message);

template <typename... Args>
void Logf(std::string_view level, std::string_view category, std::string_view format,
          const Args&... args) {
  if (!Enabled(level, category)) return;
  Emit(level, category, Sprintf(format, args...));
}

template <typename... Args>
void Debugf(std::string_view category, std::string_view format, const Args&... args) {
  Logf("debug", category, format, args...);
}

}  // namespace velto::diaglog
