// Projection of real answers onto pool addresses: lease allocation, reuse and the cached answer,
// and the view's switches and statistics.
#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// One lease of a projection, beside its record in the answer (the same place in each list).
struct pendingRecord {
  projectionKeyParts key;
  fakeIPEntry* existing = nullptr;
  bool reserved = false;  // its address is held by a projection still waiting for its commit
  bool zeroTTL = false;
  std::string_view domain(const FakeIPQuestionKey& q) const {
    return key.domain.empty() ? std::string_view(q.Name) : std::string_view(key.domain);
  }
  fakeIPProjectionKeyRef ref(const fakeIPState& st, const FakeIPQuestionKey& q) const {
    return {st.scope, q.Type, q.Class, q.Name, key.real, domain(q)};
  }
};

// A renewal of an existing entry in memory: the same key, so the same name, so only what a
// renewal changes is written, which leaves the lease's name (a heap block of its own) untouched.
void renewLocked(fakeIPState& st, fakeIPEntry* e, const FakeIPRecord& record, bool zero_ttl) {
  FakeIPRecord& r = e->record;
  r.Real = record.Real;
  r.Action = record.Action;
  r.RealExpireAt = record.RealExpireAt;
  r.Generation = record.Generation;
  e->realGeneration = st.realGeneration;
  e->zeroTTL = zero_ttl;
  st.setExpiryLocked(e, record.ExpireAt);
  st.lruTouch(e);
}

