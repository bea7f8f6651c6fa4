// The shared state behind every view of one fake-IP store or owner, and the helpers the store's
// files share. Everything here is guarded by fakeIPState::mu.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/split/fakeip_persistence.h"
#include "engine/split/fakeip_store.h"

namespace velto::split {

// An address as a hash key: the bytes and the family (zones play no part in the pools).
using fakeIPAddr = FakeIPAddr;
struct fakeIPAddrHash {
  size_t operator()(const fakeIPAddr& a) const noexcept;
};
fakeIPAddr fakeIPAddrOf(const netaddr::IPText& a);
netaddr::IPText fakeIPTextOf(const fakeIPAddr& a);
// fakeIPAddrOf(fakeIPUnmap(a)) without the copy.
fakeIPAddr fakeIPAddrOfUnmapped(const netaddr::IPText& a);
// The IPv4 address an IPv4-mapped IPv6 address carries; zones dropped; any other unchanged.
netaddr::IPText fakeIPUnmap(const netaddr::IPText& a);

struct fakeIPProjectionKey {
  uint64_t scope = 0;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string question;
  fakeIPAddr real;
  // Empty when it is the question's own name, as it nearly always is: the key then holds the
  // name once, and a renewal compares one name off the lease instead of two.
  std::string domain;
  friend bool operator==(const fakeIPProjectionKey&, const fakeIPProjectionKey&) = default;
};

// A projection key over names held elsewhere.
struct fakeIPProjectionKeyRef {
  uint64_t scope = 0;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string_view question;
  fakeIPAddr real;
  std::string_view domain;
  static fakeIPProjectionKeyRef Of(const fakeIPProjectionKey& k) {
    return {k.scope,    k.qtype, k.qclass,
            k.question, k.real,  k.domain.empty() ? std::string_view(k.question) : k.domain};
  }
  friend bool operator==(const fakeIPProjectionKeyRef&, const fakeIPProjectionKeyRef&) = default;
};
size_t fakeIPProjectHash(const fakeIPProjectionKeyRef& k);

// The hashes of the string-keyed indexes are not noexcept on purpose: libstdc++ then keeps each
// node's hash beside it, where it otherwise hashes the next node's key again (its names, each a
// heap block of its own: cache misses at many leases) at every step of a lookup to tell whether
// the bucket ends there.
struct fakeIPQuestionHash {
  size_t operator()(const FakeIPQuestionKey& q) const;
};

// One lease. Owned by byFake; indexed by its end in byExpiry.
struct fakeIPEntry {
  // Recency: the use counter's value at the lease's last projection or lookup. Nothing evicts by
  // recency, so a stamp keeps the order without the two extra cache misses of relinking a list
  // on every lookup. It comes first, beside the record, so that a lookup's writes and reads stay
  // on the record's own cache lines.
  uint64_t lastUse = 0;
  FakeIPRecord record;
  fakeIPProjectionKey key;
  int64_t refs = 0;
  uint64_t realGeneration = 0;
  bool zeroTTL = false;
  uint64_t serial = 0;  // tells a lease from a later one at the same address
  std::multimap<MonoTime, fakeIPEntry*>::iterator expiry;  // valid when indexed
  bool indexed = false;  // in byExpiry (its end carries a monotonic reading)
};

// Open addressing with linear probing over slots of a hash and a lease pointer, at most half
// full: a lookup reads one slot and then the lease itself, where a node-based hash table also
// reads its bucket and the node before the lease in its list, each a cache miss at many leases.
// Removal shifts the rest of a run back, so no slot is ever marked deleted. It owns nothing.
class fakeIPSlots {
 public:
  // The first lease under hash h that match accepts, or null.
  template <class Match>
  fakeIPEntry* find(size_t h, Match&& match) const {
    if (size_ == 0) return nullptr;
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.hash == h && match(s.entry)) return s.entry;
    }
  }
  // e under hash h; the caller knows that nothing it would find for e is there.
  void insert(size_t h, fakeIPEntry* e);
  // Removes e, which is there under hash h.
  void erase(size_t h, const fakeIPEntry* e);
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  template <class F>
  void forEach(F&& f) const {
    for (const slot& s : slots_) {
      if (s.entry != nullptr) f(s.entry);
    }
  }

 private:
  struct slot {
    size_t hash = 0;
    fakeIPEntry* entry = nullptr;
  };
  size_t mask() const { return slots_.size() - 1; }
  void grow();

  std::vector<slot> slots_;  // a power of two in size
  size_t size_ = 0;
};

