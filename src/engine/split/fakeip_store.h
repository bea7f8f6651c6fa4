// The fake-IP store: addresses from reserved pools handed out in place of the real addresses of
// tunnelled names, so that a later connection to one is routed by the name it stands for.
//
//   auto owner = split::NewFakeIPOwner({.V4Pool = v4, .V6Pool = v6, .Now = &clock});
//   auto view = (*owner)->AttachRuntime(true, has_ipv6);     // one runtime at a time
//   uint64_t g = (*view)->ResolutionGeneration();
//   auto answer = (*view)->ProjectAnswerAtGeneration(question, projections, g);
//   auto [rec, found] = (*view)->Lookup(fake_address);
//   (*view)->DetachRuntime();                                // a later detach of it is a no-op
//
// Every lease, cached answer and counter lives in one shared state under one mutex, which every
// operation of every view takes for its whole work (the DNS router's lock is taken before it,
// never after); the instant an operation tests against is read before. The one exception is the
// lease cache's write: a projection's new and renewed leases are held for it under the mutex,
// written outside it in one transaction with those of the projections queued meanwhile, and
// only then put into memory and answered. A view whose attachment
// ended finds nothing, projects nothing and changes nothing, so the tasks of a runtime being torn
// down cannot touch its successor's state. Views are cheap handles and may be copied; a
// default-constructed store is the missing store, which answers every call as not found.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/split/fakeip_instant.h"
#include "engine/split/route_action.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::split {

struct Classifier;
struct fakeIPState;

inline const Error ErrFakeIPProjectionDisabled = Error::Sentinel("fake-IP projection disabled");
inline const Error ErrInvalidFakeIPProjection = Error::Sentinel("invalid fake-IP projection");
inline const Error ErrFakeIPGenerationChanged =
    Error::Sentinel("fake-IP resolution generation changed");
inline const Error ErrFakeIPCapacityExhausted = Error::Sentinel("fake-IP lease capacity exhausted");
inline const Error ErrFakeIPv4PoolNotIPv4 = Error::Sentinel("fake-IP IPv4 pool must be IPv4");
inline const Error ErrFakeIPv6PoolNotIPv6 = Error::Sentinel("fake-IP IPv6 pool must be IPv6");
inline const Error ErrInvalidReservedFakeIPPool = Error::Sentinel("invalid reserved fake-IP pool");
inline const Error ErrFakeIPOwnerActive =
    Error::Sentinel("fake-IP owner already has an active runtime");

// The decision rules the store itself gives.
inline constexpr std::string_view kFakeIPResolutionRequired = "fake_ip_resolution_required";
inline constexpr std::string_view kUnmappedFakeIP = "unmapped_fake_ip";

struct FakeIPStoreConfig {
  std::optional<netaddr::Prefix> V4Pool;  // none: no IPv4 pool
  std::optional<netaddr::Prefix> V6Pool;
  std::vector<netaddr::Prefix> ReservedPools;
  Duration ClientTTL{0};   // <= 0: 1 s
  Duration StoreTTL{0};    // <= 0: 600 s
  int64_t MaxEntries = 0;  // < 1: 65,536; never more than the pools hold
  Clock* Now = nullptr;    // required: the owner's clock, handed down from the composition root
  uint64_t Generation = 0;
  bool Enabled = false;
};

// The address of a lease, fake or real: its bytes and family, without the zone an address text may
// carry (a pool address never has one, and an answer's address is unmapped and zone-free before it
// is kept). A plain value, so that a record is copied without touching the heap for it.
struct FakeIPAddr {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four, the rest zero
  bool v6 = false;

  // The text form's address; its zone is left out.
  static FakeIPAddr Of(const netaddr::IPText& a);
  netaddr::IPText Text() const;
  bool Unspecified() const;
  friend bool operator==(const FakeIPAddr&, const FakeIPAddr&) = default;
};

struct FakeIPRecord {
  FakeIPAddr Fake;
  std::optional<FakeIPAddr> Real;  // none: no usable real address
  std::string Domain;
  RouteAction Action = RouteAction::Unknown;
  FakeIPInstant ExpireAt;
  FakeIPInstant RealExpireAt;
  uint64_t Generation = 0;
};

struct FakeIPQuestionKey {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  friend bool operator==(const FakeIPQuestionKey&, const FakeIPQuestionKey&) = default;
};

struct FakeIPAnswer {
  std::vector<FakeIPRecord> Records;
  FakeIPInstant ClientExpireAt;
  FakeIPInstant StoreExpireAt;
  uint64_t Generation = 0;
};

// One real answer to project.
struct FakeIPProjection {
  std::string Domain;  // the name the address belongs to; empty: the question's name
  netaddr::IPText Real;
  RouteAction Action = RouteAction::Unknown;
  Duration TTL{0};
  FakeIPInstant ObservedAt;  // unset: now
};

// One refreshed real answer.
struct FakeIPRealAnswer {
  netaddr::IPText Real;
  Duration TTL{0};
  FakeIPInstant ObservedAt;  // unset: now
};

struct FakeIPPersistenceStatus {
  std::string State = "pending";  // "pending", "ready", "recovering", "unavailable", "unsupported"
  std::string Error;
  int64_t Recovered = 0;
  Time RecoveryUntil;
};

