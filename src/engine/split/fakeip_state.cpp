// Construction of the shared fake-IP state, its address helpers, lease bookkeeping and the
// validity rules of leases and cached answers.
#include "engine/split/fakeip_state.h"

#include "engine/split/line_forms.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace velto::split {
namespace {

// The shifted copies of h make the result depend on the order of folding, so the same two values
// in swapped fields normally give different hashes.
size_t fakeIPMixHash(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Later code relies on this range: fakeIPPrefixCapacity shifts by width minus bits, and
// inReservedLocked walks one address byte per eight bits, so 33 bits on an IPv4 pool would give a
// negative shift and read past the four bytes in use.
bool fakeIPValidPrefixBits(const netaddr::Prefix& p) {
  return p.bits >= 0 && p.bits <= (p.addr.v6 ? 128 : 32);
}

}  // namespace

size_t fakeIPAddrHash::operator()(const fakeIPAddr& a) const noexcept {
  // Pool addresses differ in their last bytes only; the multiplications spread those over the
  // whole word (the standard integer hash is the identity).
  uint64_t lo = 0, hi = 0;
  // All sixteen bytes are read for IPv4 too, so two equal IPv4 addresses hash alike only while
  // their twelve unused bytes are equal as well.
  std::memcpy(&lo, a.bytes.data(), 8);
  std::memcpy(&hi, a.bytes.data() + 8, 8);
  uint64_t h = lo ^ (hi * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(a.v6);
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

// The name is hashed byte for byte, so keys have to be normalized before they are stored or looked
// up. Type and class share one word without overlapping: type 28 and class 1 give 0x1c0001.
size_t fakeIPQuestionHash::operator()(const FakeIPQuestionKey& q) const {
  return fakeIPMixHash(std::hash<std::string_view>{}(q.Name), (size_t{q.Type} << 16) | q.Class);
}

// Takes the reference form because Of() fills in an empty stored domain with the question. Hashing
// the stored fields directly would put one lease under two different hashes.
size_t fakeIPProjectHash(const fakeIPProjectionKeyRef& k) {
  size_t h = std::hash<std::string_view>{}(k.question);
  h = fakeIPMixHash(h, std::hash<std::string_view>{}(k.domain));
  h = fakeIPMixHash(h, fakeIPAddrHash{}(k.real));
  h = fakeIPMixHash(h, (size_t{k.qtype} << 16) | k.qclass);
  return fakeIPMixHash(h, std::hash<uint64_t>{}(k.scope));
}

// h must be the hash the lease was reserved under. The map is keyed by the hash alone and
// different keys may share one, so each candidate is compared in full. Null means that no waiting
// projection holds this key.
const fakeIPPendingLease* fakeIPState::reservedLeaseLocked(const fakeIPProjectionKeyRef& k,
                                                           size_t h) const {
  auto [it, end] = reservedKeys.equal_range(h);
  for (; it != end; ++it) {
    if (fakeIPProjectionKeyRef::Of(it->second->key) == k) return it->second;
  }
  return nullptr;
}

// Copies just the bytes of the address's family and drops the zone. An IPv4-mapped address stays
// IPv6 here.
FakeIPAddr FakeIPAddr::Of(const netaddr::IPText& a) {
  FakeIPAddr r;
  r.v6 = a.v6;
  std::copy_n(a.bytes.begin(), a.v6 ? 16 : 4, r.bytes.begin());
  return r;
}

netaddr::IPText FakeIPAddr::Text() const {
  netaddr::IPText t;
  t.v6 = v6;
  std::copy_n(bytes.begin(), v6 ? 16 : 4, t.bytes.begin());
  return t;
}

bool FakeIPAddr::Unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + (v6 ? 16 : 4),
                     [](uint8_t b) { return b == 0; });
}

fakeIPAddr fakeIPAddrOf(const netaddr::IPText& a) {
  fakeIPAddr r;
  r.v6 = a.v6;
  std::copy_n(a.bytes.begin(), a.v6 ? 16 : 4, r.bytes.begin());
  return r;
}

netaddr::IPText fakeIPTextOf(const fakeIPAddr& a) {
  netaddr::IPText t;
  t.v6 = a.v6;
  std::copy_n(a.bytes.begin(), a.v6 ? 16 : 4, t.bytes.begin());
  return t;
}

// A mapped address holds its IPv4 address in bytes 12 to 15. The result is an IPv4 key, which can
// match an IPv4 lease where the plain conversion would give a 16-byte key that cannot.
fakeIPAddr fakeIPAddrOfUnmapped(const netaddr::IPText& a) {
  if (!a.Mapped()) return fakeIPAddrOf(a);
  fakeIPAddr r;
  std::copy_n(a.bytes.begin() + 12, 4, r.bytes.begin());
  return r;
}

netaddr::IPText fakeIPUnmap(const netaddr::IPText& a) {
  netaddr::IPText t;
  if (a.Mapped()) {
    std::copy_n(a.bytes.begin() + 12, 4, t.bytes.begin());
    return t;
  }
  t.v6 = a.v6;
  std::copy_n(a.bytes.begin(), a.v6 ? 16 : 4, t.bytes.begin());
  return t;
}

// Type and class pass through unchanged; only the name has several spellings that must meet under
// one key.
FakeIPQuestionKey normalizeFakeIPQuestionKey(const FakeIPQuestionKey& q) {
  return {.Name = detail::normalizeDomain(q.Name), .Type = q.Type, .Class = q.Class};
}

// A zero end means the lease never ends, and a zero now expires nothing. The end itself already
// counts as past: a lease ending at 100 is valid at 99 and expired at 100.
bool fakeIPRecordExpired(const FakeIPInstant& now, const FakeIPRecord& r) {
  return !r.ExpireAt.IsZero() && !now.IsZero() && !now.Before(r.ExpireAt);
}

bool fakeIPAnswerExpired(const FakeIPInstant& now, const FakeIPAnswer& a) {
  return !a.ClientExpireAt.IsZero() && !now.IsZero() && !now.Before(a.ClientExpireAt);
}

// Unlike the two checks above, a missing end counts as expired here, so a real address without a
// known lifetime is never fresh.
bool fakeIPRealExpired(const FakeIPInstant& now, const FakeIPInstant& real_end) {
  if (real_end.IsZero()) return true;
  if (!now.Before(real_end)) return true;
  // The wall clock is checked as well, and either one can end the address. If 10 seconds into a
  // 60-second lifetime the wall clock jumps an hour ahead, the address is expired although the
  // monotonic reading is still before its end.
  return !now.Wall.Before(real_end.Wall);
}

bool FakeIPRealAnswerExpired(const FakeIPRealAnswer& a, const FakeIPInstant& now) {
  // A zero TTL or observation time means no limit is known, and must be caught before
  // fakeIPRealExpired, which reads a zero end as expired.
  if (a.TTL.count() == 0 || a.ObservedAt.IsZero()) return false;
  return fakeIPRealExpired(now, a.ObservedAt.Add(a.TTL));
}

// An IPv4 /24 leaves 8 host bits and gives 256. From 62 host bits on, as with an IPv6 /64, the
// result is the largest int64, which keeps the shift within the type.
int64_t fakeIPPrefixCapacity(const std::optional<netaddr::Prefix>& p) {
  if (!p) return 0;
  int h = (p->addr.v6 ? 128 : 32) - p->bits;
  if (h >= 62) return std::numeric_limits<int64_t>::max();
  return int64_t{1} << h;
}

// The pool must be masked, as newFakeIPState leaves it, since its address is returned as the first
// one on wrapping. In a /30 a last byte of 3 becomes 4, which is outside, so the walk restarts at
// 0.
fakeIPAddr fakeIPNextAddrInPool(const netaddr::Prefix& pool, const fakeIPAddr& a) {
  fakeIPAddr n = a;
  const int len = n.v6 ? 16 : 4;
  bool carry = true;
  // Adds one from the last byte upwards: final bytes 0, 255 become 1, 0. A carry left after the
  // first byte means the whole address overflowed, which also wraps.
  for (int i = len - 1; i >= 0 && carry; --i) {
    n.bytes[i] = static_cast<uint8_t>(n.bytes[i] + 1);
    carry = n.bytes[i] == 0;
  }
  if (!carry && pool.Contains(fakeIPTextOf(n))) return n;
  return fakeIPAddrOf(pool.addr);
}

// The list holds the store's own pools beside the configured ones, so a fake address is recognised
// here too.
bool fakeIPState::inReservedLocked(const netaddr::IPText& a) const {
  return std::any_of(reservedPools.begin(), reservedPools.end(),
                     [&](const netaddr::Prefix& p) { return p.Contains(a); });
}

bool fakeIPState::inReservedLocked(const fakeIPAddr& a) const {
  // Prefix::Contains on the bytes, without making an address text on every lookup.
  return std::any_of(reservedPools.begin(), reservedPools.end(), [&](const netaddr::Prefix& p) {
    if (p.addr.v6 != a.v6) return false;
    // For a /20, two bytes are compared whole and the third under the mask 0xf0. With 0 bits the
    // loop never runs and every address of the family matches.
    int left = p.bits;
    for (int i = 0; left > 0; ++i, left -= 8) {
      const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
      if ((a.bytes[i] & mask) != (p.addr.bytes[i] & mask)) return false;
    }
    return true;
  });
}

// The generation test lets advanceRealGenerationLocked make every lease stale with one increment,
// without visiting them. A stale lease keeps its fake address, and usableLocked still accepts it.
bool fakeIPState::resolutionFreshLocked(const fakeIPEntry& e, const FakeIPInstant& now) const {
  return e.realGeneration == realGeneration && !fakeIPRealExpired(now, e.record.RealExpireAt);
}

// Keeps a lease in exactly one of byExpiry and wallOnlyExpiry and changes its record's end in the
// same step. Writing ExpireAt elsewhere would leave the index out of order, and pruneExpiredLocked
// stops at the first end still ahead.
void fakeIPState::setExpiryLocked(fakeIPEntry* e, const FakeIPInstant& end) {
  if (e->indexed && end.HasMono) {
    // A renewal: the index's node moves to its new place, where a new lease end usually is the
    // latest (so the hint makes it a constant step), without being freed and made again.
    auto node = byExpiry.extract(e->expiry);
    node.key() = end.Mono;
    e->record.ExpireAt = end;
    e->expiry = byExpiry.insert(byExpiry.end(), std::move(node));
    return;
  }
  if (e->indexed) {
    byExpiry.erase(e->expiry);
    e->indexed = false;
  } else {
    // Does nothing for a lease just inserted, which is in neither index yet.
    wallOnlyExpiry.erase(e);
  }
  e->record.ExpireAt = end;
  if (end.HasMono) {
    e->expiry = byExpiry.emplace(end.Mono, e);
    e->indexed = true;
  } else {
    wallOnlyExpiry.insert(e);
  }
}

void fakeIPSlots::insert(size_t h, fakeIPEntry* e) {
  // Keeps at least half the slots empty, so every probe meets an empty slot and ends. With 16
  // slots the ninth lease makes 18 > 16 and doubles them. An empty table grows here first, before
  // mask() is used on it.
  if (2 * (size_ + 1) > slots_.size()) grow();
  size_t i = h & mask();
  while (slots_[i].entry != nullptr) i = (i + 1) & mask();
  slots_[i] = {h, e};
  ++size_;
}

// e must be present under this same h: the first loop stops at e alone, not at an empty slot.
void fakeIPSlots::erase(size_t h, const fakeIPEntry* e) {
  size_t i = h & mask();
  while (slots_[i].entry != e) i = (i + 1) & mask();
  slots_[i] = {};
  --size_;
  // Backward shift: pull each later lease of the run into the hole unless its home slot lies
  // cyclically after the hole, so that every lookup still meets no empty slot before its lease.
  for (size_t j = (i + 1) & mask(); slots_[j].entry != nullptr; j = (j + 1) & mask()) {
    const size_t home = slots_[j].hash & mask();
    // The second form covers a run that wraps past the end of the array. With the hole at 3, a
    // lease at 5 stays if its home is 4 and moves if it is 3. With the hole at 15 of 16, a lease
    // at 1 stays if its home is 0 and moves if it is 15.
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      slots_[j] = {};
      i = j;
    }
  }
}