// The leases by fake address, owning them (every new connection of VPN mode asks this). The pool
// hash numbers a pool's addresses in order, so they fill consecutive slots. Leases never move, so
// the other indexes point at them.
class fakeIPLeaseTable {
 public:
  fakeIPLeaseTable() = default;
  fakeIPLeaseTable(const fakeIPLeaseTable&) = delete;
  fakeIPLeaseTable& operator=(const fakeIPLeaseTable&) = delete;
  ~fakeIPLeaseTable() { clear(); }

  fakeIPEntry* find(const fakeIPAddr& fake) const;
  bool contains(const fakeIPAddr& fake) const { return find(fake) != nullptr; }
  // The lease at entry's fake address: the one already there, else entry, moved in.
  fakeIPEntry* emplace(fakeIPEntry&& entry);
  // Removes and frees a lease of this table.
  void erase(fakeIPEntry* e);
  void clear();
  size_t size() const { return slots_.size(); }
  template <class F>
  void forEach(F&& f) const {
    slots_.forEach([&](const fakeIPEntry* e) { f(*e); });
  }

 private:
  fakeIPSlots slots_;
};

// Every lease by its projection key: what a projection finds its lease by, without a copy of the
// key, so that a renewal (the common case) copies no name.
class fakeIPProjectIndex {
 public:
  fakeIPEntry* find(const fakeIPProjectionKeyRef& k) const;
  void insert(fakeIPEntry* e);
  void erase(const fakeIPEntry* e);
  void clear() { slots_.clear(); }

 private:
  fakeIPSlots slots_;
};

// One lease of a projection that waits for the lease cache's commit: its address is held for it
// (no other projection is given it) and its key is found by other projections of the same lease,
// which then renew that address.
struct fakeIPPendingLease {
  fakeIPProjectionKey key;  // as the lease's own key will be
  fakeIPAddr fake;
  size_t hash = 0;  // of the key
  bool zeroTTL = false;
  bool allocated = false;  // a new address, counted in reservedNew until it is settled
};

// A projection whose answer waits for its leases to be written: the leases go to disk in a batch
// with those of the projections beside it, and only then into memory and to its caller.
struct fakeIPPendingProjection {
  FakeIPQuestionKey question;
  std::vector<fakeIPPendingLease> leases;  // beside answer.Records, index for index
  FakeIPAnswer answer;
  uint64_t attachment = 0;
  uint64_t realGeneration = 0;  // every change that would have refused it advances this
  std::optional<fakeIPAddr> cursorV4, cursorV6;  // before its allocations
  std::move_only_function<void(Result<FakeIPAnswer>)> done;
};

struct fakeIPState {
  std::mutex mu;
  bool enabled = false;
  bool managed = false;
  bool closed = false;
  uint64_t activeAttachment = 0;
  uint64_t nextAttachment = 0;
  uint64_t scope = 0;
  // Fixed once the state is made (read without mu by ContainsPool and SupportsQType).
  std::optional<netaddr::Prefix> v4Pool, v6Pool;
  std::vector<netaddr::Prefix> reservedPools;
  std::optional<fakeIPAddr> nextV4, nextV6;
  Duration clientTTL{0}, storeTTL{0};
  int64_t maxEntries = 0;
  Clock* now = nullptr;
  uint64_t generation = 0;
  uint64_t realGeneration = 0;
  uint64_t evicted = 0;
  uint64_t exhausted = 0;
  uint64_t nextSerial = 0;

  uint64_t useClock = 0;
  fakeIPLeaseTable byFake;
  fakeIPProjectIndex byProject;
  std::unordered_map<FakeIPQuestionKey, FakeIPAnswer, fakeIPQuestionHash> byQuestion;
  std::unordered_map<FakeIPQuestionKey, std::vector<fakeIPEntry*>, fakeIPQuestionHash> byOwner;
  // Lease ends with a monotonic reading, so that pruning touches only the leases that ended;
  // leases whose end has only a wall reading are few and walked whole.
  std::multimap<MonoTime, fakeIPEntry*> byExpiry;
  std::unordered_set<fakeIPEntry*> wallOnlyExpiry;
  // Client ends of cached answers, for the same reason. An entry whose answer was replaced or
  // dropped since is left behind and skipped when its time comes.
  std::multimap<MonoTime, FakeIPQuestionKey> answerExpiry;

