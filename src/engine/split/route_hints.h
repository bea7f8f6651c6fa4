// Route hints: the route a DNS answer gave its addresses and CNAME targets, so that a later
// connection to such an address, or a query for such a target, takes the same route although no
// rule names it.
//
// Who calls: the DNS router sets hints from its query tasks, the classifier looks them up from
// every connection and query, the split status reads Stats; all at once. One mutex guards both
// maps; every operation holds it for its whole (short) duration, runs no callback under it and
// hands out copies only.
//
// Lifetime of a hint: created by the first answer that routes its key, confirmed or contested by
// later answers while it lives (its action never changes), dead from ExpireAt on (a zero
// ExpireAt never expires). Dead hints are removed when touched, by Stats, and by a sweep of the
// map that Set and SetDomain run once the map has grown by half since the last sweep, so that a
// daemon whose status nobody reads holds about the live hints rather than every address it ever
// answered. The store itself lives as long as the classifiers that share it (a rebuilt
// classifier takes the store over).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "engine/interfaces/records.h"
#include "engine/split/domain_matcher.h"
#include "engine/split/route_action.h"
#include "netaddr/text.h"

namespace velto::split {

struct RouteHint {
  RouteAction Action = RouteAction::Unknown;  // the route recorded first
  std::vector<std::string> SourceDomains;     // normalised query names, first seen first, <= 4
  int64_t OverflowCount = 0;                  // further distinct query names once the list was full
  int64_t AmbiguousCount = 0;                 // answers with another action while the hint lived
  Time ExpireAt;                              // zero: never
};

class RouteHintStore {
 public:
  // The clock gives the current time of Set's liveness test and of the classifier's lookups; it
  // must outlive the store.
  explicit RouteHintStore(Clock& clock);

  // Records a hint for the address (its zone is part of the key). True only when a new hint was
  // made; the absent address and action Unknown store nothing.
  bool Set(const std::optional<netaddr::IPText>& addr, RouteAction action,
           std::string_view source_domain, Time expire_at);
  // The same for a domain name, keyed by its normal form; a name that normalises to empty stores
  // nothing.
  bool SetDomain(std::string_view domain, RouteAction action, std::string_view source_domain,
                 Time expire_at);
  // The live hint at `now` (an expired one is removed), as a copy.
  std::optional<RouteHint> Lookup(const std::optional<netaddr::IPText>& addr, Time now);
  std::optional<RouteHint> LookupDomain(std::string_view domain, Time now);
  // Removes every hint expired at `now` and counts the rest.
  engine::SplitRouteHintStatus Stats(Time now);

  // The clock's current time.
  Time Now() { return clock_.Now(); }
  // Hints held, dead ones not yet removed included (address map, domain map).
  std::pair<size_t, size_t> Size();

 private:
  struct IPKey {
    std::array<uint8_t, 16> bytes;
    bool v6;
    std::string zone;
    friend bool operator==(const IPKey&, const IPKey&) = default;
  };
  struct IPKeyHash {
    size_t operator()(const IPKey& k) const noexcept;
  };
  template <typename Map>
  struct Table {
    Map map;
    size_t swept_size = 0;  // the map's size after the last sweep
  };

  template <typename Map, typename Key>
  bool setLocked(Table<Map>& t, Key&& key, RouteAction action, std::string_view source,
                 Time expire_at, Time now);
  template <typename Map, typename Key>
  std::optional<RouteHint> lookupLocked(Map& m, const Key& key, Time now);

  Clock& clock_;
  std::mutex mu_;
  Table<std::unordered_map<IPKey, RouteHint, IPKeyHash>> entries_;
  Table<std::unordered_map<std::string, RouteHint, StringHash, std::equal_to<>>> domain_entries_;
};

std::shared_ptr<RouteHintStore> NewRouteHintStore(Clock& clock);

// Whether a hint is dead at `now`: ExpireAt and now both set and now not before ExpireAt.
bool RouteHintExpired(const RouteHint& h, Time now);

}  // namespace velto::split