void fakeIPSlots::grow() {
  // Sizes go 16, 32, 64 and so on; mask() needs a power of two. After the swap the leases are
  // placed again by their stored hashes, without reading the leases themselves, and size_ stays as
  // it was.
  std::vector<slot> old(std::max<size_t>(16, 2 * slots_.size()));
  old.swap(slots_);
  for (const slot& s : old) {
    if (s.entry == nullptr) continue;
    size_t i = s.hash & mask();
    while (slots_[i].entry != nullptr) i = (i + 1) & mask();
    slots_[i] = s;
  }
}

fakeIPEntry* fakeIPLeaseTable::find(const fakeIPAddr& fake) const {
  return slots_.find(fakeIPAddrHash{}(fake), [&](const fakeIPEntry* e) {
    // A found lease is read next over its first cache lines: ask for them all at once.
    const char* p = reinterpret_cast<const char*>(e);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
    __builtin_prefetch(p + 192);
    return e->record.Fake == fake;
  });
}

// When the address is already leased, entry is left unmoved and the older lease is returned. Fake
// must not change while the lease is in the table, because erase hashes it again to find the slot.
fakeIPEntry* fakeIPLeaseTable::emplace(fakeIPEntry&& entry) {
  if (fakeIPEntry* e = find(entry.record.Fake)) return e;
  auto* e = new fakeIPEntry(std::move(entry));
  slots_.insert(fakeIPAddrHash{}(e->record.Fake), e);
  return e;
}