  // The lease cache, when one is configured; cacheDeletes holds the fake addresses of leases
  // removed from memory since its last publication.
  std::unique_ptr<fakeIPPersistence> persistence;
  std::unordered_set<fakeIPAddr, fakeIPAddrHash> cacheDeletes;

  // Group commit of the lease cache. Projections queue their reserved leases; the one that finds
  // no commit under way writes every queued projection in one transaction, outside mu (committing
  // says so; every other user of the database waits for it to end), then settles them in memory
  // in queue order and hands each its answer, and goes on while more are queued.
  std::vector<std::unique_ptr<fakeIPPendingProjection>> commitQueue;
  bool committing = false;
  std::condition_variable commitIdle;
  std::unordered_map<fakeIPAddr, int64_t, fakeIPAddrHash> reservedFakes;  // address: its users
  std::unordered_multimap<size_t, const fakeIPPendingLease*> reservedKeys;  // by key hash
  int64_t reservedNew = 0;
  // Waits until no commit is under way (mu released meanwhile), before the database is used.
  void waitCommitsLocked(std::unique_lock<std::mutex>& lk) {
    commitIdle.wait(lk, [&] { return !committing; });
  }
  const fakeIPPendingLease* reservedLeaseLocked(const fakeIPProjectionKeyRef& k, size_t h) const;

  Clock& clock() const { return *now; }
  Duration maxLeaseLifetime() const {
    return std::max(storeTTL, clientTTL + std::chrono::seconds(1));
  }

  bool runtimeActiveLocked(uint64_t attachment) const {
    return !closed && (!managed || (attachment != 0 && attachment == activeAttachment));
  }
  bool inReservedLocked(const netaddr::IPText& a) const;
  bool inReservedLocked(const fakeIPAddr& a) const;
  bool resolutionFreshLocked(const fakeIPEntry& e, const FakeIPInstant& now) const;
  // Lease lookup of a fake address (already unmapped); moves a found lease to the back.
  fakeIPEntry* lookupLocked(const netaddr::IPText& fake, const FakeIPInstant& now,
                            uint64_t attachment);
  fakeIPEntry* lookupLocked(const fakeIPAddr& fake, const FakeIPInstant& now, uint64_t attachment);
  // The same checks on a lease already found.
  fakeIPEntry* usableLocked(fakeIPEntry* e, const FakeIPInstant& now, uint64_t attachment);
  std::optional<FakeIPAnswer> lookupAnswerLocked(const FakeIPQuestionKey& q,
                                                 const FakeIPInstant& now, uint64_t attachment);
  void pruneExpiredLocked(const FakeIPInstant& now);
  void removeEntryLocked(fakeIPEntry* e);
  void insertEntryLocked(fakeIPEntry&& e);
  void setExpiryLocked(fakeIPEntry* e, const FakeIPInstant& end);
  void lruTouch(fakeIPEntry* e) { e->lastUse = ++useClock; }
  // A new real-answer generation: every real address is stale and no cached answer is served.
  void advanceRealGenerationLocked() {
    ++realGeneration;
    clearAnswersLocked();
  }
  void clearAnswersLocked() {
    byQuestion.clear();
    answerExpiry.clear();
  }
  void storeAnswerLocked(const FakeIPQuestionKey& q, const FakeIPAnswer& a);
};

bool fakeIPRecordExpired(const FakeIPInstant& now, const FakeIPRecord& r);
bool fakeIPAnswerExpired(const FakeIPInstant& now, const FakeIPAnswer& a);
bool fakeIPRealExpired(const FakeIPInstant& now, const FakeIPInstant& real_end);
// 2^h for a pool of h host bits, saturated at the largest int64; 0 for none.
int64_t fakeIPPrefixCapacity(const std::optional<netaddr::Prefix>& p);
// The next address of the pool after a, wrapping to the pool's first address.
fakeIPAddr fakeIPNextAddrInPool(const netaddr::Prefix& pool, const fakeIPAddr& a);

Result<std::shared_ptr<fakeIPState>> newFakeIPState(const FakeIPStoreConfig& cfg);

}  // namespace velto::split
