/*
 * Keeps hints in two hash tables, one keyed by address and one by normalised name, which share the
 * same set and lookup templates. Public methods build the key first and then take the mutex;
 * setLocked and lookupLocked rely on it being held. Setters read the store's clock, while lookups
 * and Stats judge expiry by the time the caller passes.
 */
#include "engine/split/route_hints.h"

#include <algorithm>

#include "engine/split/line_forms.h"

namespace velto::split {

namespace {

constexpr size_t kMaxSourceDomains = 4;
// A map smaller than this is never swept by a setter: the sweep is for growth, not for upkeep.
constexpr size_t kSweepFloor = 256;

// The list keeps the first four distinct names. A later name is only counted, not remembered, so
// the same name arriving again is counted again.
void appendRouteHintSource(RouteHint& h, std::string_view source) {
  std::string name = detail::normalizeDomain(source);
  if (name.empty()) return;
  if (std::find(h.SourceDomains.begin(), h.SourceDomains.end(), name) != h.SourceDomains.end()) {
    return;
  }
  if (h.SourceDomains.size() < kMaxSourceDomains) {
    h.SourceDomains.push_back(std::move(name));
  } else {
    ++h.OverflowCount;
  }
}

template <typename Map>
void sweepExpired(Map& m, Time now) {
  std::erase_if(m, [&](const auto& kv) { return RouteHintExpired(kv.second, now); });
}

}  // namespace

bool RouteHintExpired(const RouteHint& h, Time now) {
  // A hint is already dead at the exact instant of ExpireAt. A zero now turns the test off, so
  // nothing expires against it.
  return !h.ExpireAt.IsZero() && !now.IsZero() && !now.Before(h.ExpireAt);
}

size_t RouteHintStore::IPKeyHash::operator()(const IPKey& k) const noexcept {
  // Hashes only the four meaningful bytes of an IPv4 address, whereas key equality compares all
  // sixteen.
  std::string_view bytes(reinterpret_cast<const char*>(k.bytes.data()), k.v6 ? 16 : 4);
  size_t h = std::hash<std::string_view>()(bytes);
  if (!k.zone.empty()) h ^= std::hash<std::string>()(k.zone) * 31;
  return h ^ static_cast<size_t>(k.v6);
}

RouteHintStore::RouteHintStore(Clock& clock) : clock_(clock) {}

std::shared_ptr<RouteHintStore> NewRouteHintStore(Clock& clock) {
  return std::make_shared<RouteHintStore>(clock);
}

template <typename Map, typename Key>
bool RouteHintStore::setLocked(Table<Map>& t, Key&& key, RouteAction action,
                               std::string_view source, Time expire_at, Time now) {
  auto it = t.map.find(key);
  if (it != t.map.end()) {
    RouteHint& h = it->second;
    // A live hint keeps its action. An answer that agrees can push the expiry later; one that
    // disagrees only raises the ambiguity count. The source name is noted either way.
    if (!RouteHintExpired(h, now)) {
      if (h.Action == action) {
        if (h.ExpireAt.IsZero() || h.ExpireAt.Before(expire_at)) h.ExpireAt = expire_at;
      } else {
        ++h.AmbiguousCount;
      }
      appendRouteHintSource(h, source);
      return false;
    }
    // A dead hint is dropped rather than revived, so its successor starts with its own action,
    // fresh counters and an empty source list.
    t.map.erase(it);
  }
  RouteHint h;
  h.Action = action;
  h.ExpireAt = expire_at;
  appendRouteHintSource(h, source);
  // The key is moved from only here, after the find above has finished with it.
  t.map.emplace(std::forward<Key>(key), std::move(h));
  // Sweeping walks the whole table, so it waits for growth by half: after a sweep that left 400
  // hints the next runs at 600. After one that left 100 it runs at 256, the floor.
  if (t.map.size() >= std::max(kSweepFloor, t.swept_size + t.swept_size / 2)) {
    sweepExpired(t.map, now);
    t.swept_size = t.map.size();
  }
  return true;
}

template <typename Map, typename Key>
std::optional<RouteHint> RouteHintStore::lookupLocked(Map& m, const Key& key, Time now) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (RouteHintExpired(it->second, now)) {
    m.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool RouteHintStore::Set(const std::optional<netaddr::IPText>& addr, RouteAction action,
                         std::string_view source_domain, Time expire_at) {
  if (!addr || action == RouteAction::Unknown) return false;
  IPKey key{addr->bytes, addr->v6, addr->zone};
  // Clears the twelve unused bytes of an IPv4 key. Equality covers them, so leftovers would make
  // the same address miss its entry. Lookup must do the same.
  if (!key.v6) std::fill(key.bytes.begin() + 4, key.bytes.end(), 0);
  // Read before locking, so the clock's code does not run under the mutex.
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  return setLocked(entries_, std::move(key), action, source_domain, expire_at, now);
}

bool RouteHintStore::SetDomain(std::string_view domain, RouteAction action,
                               std::string_view source_domain, Time expire_at) {
  std::string name = detail::normalizeDomain(domain);
  if (name.empty() || action == RouteAction::Unknown) return false;
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  return setLocked(domain_entries_, std::move(name), action, source_domain, expire_at, now);
}

std::optional<RouteHint> RouteHintStore::Lookup(const std::optional<netaddr::IPText>& addr,
                                                Time now) {
  if (!addr) return std::nullopt;
  IPKey key{addr->bytes, addr->v6, addr->zone};
  if (!key.v6) std::fill(key.bytes.begin() + 4, key.bytes.end(), 0);
  std::lock_guard lock(mu_);
  return lookupLocked(entries_.map, key, now);
}

std::optional<RouteHint> RouteHintStore::LookupDomain(std::string_view domain, Time now) {
  // Must stay alive through the lookup, which searches by its view and so needs no temporary
  // string.
  detail::NormalizedName name(domain);
  if (name.view().empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  return lookupLocked(domain_entries_.map, name.view(), now);
}

engine::SplitRouteHintStatus RouteHintStore::Stats(Time now) {
  engine::SplitRouteHintStatus st;
  std::lock_guard lock(mu_);
  auto walk = [&](auto& table, int64_t& count) {
    // Counts and removes in one pass. Ambiguity and overflow counts add up over both tables, while
    // the number of hints is kept per table.
    std::erase_if(table.map, [&](const auto& kv) {
      if (RouteHintExpired(kv.second, now)) return true;
      ++count;
      st.AmbiguousCount += kv.second.AmbiguousCount;
      st.OverflowCount += kv.second.OverflowCount;
      return false;
    });
    // This pass was a full sweep too, so recording the size puts off the next one a setter would
    // run.
    table.swept_size = table.map.size();
  };
  walk(entries_, st.Entries);
  walk(domain_entries_, st.DomainEntries);
  return st;
}

std::pair<size_t, size_t> RouteHintStore::Size() {
  std::lock_guard lock(mu_);
  return {entries_.map.size(), domain_entries_.map.size()};
}

}  // namespace velto::split