void fakeIPLeaseTable::erase(fakeIPEntry* e) {
  // The slot goes first, as its hash is computed from the lease that the next line frees.
  slots_.erase(fakeIPAddrHash{}(e->record.Fake), e);
  delete e;
}

// Frees the leases but touches no other index, so the pointers in byProject, byOwner and the
// expiry indexes must be dropped along with them.
void fakeIPLeaseTable::clear() {
  slots_.forEach([](fakeIPEntry* e) { delete e; });
  slots_.clear();
}

// k must carry its domain in full, even when it equals the question, because stored keys are
// expanded by Of() before they are compared.
fakeIPEntry* fakeIPProjectIndex::find(const fakeIPProjectionKeyRef& k) const {
  return slots_.find(fakeIPProjectHash(k),
                     [&](const fakeIPEntry* e) { return fakeIPProjectionKeyRef::Of(e->key) == k; });
}

void fakeIPProjectIndex::insert(fakeIPEntry* e) {
  slots_.insert(fakeIPProjectHash(fakeIPProjectionKeyRef::Of(e->key)), e);
}

void fakeIPProjectIndex::erase(const fakeIPEntry* e) {
  slots_.erase(fakeIPProjectHash(fakeIPProjectionKeyRef::Of(e->key)), e);
}

// The fake address must be free: for a leased one emplace returns the older lease, which would
// then be indexed twice. The entry must also arrive with indexed unset, since setExpiryLocked
// would otherwise erase through its iterator.
void fakeIPState::insertEntryLocked(fakeIPEntry&& entry) {
  fakeIPEntry* e = byFake.emplace(std::move(entry));
  e->serial = ++nextSerial;
  const FakeIPInstant end = e->record.ExpireAt;
  lruTouch(e);
  byProject.insert(e);
  byOwner[FakeIPQuestionKey{e->key.question, e->key.qtype, e->key.qclass}].push_back(e);
  setExpiryLocked(e, end);
}

