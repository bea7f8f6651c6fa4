// Projection of real answers onto pool addresses: lease allocation, reuse and the cached answer,
// and the view's switches and statistics.
#include <algorithm>
#include <unordered_set>

#include "engine/split/fakeip_state.h"
#include "engine/split/line_forms.h"

namespace velto::split {
namespace {

// One projection's key, as the real address and the name when it is not the question's own
// (empty otherwise), or none when it cannot be projected for this question.
struct projectionKeyParts {
  fakeIPAddr real;
  std::string domain;
};
std::optional<projectionKeyParts> projectionKeyLocked(const fakeIPState& st, bool v6_disabled,
                                                      const FakeIPQuestionKey& q,
                                                      const FakeIPProjection& p,
                                                      const netaddr::IPText& real) {
  if (real.Unspecified() || st.inReservedLocked(real)) return std::nullopt;
  if (p.Action == RouteAction::Unknown || static_cast<int>(p.Action) > 3) return std::nullopt;
  if (p.TTL.count() < 0) return std::nullopt;
  if (q.Type == 1) {
    if (real.v6) return std::nullopt;
  } else if (q.Type == 28) {
    if (!real.v6 || v6_disabled) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The router names the question's own name in nearly every projection: normalised without a
  // copy, it is then left to the question.
  const detail::NormalizedName domain(p.Domain);
  projectionKeyParts parts{.real = fakeIPAddrOf(real)};
  if (!domain.view().empty() && domain.view() != q.Name) parts.domain = domain.view();
  return parts;
}

std::optional<fakeIPAddr> allocateCandidateLocked(
    const fakeIPState& st, const std::optional<netaddr::Prefix>& pool,
    std::optional<fakeIPAddr>& cursor,
    const std::unordered_set<fakeIPAddr, fakeIPAddrHash>& allocated) {
  if (!pool || !cursor) return std::nullopt;
  const int64_t tries = std::min<int64_t>(
      fakeIPPrefixCapacity(pool), static_cast<int64_t>(st.byFake.size() + allocated.size()) + 1);
  for (int64_t i = 0; i < tries; ++i) {
    const fakeIPAddr candidate = *cursor;
    cursor = fakeIPNextAddrInPool(*pool, candidate);
    if (st.byFake.contains(candidate) || allocated.contains(candidate)) continue;
    if (!pool->Contains(fakeIPTextOf(candidate))) continue;
    return candidate;
  }
  return std::nullopt;
}

// One lease of a projection, beside its record in the answer (the same place in each list).
struct pendingRecord {
  projectionKeyParts key;
  fakeIPEntry* existing = nullptr;
  bool zeroTTL = false;
  std::string_view domain(const FakeIPQuestionKey& q) const {
    return key.domain.empty() ? std::string_view(q.Name) : std::string_view(key.domain);
  }
  fakeIPProjectionKeyRef ref(const fakeIPState& st, const FakeIPQuestionKey& q) const {
    return {st.scope, q.Type, q.Class, q.Name, key.real, domain(q)};
  }
};

// The leases of pending written to the cache file, with the allocation cursors.
Status publishPendingLocked(fakeIPState& st, const FakeIPQuestionKey& q,
                            const std::vector<pendingRecord>& pending,
                            const std::vector<FakeIPRecord>& records,
                            const std::optional<fakeIPAddr>& next_v4,
                            const std::optional<fakeIPAddr>& next_v6) {
  std::vector<fakeIPCacheLease> leases;
  leases.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    const pendingRecord& rec = pending[i];
    leases.push_back({.fake = netaddr::FormatIP(records[i].Fake.Text()),
                      .anchor = netaddr::FormatIP(fakeIPTextOf(rec.key.real)),
                      .question = {.Name = q.Name, .Type = q.Type, .Class = q.Class},
                      .domain = std::string(rec.domain(q)),
                      .scope = st.scope,
                      .expires_at = records[i].ExpireAt.Wall});
  }
  const auto cursor = [](const std::optional<fakeIPAddr>& a) {
    return a ? netaddr::FormatIP(fakeIPTextOf(*a)) : std::string();
  };
  return fakeIPCachePublishLocked(st, leases, cursor(next_v4), cursor(next_v6), st.clock().Now());
}

// The pending records in memory: an existing entry renewed, a new one inserted.
void commitPendingLocked(fakeIPState& st, const FakeIPQuestionKey& q,
                         std::vector<pendingRecord>& pending,
                         const std::vector<FakeIPRecord>& records) {
  for (size_t i = 0; i < pending.size(); ++i) {
    pendingRecord& rec = pending[i];
    const FakeIPRecord& record = records[i];
    if (rec.existing != nullptr) {
      // The same key, so the same name: only what a renewal changes is written, which leaves the
      // lease's name (a heap block of its own) untouched.
      fakeIPEntry* e = rec.existing;
      FakeIPRecord& r = e->record;
      r.Real = record.Real;
      r.Action = record.Action;
      r.RealExpireAt = record.RealExpireAt;
      r.Generation = record.Generation;
      e->realGeneration = st.realGeneration;
      e->zeroTTL = rec.zeroTTL;
      st.setExpiryLocked(e, record.ExpireAt);
      st.lruTouch(e);
      continue;
    }
    fakeIPEntry e;
    e.key = fakeIPProjectionKey{.scope = st.scope,
                                .qtype = q.Type,
                                .qclass = q.Class,
                                .question = q.Name,
                                .real = rec.key.real,
                                .domain = std::move(rec.key.domain)};
    e.record = record;
    e.realGeneration = st.realGeneration;
    e.zeroTTL = rec.zeroTTL;
    st.insertEntryLocked(std::move(e));
  }
}

}  // namespace

Result<FakeIPAnswer> FakeIPStore::ProjectAnswerAtGeneration(
    const FakeIPQuestionKey& question, const std::vector<FakeIPProjection>& projections,
    uint64_t generation) const {
  if (!state_) return std::unexpected(ErrFakeIPProjectionDisabled);
  fakeIPState& st = *state_;
  const FakeIPInstant now = clock();
  const FakeIPQuestionKey q = normalizeFakeIPQuestionKey(question);
  if (q.Name.empty() || q.Type == 0 || q.Class == 0) {
    return std::unexpected(ErrInvalidFakeIPProjection);
  }
  std::lock_guard lk(st.mu);
  if (!st.runtimeActiveLocked(attachment_)) return std::unexpected(ErrFakeIPGenerationChanged);
  if (!st.enabled) return std::unexpected(ErrFakeIPProjectionDisabled);
  if (generation != st.realGeneration) return std::unexpected(ErrFakeIPGenerationChanged);
  st.pruneExpiredLocked(now);
  if (std::optional<FakeIPAnswer> cached = st.lookupAnswerLocked(q, now, attachment_)) {
    return std::move(*cached);
  }
  if (projections.empty()) return std::unexpected(ErrInvalidFakeIPProjection);
  if (st.persistence) {
    if (Status s = fakeIPCachePreparePublishLocked(st, st.clock().Now()); !s) {
      return std::unexpected(s.error());
    }
  }

  const FakeIPInstant expire = now.Add(st.maxLeaseLifetime());
  FakeIPAnswer answer{.ClientExpireAt = now.Add(st.clientTTL),
                      .StoreExpireAt = expire,
                      .Generation = st.generation};
  std::optional<fakeIPAddr> next_v4 = st.nextV4, next_v6 = st.nextV6;
  std::vector<pendingRecord> pending;
  std::unordered_set<fakeIPAddr, fakeIPAddrHash> allocated;
  for (const FakeIPProjection& p : projections) {
    // An IPv4-mapped address in an AAAA answer is IPv4 once unmapped and cannot be projected for
    // that question; it is left out rather than failing the answers beside it.
    if (q.Type == 28 && p.Real.Mapped()) {
      continue;
    }
    const netaddr::IPText real = fakeIPUnmap(p.Real);
    std::optional<projectionKeyParts> key = projectionKeyLocked(st, v6Disabled_, q, p, real);
    if (!key) return std::unexpected(ErrInvalidFakeIPProjection);
    pendingRecord rec{.key = std::move(*key)};
    if (std::any_of(pending.begin(), pending.end(), [&](const pendingRecord& r) {
          return r.key.real == rec.key.real && r.domain(q) == rec.domain(q);
        })) {
      continue;
    }
    fakeIPAddr fake;
    if (fakeIPEntry* found = st.byProject.find(rec.ref(st, q))) {
      rec.existing = found;
      fake = found->record.Fake;
    } else {
      if (static_cast<int64_t>(st.byFake.size() + allocated.size()) >= st.maxEntries) {
        ++st.exhausted;
        return std::unexpected(ErrFakeIPCapacityExhausted);
      }
      std::optional<fakeIPAddr> addr =
          real.v6 ? allocateCandidateLocked(st, st.v6Pool, next_v6, allocated)
                  : allocateCandidateLocked(st, st.v4Pool, next_v4, allocated);
      if (!addr) {
        ++st.exhausted;
        return std::unexpected(ErrFakeIPCapacityExhausted);
      }
      allocated.insert(*addr);
      fake = *addr;
    }
    const FakeIPInstant observed = p.ObservedAt.IsZero() ? now : p.ObservedAt;
    answer.Records.push_back(FakeIPRecord{.Fake = fake,
                                          .Real = rec.key.real,
                                          .Domain = std::string(rec.domain(q)),
                                          .Action = p.Action,
                                          .ExpireAt = expire,
                                          .RealExpireAt = observed.Add(p.TTL),
                                          .Generation = st.generation});
    rec.zeroTTL = p.TTL.count() == 0;
    pending.push_back(std::move(rec));
  }
  if (pending.empty()) return std::unexpected(ErrInvalidFakeIPProjection);
  if (st.persistence) {
    // On disk before anything changes in memory: a lease handed out is never lost at a restart.
    if (Status s = publishPendingLocked(st, q, pending, answer.Records, next_v4, next_v6); !s) {
      return std::unexpected(s.error());
    }
  }
  commitPendingLocked(st, q, pending, answer.Records);
  st.nextV4 = next_v4;
  st.nextV6 = next_v6;
  st.storeAnswerLocked(q, answer);
  return answer;
}

FakeIPInstant FakeIPStore::clock() const {
  // The missing store holds nothing, so no time of its own is needed.
  return state_ ? FakeIPInstant::Read(state_->clock()) : FakeIPInstant{};
}

bool FakeIPStore::Enabled() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->runtimeActiveLocked(attachment_) && state_->enabled;
}