// The pending records in memory: an existing entry renewed, a new one inserted.
void commitPendingLocked(fakeIPState& st, const FakeIPQuestionKey& q,
                         std::vector<pendingRecord>& pending,
                         const std::vector<FakeIPRecord>& records) {
  for (size_t i = 0; i < pending.size(); ++i) {
    pendingRecord& rec = pending[i];
    const FakeIPRecord& record = records[i];
    if (rec.existing != nullptr) {
      renewLocked(st, rec.existing, record, rec.zeroTTL);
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

// What a projection comes to under the mutex: an answer or an error now, or, with a lease cache,
// a projection whose leases are reserved and which waits for their commit.
struct projectionOutcome {
  Result<FakeIPAnswer> now = std::unexpected(ErrInvalidFakeIPProjection);
  std::unique_ptr<fakeIPPendingProjection> queued;
};

projectionOutcome projectLocked(fakeIPState& st, bool v6_disabled, uint64_t attachment,
                                const FakeIPQuestionKey& q,
                                const std::vector<FakeIPProjection>& projections,
                                uint64_t generation, const FakeIPInstant& now) {
  projectionOutcome out;
  const auto fail = [&](const Error& e) {
    out.now = std::unexpected(e);
    return std::move(out);
  };
  if (!st.runtimeActiveLocked(attachment)) return fail(ErrFakeIPGenerationChanged);
  if (!st.enabled) return fail(ErrFakeIPProjectionDisabled);
  if (generation != st.realGeneration) return fail(ErrFakeIPGenerationChanged);
  st.pruneExpiredLocked(now);
  if (std::optional<FakeIPAnswer> cached = st.lookupAnswerLocked(q, now, attachment)) {
    out.now = std::move(*cached);
    return out;
  }
  if (projections.empty()) return fail(ErrInvalidFakeIPProjection);
  const Time wall = st.persistence ? st.clock().Now() : Time{};
  if (st.persistence) {
    if (Status s = fakeIPCachePreparePublishLocked(st, wall); !s) return fail(s.error());
  }

  const FakeIPInstant expire = now.Add(st.maxLeaseLifetime());
  FakeIPAnswer answer{.ClientExpireAt = now.Add(st.clientTTL),
                      .StoreExpireAt = expire,
                      .Generation = st.generation};
  std::optional<fakeIPAddr> next_v4 = st.nextV4, next_v6 = st.nextV6;
  std::vector<pendingRecord> pending;
  std::unordered_set<fakeIPAddr, fakeIPAddrHash> allocated;
  const auto taken = [&](const fakeIPAddr& a) {
    return st.byFake.contains(a) || allocated.contains(a) || st.reservedFakes.contains(a);
  };
  for (const FakeIPProjection& p : projections) {
    // An IPv4-mapped address in an AAAA answer is IPv4 once unmapped and cannot be projected for
    // that question; it is left out rather than failing the answers beside it.
    if (q.Type == 28 && p.Real.Mapped()) {
      continue;
    }
    const netaddr::IPText real = fakeIPUnmap(p.Real);
    std::optional<projectionKeyParts> key = projectionKeyLocked(st, v6_disabled, q, p, real);
    if (!key) return fail(ErrInvalidFakeIPProjection);
    pendingRecord rec{.key = std::move(*key)};
    if (std::any_of(pending.begin(), pending.end(), [&](const pendingRecord& r) {
          return r.key.real == rec.key.real && r.domain(q) == rec.domain(q);
        })) {
      continue;
    }
    fakeIPAddr fake;
    const fakeIPProjectionKeyRef ref = rec.ref(st, q);
    if (fakeIPEntry* found = st.byProject.find(ref)) {
      rec.existing = found;
      fake = found->record.Fake;
    } else if (const fakeIPPendingLease* held =
                   st.reservedKeys.empty()
                       ? nullptr
                       : st.reservedLeaseLocked(ref, fakeIPProjectHash(ref))) {
      // A lease still waiting for its commit: this projection renews its address.
      rec.reserved = true;
      fake = held->fake;
    } else {
      if (static_cast<int64_t>(st.byFake.size() + allocated.size()) + st.reservedNew >=
          st.maxEntries) {
        ++st.exhausted;
        return fail(ErrFakeIPCapacityExhausted);
      }
      const std::optional<netaddr::Prefix>& pool = real.v6 ? st.v6Pool : st.v4Pool;
      std::optional<fakeIPAddr>& cursor = real.v6 ? next_v6 : next_v4;
      std::optional<fakeIPAddr> addr;
      if (pool && cursor) {
        const int64_t tries = std::min<int64_t>(
            fakeIPPrefixCapacity(pool),
            static_cast<int64_t>(st.byFake.size() + allocated.size() + st.reservedFakes.size()) +
                1);
        for (int64_t i = 0; i < tries && !addr; ++i) {
          const fakeIPAddr candidate = *cursor;
          cursor = fakeIPNextAddrInPool(*pool, candidate);
          if (taken(candidate) || !pool->Contains(fakeIPTextOf(candidate))) continue;
          addr = candidate;
        }
      }
      if (!addr) {
        ++st.exhausted;
        return fail(ErrFakeIPCapacityExhausted);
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
  if (pending.empty()) return fail(ErrInvalidFakeIPProjection);
  if (!st.persistence) {
    commitPendingLocked(st, q, pending, answer.Records);
    st.nextV4 = next_v4;
    st.nextV6 = next_v6;
    st.storeAnswerLocked(q, answer);
    out.now = std::move(answer);
    return out;
  }
  // On disk before anything changes in memory and before the answer goes out: a lease handed out
  // is never lost at a restart. Until its commit its addresses and keys are held for it.
  auto held = std::make_unique<fakeIPPendingProjection>();
  held->question = q;
  held->attachment = attachment;
  held->realGeneration = st.realGeneration;
  held->cursorV4 = st.nextV4;
  held->cursorV6 = st.nextV6;
  held->leases.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    pendingRecord& rec = pending[i];
    if (!fakeIPCacheLeaseWritable(st, q.Name, rec.domain(q), answer.Records[i].ExpireAt.Wall, wall)) {
      return fail(ErrFakeIPPersistenceUnavailable);
    }
    held->leases.push_back(fakeIPPendingLease{
        .key = fakeIPProjectionKey{.scope = st.scope,
                                   .qtype = q.Type,
                                   .qclass = q.Class,
                                   .question = q.Name,
                                   .real = rec.key.real,
                                   .domain = std::move(rec.key.domain)},
        .fake = answer.Records[i].Fake,
        .zeroTTL = rec.zeroTTL,
        .allocated = rec.existing == nullptr && !rec.reserved});
  }
  for (fakeIPPendingLease& l : held->leases) {
    l.hash = fakeIPProjectHash(fakeIPProjectionKeyRef::Of(l.key));
    ++st.reservedFakes[l.fake];
    st.reservedKeys.emplace(l.hash, &l);
    if (l.allocated) ++st.reservedNew;
  }
  st.nextV4 = next_v4;
  st.nextV6 = next_v6;
  held->answer = std::move(answer);
  out.queued = std::move(held);
  return out;
}

// The reservations of a projection whose commit is settled, one way or the other.
void releaseLocked(fakeIPState& st, const fakeIPPendingProjection& p) {
  for (const fakeIPPendingLease& l : p.leases) {
    if (auto it = st.reservedFakes.find(l.fake); it != st.reservedFakes.end() && --it->second <= 0) {
      st.reservedFakes.erase(it);
    }
    for (auto [it, end] = st.reservedKeys.equal_range(l.hash); it != end; ++it) {
      if (it->second == &l) {
        st.reservedKeys.erase(it);
        break;
      }
    }
    if (l.allocated) --st.reservedNew;
  }
}

// A projection whose leases are on disk, into memory, when nothing that would have refused it
// happened meanwhile (a detach, a new generation, a retire or a close each advance the real
// generation). A refused one leaves its leases to be deleted from disk again.
Result<FakeIPAnswer> settleLocked(fakeIPState& st, fakeIPPendingProjection& p) {
  const bool current = st.runtimeActiveLocked(p.attachment) && st.enabled &&
                       st.realGeneration == p.realGeneration && st.scope == p.leases[0].key.scope;
  std::vector<fakeIPEntry*> found(p.leases.size(), nullptr);
  bool fits = current;
  for (size_t i = 0; i < p.leases.size() && fits; ++i) {
    const fakeIPPendingLease& l = p.leases[i];
    found[i] = st.byProject.find(fakeIPProjectionKeyRef::Of(l.key));
    if (found[i] != nullptr ? found[i]->record.Fake != l.fake : st.byFake.contains(l.fake)) {
      fits = false;
    }
  }
  if (!fits) {
    for (const fakeIPPendingLease& l : p.leases) {
      // A renewal's row keeps the lease memory holds; a new one's row goes again.
      if (!st.byFake.contains(l.fake)) st.cacheDeletes.insert(l.fake);
    }
    return std::unexpected(current ? ErrFakeIPPersistenceUnavailable : ErrFakeIPGenerationChanged);
  }
  for (size_t i = 0; i < p.leases.size(); ++i) {
    fakeIPPendingLease& l = p.leases[i];
    const FakeIPRecord& record = p.answer.Records[i];
    // Written by this batch after any deletion taken into it; a deletion noted since would
    // remove the row just written for a lease memory now holds.
    st.cacheDeletes.erase(l.fake);
    if (found[i] != nullptr) {
      renewLocked(st, found[i], record, l.zeroTTL);
      continue;
    }
    fakeIPEntry e;
    e.key = l.key;
    e.record = record;
    e.realGeneration = st.realGeneration;
    e.zeroTTL = l.zeroTTL;
    st.insertEntryLocked(std::move(e));
  }
  st.storeAnswerLocked(p.question, p.answer);
  return std::move(p.answer);
}

// The group commit: every queued projection written in one transaction, outside the mutex, then
// settled in queue order and answered; again while more are queued. Entered with lk held and
// committing set by the caller; returns with lk held and committing cleared.
void runCommitsLocked(fakeIPState& st, std::unique_lock<std::mutex>& lk) {
  while (!st.commitQueue.empty()) {
    std::vector<std::unique_ptr<fakeIPPendingProjection>> batch = std::move(st.commitQueue);
    st.commitQueue.clear();
    std::vector<Result<FakeIPAnswer>> results;
    results.reserve(batch.size());
    fakeIPCacheBatch write;
    Status begun = fakeIPCacheBeginBatchLocked(st, write, st.clock().Now());
    Status written = begun;
    if (begun) {
      // The leases' records, sealed outside the mutex too.
      for (const auto& p : batch) {
        for (size_t i = 0; i < p->leases.size(); ++i) {
          const fakeIPPendingLease& l = p->leases[i];
          const FakeIPRecord& r = p->answer.Records[i];
          write.leases.push_back(fakeIPCacheLease{
              .fake = netaddr::FormatIP(l.fake.Text()),
              .anchor = netaddr::FormatIP(fakeIPTextOf(l.key.real)),
              .question = {.Name = l.key.question, .Type = l.key.qtype, .Class = l.key.qclass},
              .domain = l.key.domain.empty() ? l.key.question : l.key.domain,
              .scope = l.key.scope,
              .expires_at = r.ExpireAt.Wall});
        }
      }
      lk.unlock();
      written = fakeIPCacheWriteBatch(*st.persistence, write);
      lk.lock();
      written = fakeIPCacheEndBatchLocked(st, write, written);
    }
    for (const auto& p : batch) {
      releaseLocked(st, *p);
      if (!written) {
        results.push_back(std::unexpected(written.error()));
      } else {
        results.push_back(settleLocked(st, *p));
      }
    }
    if (!written && !batch.empty()) {
      // Nothing of the batch was handed out: its allocations may be made again, unless a later
      // projection has moved the cursors on since.
      const fakeIPPendingProjection& first = *batch.front();
      if (st.commitQueue.empty()) {
        st.nextV4 = first.cursorV4;
        st.nextV6 = first.cursorV6;
      }
    }
    lk.unlock();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->done(std::move(results[i]));
    batch.clear();
    lk.lock();
  }
  st.committing = false;
  st.commitIdle.notify_all();
}

}  // namespace

void FakeIPStore::ProjectAnswerAtGenerationThen(
    const FakeIPQuestionKey& question, const std::vector<FakeIPProjection>& projections,
    uint64_t generation, std::move_only_function<void(Result<FakeIPAnswer>)> done) const {
  if (!state_) return done(std::unexpected(ErrFakeIPProjectionDisabled));
  // Once queued, done may end the caller (and this view with it) on another thread while this
  // call still leads the commits: the state is held here, and nothing of the view is used after.
  const std::shared_ptr<fakeIPState> keep = state_;
  fakeIPState& st = *keep;
  const FakeIPInstant now = clock();
  const FakeIPQuestionKey q = normalizeFakeIPQuestionKey(question);
  if (q.Name.empty() || q.Type == 0 || q.Class == 0) {
    return done(std::unexpected(ErrInvalidFakeIPProjection));
  }
  std::unique_lock lk(st.mu);
  projectionOutcome out = projectLocked(st, v6Disabled_, attachment_, q, projections, generation, now);
  if (!out.queued) {
    lk.unlock();
    return done(std::move(out.now));
  }
  out.queued->done = std::move(done);
  st.commitQueue.push_back(std::move(out.queued));
  if (st.committing) return;
  st.committing = true;
  runCommitsLocked(st, lk);
}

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
  std::unique_lock lk(st.mu);
  projectionOutcome out = projectLocked(st, v6Disabled_, attachment_, q, projections, generation, now);
  if (!out.queued) return std::move(out.now);
  // Waits for the commit of its batch: led here when none is under way, else by the caller
  // that leads it, which hands the answer over.
  struct waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<FakeIPAnswer>> answer;
  } w;
  out.queued->done = [&w](Result<FakeIPAnswer> r) {
    std::lock_guard l(w.m);
    w.answer = std::move(r);
    w.cv.notify_one();
  };
  st.commitQueue.push_back(std::move(out.queued));
  if (!st.committing) {
    st.committing = true;
    runCommitsLocked(st, lk);
  }
  lk.unlock();
  std::unique_lock l(w.m);
  w.cv.wait(l, [&] { return w.answer.has_value(); });
  return std::move(*w.answer);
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