// Takes the lease out of every index before freeing it. Pins are not looked at, so a caller that
// must respect refs checks them first, as pruneExpiredLocked does.
void fakeIPState::removeEntryLocked(fakeIPEntry* e) {
  // Compares the pointer, not just the address, so a lease object that is not the one in the table
  // is left alone. e is read here and must still be alive.
  if (byFake.find(e->record.Fake) != e) return;
  if (persistence) cacheDeletes.insert(e->record.Fake);
  byProject.erase(e);
  if (e->indexed) {
    byExpiry.erase(e->expiry);
  } else {
    wallOnlyExpiry.erase(e);
  }
  FakeIPQuestionKey q{e->key.question, e->key.qtype, e->key.qclass};
  // Question keys carry no scope, so removing a lease of another scope must not drop the answer
  // cached for the current one.
  if (e->key.scope == scope) byQuestion.erase(q);
  if (auto o = byOwner.find(q); o != byOwner.end()) {
    std::erase(o->second, e);
    if (o->second.empty()) byOwner.erase(o);
  }
  // Last, because this frees e and the steps above still read its key and iterator.
  byFake.erase(e);
}

void fakeIPState::pruneExpiredLocked(const FakeIPInstant& now) {
  // The same leases as a walk of every lease would remove: unpinned ones whose end has passed.
  // Ends with a monotonic reading are compared by it (now always carries one), so the walk of the
  // index stops at the first end still ahead.
  std::vector<fakeIPEntry*> gone;
  for (auto it = byExpiry.begin(); it != byExpiry.end(); ++it) {
    if (!fakeIPRecordExpired(now, it->second->record)) break;
    // A pinned lease is passed over but stays indexed, so a later prune finds it once refs is back
    // to zero.
    if (it->second->refs == 0) gone.push_back(it->second);
  }
  for (fakeIPEntry* e : wallOnlyExpiry) {
    if (e->refs == 0 && fakeIPRecordExpired(now, e->record)) gone.push_back(e);
  }
  for (fakeIPEntry* e : gone) removeEntryLocked(e);
  while (!answerExpiry.empty()) {
    auto it = answerExpiry.begin();
    if (now.HasMono && now.Mono < it->first) break;
    auto a = byQuestion.find(it->second);
    // The stored answer's own end decides, not the entry's. If an answer ending at 10 was replaced
    // by one ending at 15, a prune at 12 drops the old entry and keeps the answer.
    if (a != byQuestion.end() && fakeIPAnswerExpired(now, a->second)) byQuestion.erase(a);
    answerExpiry.erase(it);
  }
  // Answers live a client TTL, so after a burst of questions the table is nearly empty again, but
  // a hash table never gives back its buckets: every later lookup would then miss the cache on a
  // bucket of an array sized for the burst.
  if (byQuestion.bucket_count() > 64 && 8 * byQuestion.size() < byQuestion.bucket_count()) {
    byQuestion.rehash(0);
  }
}