void FakeIPStore::SetEnabled(bool on) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (state_->runtimeActiveLocked(attachment_)) state_->enabled = on;
}

// The pools are fixed when the state is made, before any view of it is handed out, so these two
// read them without the lock: every DNS answer of a tunnelled name and every new connection of VPN
// mode asks one of them, and would otherwise queue behind a projection's commit.
bool FakeIPStore::ContainsPool(const netaddr::IPText& addr) const {
  if (!state_) return false;
  return state_->inReservedLocked(fakeIPUnmap(addr));
}

bool FakeIPStore::SupportsQType(uint16_t qtype) const {
  if (!state_) return false;
  if (qtype == 1) return state_->v4Pool.has_value();
  if (qtype == 28) return !v6Disabled_ && state_->v6Pool.has_value();
  return false;
}

FakeIPStats FakeIPStore::Stats() const {
  if (!state_) return {};
  fakeIPState& st = *state_;
  const FakeIPInstant now = clock();
  std::lock_guard lk(st.mu);
  st.pruneExpiredLocked(now);
  FakeIPStats s;
  if (st.persistence) s.Persistence = st.persistence->status;
  s.Enabled = st.runtimeActiveLocked(attachment_) && st.enabled;
  s.V4Pool = st.v4Pool;
  if (!v6Disabled_) s.V6Pool = st.v6Pool;
  s.Entries = static_cast<int64_t>(st.byFake.size());
  s.Questions = static_cast<int64_t>(st.byQuestion.size());
  s.Capacity = st.maxEntries;
  s.Evicted = st.evicted;
  s.Exhausted = st.exhausted;
  st.byFake.forEach([&](const fakeIPEntry& e) { s.Pinned += e.refs > 0 ? 1 : 0; });
  return s;
}

}  // namespace velto::split