struct FakeIPStats {
  std::optional<FakeIPPersistenceStatus> Persistence;
  bool Enabled = false;
  std::optional<netaddr::Prefix> V4Pool, V6Pool;
  int64_t Entries = 0, Questions = 0, Capacity = 0;
  uint64_t Evicted = 0, Exhausted = 0;
  int64_t Pinned = 0;
};

// What Resolve gives: the lease's record, the route decision, and whether the address is fake.
struct FakeIPResolution {
  FakeIPRecord Record;
  Decision Route;
  bool IsFake = false;
};

// What AcquireForRefresh gives. Release may be called any number of times and from any thread;
// only its first call unpins the lease.
struct FakeIPAcquired {
  FakeIPRecord Record;
  FakeIPQuestionKey Question;
  bool IsFake = false;
  bool Fresh = false;
  std::function<void()> Release;
};

// The normal form of a question key; valid when the name is not empty and type and class are set.
FakeIPQuestionKey normalizeFakeIPQuestionKey(const FakeIPQuestionKey& q);

// Whether a refreshed real answer has already run out at now (never for TTL 0 or no ObservedAt).
bool FakeIPRealAnswerExpired(const FakeIPRealAnswer& a, const FakeIPInstant& now);

class FakeIPStore {
 public:
  FakeIPStore() = default;  // the missing store
  // False for the missing store.
  bool Exists() const { return state_ != nullptr; }

  bool Enabled() const;
  void SetEnabled(bool on) const;
  bool ContainsPool(const netaddr::IPText& addr) const;
  bool SupportsQType(uint16_t qtype) const;
  Result<FakeIPAnswer> ProjectAnswerAtGeneration(const FakeIPQuestionKey& question,
                                                 const std::vector<FakeIPProjection>& projections,
                                                 uint64_t generation) const;
  // The same projection, its answer handed to done. With a lease cache the leases it hands out
  // are written first, in one transaction with those of the projections made meanwhile, and done
  // may run later on the thread that writes them (the caller's own, when it writes a batch, before
  // this returns); without one, or for a cached answer or an error found at once, done runs before
  // this returns. done must not call into the store.
  // Whether projections write their leases to a lease cache first (fixed before the first
  // attachment, so before any view of an owner exists).
  bool WritesLeases() const { return state_ != nullptr && leaseCache_; }
  void ProjectAnswerAtGenerationThen(const FakeIPQuestionKey& question,
                                     const std::vector<FakeIPProjection>& projections,
                                     uint64_t generation,
                                     std::move_only_function<void(Result<FakeIPAnswer>)> done) const;
  FakeIPStats Stats() const;

  std::pair<FakeIPRecord, bool> Lookup(const netaddr::IPText& fake) const;
  std::pair<FakeIPAnswer, bool> LookupAnswer(std::string_view name, uint16_t qtype,
                                             uint16_t qclass) const;
  FakeIPResolution Resolve(const netaddr::IPText& addr) const;
  FakeIPResolution ResolveWithClassifier(const netaddr::IPText& addr,
                                         const Classifier* classifier) const;
  FakeIPAcquired AcquireForRefresh(const netaddr::IPText& fake) const;
  std::pair<FakeIPRecord, bool> RecordAfterRefresh(const netaddr::IPText& fake,
                                                   uint64_t generation) const;
  bool UpdateResolution(std::string_view name, uint16_t qtype, uint16_t qclass,
                        const std::vector<FakeIPRealAnswer>& answers, uint64_t generation) const;
  void InvalidateResolutions() const;
  uint64_t ResolutionGeneration() const;
  FakeIPInstant ResolutionTime() const;

  void DetachRuntime() const;
  bool RuntimeActive() const;

  // The store's clock reading (the system clock for the missing store).
  FakeIPInstant clock() const;

 private:
  friend Result<FakeIPStore> NewFakeIPStore(const FakeIPStoreConfig& cfg);
  friend class FakeIPOwner;
  FakeIPStore(std::shared_ptr<fakeIPState> st, uint64_t attachment, bool v6_disabled,
              bool lease_cache)
      : state_(std::move(st)),
        attachment_(attachment),
        v6Disabled_(v6_disabled),
        leaseCache_(lease_cache) {}

  std::shared_ptr<fakeIPState> state_;
  uint64_t attachment_ = 0;
  bool v6Disabled_ = false;
  bool leaseCache_ = false;
};

// A store of its own (a runtime without an owner): always active.
Result<FakeIPStore> NewFakeIPStore(const FakeIPStoreConfig& cfg);

// The daemon-wide owner: one shared state, one attached runtime at a time.
class FakeIPOwner final : public fakeip::Owner {
 public:
  ~FakeIPOwner() override;
  void ConfigurePersistence(const fakeip::FakeIPPersistenceConfig& cfg) override;
  bool UpdateAccountScope(const fakeip::FakeIPAccountScope& scope, bool retire) override;
  Result<std::shared_ptr<FakeIPStore>> AttachRuntime(bool enabled, bool ipv6) override;
  void Close() override;

 private:
  friend Result<std::unique_ptr<FakeIPOwner>> NewFakeIPOwner(const FakeIPStoreConfig& cfg);
  explicit FakeIPOwner(std::shared_ptr<fakeIPState> st) : state_(std::move(st)) {}
  std::shared_ptr<fakeIPState> state_;
};

Result<std::unique_ptr<FakeIPOwner>> NewFakeIPOwner(const FakeIPStoreConfig& cfg);

}  // namespace velto::split