void fakeIPState::storeAnswerLocked(const FakeIPQuestionKey& q, const FakeIPAnswer& a) {
  byQuestion.insert_or_assign(q, a);
  // Answers are made at a clock reading, so their client end always carries a monotonic one.
  answerExpiry.emplace(a.ClientExpireAt.Mono, q);
}

fakeIPEntry* fakeIPState::lookupLocked(const netaddr::IPText& fake, const FakeIPInstant& now,
                                       uint64_t attachment) {
  return lookupLocked(fakeIPAddrOf(fake), now, attachment);
}

fakeIPEntry* fakeIPState::lookupLocked(const fakeIPAddr& fake, const FakeIPInstant& now,
                                       uint64_t attachment) {
  fakeIPEntry* e = byFake.find(fake);
  if (e == nullptr) return nullptr;
  return usableLocked(e, now, attachment);
}

// Refuses a lease without removing it; expired ones wait for pruneExpiredLocked. Only an accepted
// lease gets a new recency stamp.
fakeIPEntry* fakeIPState::usableLocked(fakeIPEntry* e, const FakeIPInstant& now,
                                       uint64_t attachment) {
  const FakeIPRecord& r = e->record;
  // A real address that is missing, unspecified or inside a reserved pool is refused, because a
  // connection cannot be sent on to another fake address. In a managed state attachment 0 never
  // passes.
  if (!runtimeActiveLocked(attachment) || e->key.scope != scope || fakeIPRecordExpired(now, r) ||
      r.Generation != generation || !r.Real || r.Real->Unspecified() || inReservedLocked(*r.Real) ||
      r.Action == RouteAction::Unknown || static_cast<int>(r.Action) > 3) {
    return nullptr;
  }
  lruTouch(e);
  return e;
}

