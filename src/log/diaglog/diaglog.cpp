#include "log/diaglog/diaglog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unicode.h"

namespace velto::diaglog {

namespace {

constexpr std::array<std::string_view, 5> kLevels = {"debug", "info", "notice", "warn", "error"};
constexpr std::array<std::string_view, 6> kCategories = {"control", "controldns", "dns",
                                                         "tcp",     "udp",        "egress"};
// Above every rank: nothing passes the pre-check.
constexpr int kOff = static_cast<int>(kLevels.size());

// The rank of a level compared trimmed and without case; -1 for any other word.
int RankOf(std::string_view level) {
  std::string_view v = unicode::TrimSpaceView(level);
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (unicode::EqualFold(v, kLevels[i])) return static_cast<int>(i);
  }
  return -1;
}

// One installed sink. Its generation is drawn once; a retired sink is never called again.
struct SinkSlot {
  Sink fn;
  uint64_t generation = 0;
  std::atomic<bool> retired{false};
  std::atomic<int> in_flight{0};  // calls of fn under way
};

// Marks the sink retired and returns once no call of it is under way, so that its owner may go.
// (Sequentially consistent on both sides: a caller either sees the mark or is waited for.)
void Retire(SinkSlot& slot) {
  slot.retired.store(true);
  while (slot.in_flight.load() != 0) std::this_thread::yield();
}

// What the read side sees: replaced whole, never changed in place.
struct Published {
  Config config;  // Level normalised; Categories normalised
  int rank = kOff;
  Clock* clock = nullptr;  // set while enabled
  std::shared_ptr<SinkSlot> sink;
  std::shared_ptr<const EnableFunc> override_enabled;
};

struct Switch {
  std::mutex writer;  // serialises the writers; readers never take it
  std::atomic<const Published*> current{new Published()};
  // The lowest rank that may pass (kOff while off): a switched-off or lower line is refused
  // before the snapshot is loaded, the cheapest test on the hot paths.
  std::atomic<int> floor{kOff};
  // Readers between their load of `current` and their last use of it. A replaced snapshot is
  // freed by a later writer that sees no reader at all: every reader that comes after that has
  // loaded a newer one.
  std::atomic<int64_t> readers{0};
  std::vector<const Published*> retired;  // under writer
  uint64_t counter = 0;                   // generations are drawn from it, under writer
};

Switch& Get() {
  static Switch* s = new Switch();  // lives for the whole process: engines log until the end
  return *s;
}

// The snapshot of one read, kept alive until the guard goes.
class Reader {
 public:
  explicit Reader(Switch& s) : s_(s) {
    s_.readers.fetch_add(1);
    p_ = s_.current.load();
  }
  ~Reader() { s_.readers.fetch_sub(1, std::memory_order_release); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const Published* operator->() const { return p_; }
  const Published& operator*() const { return *p_; }

 private:
  Switch& s_;
  const Published* p_;
};

// Under the writer lock: publishes `next` and its pre-check floor; frees the replaced snapshots
// once no reader can hold one.
void PublishLocked(Switch& s, Published next) {
  int floor = kOff;
  if (next.override_enabled && next.sink) {
    floor = 0;
  } else if (next.config.Enabled) {
    floor = next.rank;
  }
  s.retired.push_back(s.current.exchange(new Published(std::move(next))));
  s.floor.store(floor, std::memory_order_release);
  if (s.readers.load() == 0) {
    for (const Published* p : s.retired) delete p;
    s.retired.clear();
  }
}

bool Expired(const Published& p) {
  if (!p.config.Enabled) return true;
  if (p.config.Until.IsZero() || p.clock == nullptr) return false;
  return !p.clock->Now().Before(p.config.Until);
}

}  // namespace

std::string NormalizeWord(std::string_view word) {
  return unicode::ToLower(unicode::TrimSpace(word));
}

Result<std::string> normalizeLevel(std::string_view level) {
  std::string word = NormalizeWord(level);
  for (std::string_view l : kLevels) {
    if (word == l) return word;
  }
  return Fail(errors::Errorf("unsupported diagnostic log level %q", word));
}

Result<std::vector<std::string>> normalizeCategories(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view rest = entry;
    while (true) {
      size_t cut = rest.find_first_of(",|");
      std::string piece = NormalizeWord(rest.substr(0, cut));
      if (piece == "all") return std::vector<std::string>{};
      if (!piece.empty()) {
        bool known = false;
        for (std::string_view c : kCategories) known = known || piece == c;
        if (!known) return Fail(errors::Errorf("unsupported diagnostic log category %q", piece));
        if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return out;
}

Duration TTLFromSeconds(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxTTL).count();
  if (seconds > kMaxSeconds) return kMaxTTL;
  if (seconds < -kMaxSeconds) return -kMaxTTL;
  return std::chrono::seconds(seconds);
}

Result<Config> Configure(Clock& clock, std::string_view level,
                         const std::vector<std::string>& categories, Duration ttl) {
  Result<std::string> lvl = normalizeLevel(level);
  if (!lvl) return Fail(lvl.error());
  Result<std::vector<std::string>> cats = normalizeCategories(categories);
  if (!cats) return Fail(cats.error());
  if (ttl < Duration::zero()) return Fail(Error::New("diagnostic log ttl must be non-negative"));
  if (ttl == Duration::zero()) ttl = kDefaultTTL;
  if (ttl > kMaxTTL) ttl = kMaxTTL;

  Switch& s = Get();
  std::lock_guard lock(s.writer);
  Published next = *s.current.load();
  next.config = Config{.Enabled = true,
                       .Level = *lvl,
                       .Categories = std::move(*cats),
                       .Until = clock.Now().Add(ttl)};
  next.rank = RankOf(next.config.Level);
  next.clock = &clock;
  Config out = next.config;
  PublishLocked(s, std::move(next));
  return out;
}

Config Reset() {
  Switch& s = Get();
  std::lock_guard lock(s.writer);
  Published next = *s.current.load();
  next.config = Config{};
  next.rank = kOff;
  next.clock = nullptr;
  PublishLocked(s, std::move(next));
  return Config{};
}

Config Snapshot() {
  Reader p(Get());
  Config out = p->config;
  if (Expired(*p)) {
    out.Enabled = false;
    out.Until = Time();
  }
  if (out.Level.empty()) out.Level = "info";
  return out;
}

bool Enabled(std::string_view level, std::string_view category) {
  Switch& s = Get();
  const int floor = s.floor.load(std::memory_order_acquire);
  if (floor == kOff) return false;
  const int rank = RankOf(level);
  if (rank < floor) return false;  // also a word outside the five (-1)
  Reader p(s);
  if (p->override_enabled) {
    // The engines' tests' seam asks only while a sink would take the line.
    return p->sink && (*p->override_enabled)(NormalizeWord(level), NormalizeWord(category));
  }
  if (Expired(*p) || rank < p->rank) return false;
  if (p->config.Categories.empty()) return true;
  std::string_view cat = unicode::TrimSpaceView(category);
  for (const std::string& c : p->config.Categories) {
    if (unicode::EqualFold(cat, c)) return true;
  }
  return false;
}

void Emit(std::string_view level, std::string_view category, std::string_view message) {
  std::shared_ptr<SinkSlot> sink;
  {
    Reader p(Get());
    sink = p->sink;
  }
  if (sink == nullptr || !sink->fn) return;
  sink->in_flight.fetch_add(1);
  if (!sink->retired.load()) sink->fn(NormalizeWord(level), NormalizeWord(category), message);
  sink->in_flight.fetch_sub(1);
}

std::function<void()> SetLogger(Sink sink) {
  Switch& s = Get();
  std::lock_guard lock(s.writer);
  Published next = *s.current.load();
  std::shared_ptr<SinkSlot> previous = next.sink;
  auto mine = std::make_shared<SinkSlot>();
  mine->fn = std::move(sink);
  mine->generation = ++s.counter;
  next.sink = mine;
  PublishLocked(s, std::move(next));
  return [previous = std::move(previous), mine = std::move(mine)] {
    Switch& s = Get();
    {
      std::lock_guard lock(s.writer);
      Published next = *s.current.load();
      if (next.sink && next.sink->generation == mine->generation) {
        next.sink = previous;
        PublishLocked(s, std::move(next));
      }
    }
    // The owner of this sink is going: it must never be called again, whoever reinstalls it,
    // and no call of it may still run when the restore returns.
    Retire(*mine);
  };
}

void InstallSink(Sink sink) {
  Switch& s = Get();
  std::lock_guard lock(s.writer);
  Published next = *s.current.load();
  if (sink) {
    auto slot = std::make_shared<SinkSlot>();
    slot->fn = std::move(sink);
    slot->generation = ++s.counter;
    next.sink = std::move(slot);
  } else {
    next.sink = nullptr;
  }
  PublishLocked(s, std::move(next));
}

void SetEnabled(EnableFunc enabled) {
  Switch& s = Get();
  std::lock_guard lock(s.writer);
  Published next = *s.current.load();
  next.override_enabled =
      enabled ? std::make_shared<const EnableFunc>(std::move(enabled)) : nullptr;
  PublishLocked(s, std::move(next));
}

}  // namespace velto::diaglog