// A cached answer is only as good as its leases. Each record is checked against the live lease at
// its fake address, and one failure drops the whole answer, so a partial one is never returned.
std::optional<FakeIPAnswer> fakeIPState::lookupAnswerLocked(const FakeIPQuestionKey& q,
                                                            const FakeIPInstant& now,
                                                            uint64_t attachment) {
  auto it = byQuestion.find(q);
  if (it == byQuestion.end()) return std::nullopt;
  if (fakeIPAnswerExpired(now, it->second) || it->second.Generation != generation) {
    byQuestion.erase(it);
    return std::nullopt;
  }
  FakeIPAnswer copy = it->second;
  for (FakeIPRecord& rec : copy.Records) {
    fakeIPEntry* e = lookupLocked(rec.Fake, now, attachment);
    // The address may have been released and leased again for another question since the answer
    // was stored, so finding a lease there is not enough.
    if (e == nullptr || e->key.question != q.Name || e->key.qtype != q.Type ||
        e->key.qclass != q.Class || e->record.Domain != rec.Domain ||
        e->record.Generation != copy.Generation || !resolutionFreshLocked(*e, now)) {
      byQuestion.erase(q);
      return std::nullopt;
    }
    // Returns the lease's present record, so a renewal since the answer was cached shows up in it.
    // The cached answer itself is not changed.
    rec = e->record;
  }
  return copy;
}

// Checks the settings in order and returns at the first bad one, so no half-built state reaches
// the caller. TTLs of zero or less become 1 second for clients and 600 seconds for the store.
Result<std::shared_ptr<fakeIPState>> newFakeIPState(const FakeIPStoreConfig& cfg) {
  auto st = std::make_shared<fakeIPState>();
  st->clientTTL = cfg.ClientTTL.count() > 0 ? cfg.ClientTTL : std::chrono::seconds(1);
  st->storeTTL = cfg.StoreTTL.count() > 0 ? cfg.StoreTTL : std::chrono::seconds(600);
  if (cfg.V4Pool) {
    if (cfg.V4Pool->addr.v6 || !fakeIPValidPrefixBits(*cfg.V4Pool)) {
      return std::unexpected(ErrFakeIPv4PoolNotIPv4);
    }
    st->v4Pool = cfg.V4Pool->Masked();
  }
  if (cfg.V6Pool) {
    // An IPv4-mapped pool is refused because lookups use unmapped addresses, which would be IPv4
    // and never match it.
    if (!cfg.V6Pool->addr.v6 || cfg.V6Pool->addr.Mapped() || !fakeIPValidPrefixBits(*cfg.V6Pool)) {
      return std::unexpected(ErrFakeIPv6PoolNotIPv6);
    }
    st->v6Pool = cfg.V6Pool->Masked();
    st->v6Pool->addr.zone.clear();
  }
  if (st->v4Pool) st->reservedPools.push_back(*st->v4Pool);
  if (st->v6Pool) st->reservedPools.push_back(*st->v6Pool);
  for (const netaddr::Prefix& p : cfg.ReservedPools) {
    if (!fakeIPValidPrefixBits(p) || p.addr.Mapped())
      return std::unexpected(ErrInvalidReservedFakeIPPool);
    st->reservedPools.push_back(p.Masked());
  }
  int64_t capacity = fakeIPPrefixCapacity(st->v4Pool);
  const int64_t c6 = fakeIPPrefixCapacity(st->v6Pool);
  // Tests before adding, since a signed sum could overflow: a /24 beside an IPv6 /64 is 256 plus
  // the largest int64, and stays at the largest int64.
  capacity = capacity > std::numeric_limits<int64_t>::max() - c6
                 ? std::numeric_limits<int64_t>::max()
                 : capacity + c6;
  // The limit never exceeds the addresses there are: a lone IPv4 /24 with no configured limit
  // gives min(65536, 256) = 256, and no pool at all gives 0.
  st->maxEntries = std::min(cfg.MaxEntries < 1 ? int64_t{65536} : cfg.MaxEntries, capacity);
  // Allocation cursors start at the masked pool's first address. A family without a pool keeps an
  // empty cursor.
  if (st->v4Pool) st->nextV4 = fakeIPAddrOf(st->v4Pool->addr);
  if (st->v6Pool) st->nextV6 = fakeIPAddrOf(st->v6Pool->addr);
  st->generation = cfg.Generation;
  st->enabled = cfg.Enabled;
  // Checked once the settings are known to be valid: a refused one needs no clock.
  st->now = &RequiredClock(cfg.Now);
  return st;
}

}  // namespace velto::split
