// The reading side of the fake-IP store and the refresh of the real address behind a lease.
#include "engine/split/classifier.h"
#include "engine/split/fakeip_state.h"
#include "engine/split/line_forms.h"

namespace velto::split {
namespace {

// Rule carries either the reason for a block or the lease's domain; ResolveWithClassifier compares
// it with kFakeIPResolutionRequired to learn which outcome Resolve reached.
Decision fakeIPDecision(RouteAction a, std::string_view rule) {
  return Decision{.Action = a, .Source = kSourceFakeIP, .Rule = std::string(rule)};
}

}  // namespace

std::pair<FakeIPRecord, bool> FakeIPStore::Lookup(const netaddr::IPText& fake) const {
  if (!state_) return {};
  fakeIPState& st = *state_;
  const fakeIPAddr a = fakeIPAddrOfUnmapped(fake);
  // Every new connection of VPN mode asks this, so it reads only the running clock: a lease end
  // carries a reading of it, which is all the expiry test compares. An end without one (none is
  // made so today) takes the full reading and a second find.
  FakeIPInstant now{.Mono = st.clock().Monotonic(), .HasMono = true};
  std::unique_lock lk(st.mu);
  fakeIPEntry* e = st.byFake.find(a);
  if (e == nullptr) return {};
  if (!e->record.ExpireAt.HasMono) {
    lk.unlock();
    now = FakeIPInstant::Read(st.clock());
    lk.lock();
    // The lease may have been dropped, or its address leased anew, while the lock was let go for
    // the clock reading, so the old pointer must not be used again.
    e = st.byFake.find(a);
    if (e == nullptr) return {};
  }
  e = st.usableLocked(e, now, attachment_);
  if (e == nullptr) return {};
  // The record is copied into the result while the lock is still held, so the caller keeps no
  // pointer into the shared state.
  return {e->record, true};
}

std::pair<FakeIPAnswer, bool> FakeIPStore::LookupAnswer(std::string_view name, uint16_t qtype,
                                                        uint16_t qclass) const {
  if (!state_) return {};
  const FakeIPQuestionKey q{.Name = detail::normalizeDomain(name), .Type = qtype, .Class = qclass};
  // Read before the mutex is taken, so that nobody waits on the lock for a clock reading.
  const FakeIPInstant now = clock();
  std::lock_guard lk(state_->mu);
  // A runtime attached with enabled false gets no cached answer here, even while it is the active
  // one.
  if (!state_->runtimeActiveLocked(attachment_) || !state_->enabled) return {};
  std::optional<FakeIPAnswer> a = state_->lookupAnswerLocked(q, now, attachment_);
  if (!a) return {};
  return {std::move(*a), true};
}

// Has four outcomes: an address outside the reserved ranges gives an empty result, a reserved one
// without a lease is blocked as unmapped, a lease whose real address is stale is blocked as
// needing a refresh, and a fresh one returns its record and stored action. Neither block carries a
// record, so Real stays unset in both.
FakeIPResolution FakeIPStore::Resolve(const netaddr::IPText& addr) const {
  if (!state_) return {};
  const FakeIPInstant now = clock();
  const netaddr::IPText a = fakeIPUnmap(addr);
  std::lock_guard lk(state_->mu);
  if (!state_->inReservedLocked(a)) return {};
  fakeIPEntry* e = state_->lookupLocked(a, now, attachment_);
  if (e == nullptr) {
    return {.Route = fakeIPDecision(RouteAction::Block, kUnmappedFakeIP), .IsFake = true};
  }
  if (state_->resolutionFreshLocked(*e, now)) {
    return {.Record = e->record,
            .Route = fakeIPDecision(e->record.Action, e->record.Domain),
            .IsFake = true};
  }
  return {.Route = fakeIPDecision(RouteAction::Block, kFakeIPResolutionRequired), .IsFake = true};
}

// Resolve and Lookup each take the mutex for themselves, and the classifier runs with no lock
// held. The lease can therefore change between the two calls, which is why the second result is
// tested again.
FakeIPResolution FakeIPStore::ResolveWithClassifier(const netaddr::IPText& addr,
                                                    const Classifier* classifier) const {
  FakeIPResolution r = Resolve(addr);
  if (!r.IsFake) return r;
  if (r.Route.Rule == kFakeIPResolutionRequired && classifier != nullptr) {
    // A name the rules block stays blocked without waiting for a refresh.
    auto [rec, found] = Lookup(addr);
    // The name alone is tried first, since the real address is stale at this point. If that does
    // not block, the result stays at kFakeIPResolutionRequired and the caller has to refresh.
    if (found && classifier->ClassifyFakeIPDomain(rec.Domain).Action == RouteAction::Block) {
      Decision d = classifier->ClassifyFakeIP(rec);
      return {.Record = std::move(rec), .Route = std::move(d), .IsFake = true};
    }
  }
  // Holds for the fresh outcome, whose stored action is replaced by the current rules; the blocked
  // outcomes carry no Real and keep their reason.
  if (r.Record.Real) {
    // Built once, at the first call that gets here, and stands in when the caller has no
    // classifier.
    static const Classifier kEmpty;
    r.Route = (classifier != nullptr ? *classifier : kEmpty).ClassifyFakeIP(r.Record);
  }
  return r;
}

FakeIPAcquired FakeIPStore::AcquireForRefresh(const netaddr::IPText& fake) const {
  // Release starts as a no-op, so a caller may call it whatever the outcome was.
  FakeIPAcquired out{.Release = [] {}};
  if (!state_) return out;
  const FakeIPInstant now = clock();
  const netaddr::IPText a = fakeIPUnmap(fake);
  std::lock_guard lk(state_->mu);
  if (!state_->inReservedLocked(a)) return out;
  // Set before the lease is looked for: a reserved address without a lease is still reported as
  // fake, with no record and nothing pinned.
  out.IsFake = true;
  fakeIPEntry* e = state_->lookupLocked(a, now, attachment_);
  if (e == nullptr) return out;
  // Raised under the same lock that found the lease; the Release built below takes this one
  // reference back.
  ++e->refs;
  out.Record = e->record;
  out.Fresh = state_->resolutionFreshLocked(*e, now);
  out.Question = {.Name = e->key.question, .Type = e->key.qtype, .Class = e->key.qclass};
  // The pin is found again by the lease's fake address and serial, so a release after the lease
  // was dropped (the owner closed) touches nothing.
  struct pin {
    // Weak, so that a Release kept for long does not keep the whole state alive.
    std::weak_ptr<fakeIPState> state;
    fakeIPAddr fake;
    uint64_t serial;
    std::once_flag once;
    pin(fakeIPAddr f, uint64_t s) : fake(f), serial(s) {}
  };
  // Copies of Release share this one pin and its once flag, so calling several of them lowers the
  // count once.
  auto p = std::make_shared<pin>(e->record.Fake, e->serial);
  p->state = state_;
  out.Release = [p] {
    std::call_once(p->once, [&] {
      std::shared_ptr<fakeIPState> st = p->state.lock();
      if (!st) return;
      std::lock_guard g(st->mu);
      fakeIPEntry* e = st->byFake.find(p->fake);
      // Suppose the lease with serial 7 was dropped and its address leased again with serial 8: a
      // release carrying 7 leaves the new lease's count alone.
      if (e != nullptr && e->serial == p->serial && e->refs > 0) --e->refs;
    });
  };
  return out;
}

std::pair<FakeIPRecord, bool> FakeIPStore::RecordAfterRefresh(const netaddr::IPText& fake,
                                                              uint64_t generation) const {
  if (!state_) return {};
  const FakeIPInstant now = clock();
  const netaddr::IPText a = fakeIPUnmap(fake);
  std::lock_guard lk(state_->mu);
  fakeIPEntry* e = state_->lookupLocked(a, now, attachment_);
  // The caller's generation must be both the current one and the one UpdateResolution stamped on
  // this lease. A refresh begun in generation 4 gets nothing once the state is at 5, nor does a
  // lease that the refresh did not reach.
  if (e == nullptr || generation != state_->realGeneration || e->realGeneration != generation) {
    return {};
  }
  // A real answer with TTL 0 serves the one refresh that fetched it.
  if (!e->zeroTTL && fakeIPRealExpired(now, e->record.RealExpireAt)) return {};
  return {e->record, true};
}

// Takes the result of a refresh over into the leases made for this question. True means the
// answers were accepted, even when no lease matched or the list was empty; false means that
// nothing was changed.
bool FakeIPStore::UpdateResolution(std::string_view name, uint16_t qtype, uint16_t qclass,
                                   const std::vector<FakeIPRealAnswer>& answers,
                                   uint64_t generation) const {
  if (!state_) return false;
  const FakeIPQuestionKey q{.Name = detail::normalizeDomain(name), .Type = qtype, .Class = qclass};
  const FakeIPInstant now = clock();
  fakeIPState& st = *state_;
  std::lock_guard lk(st.mu);
  if (!st.runtimeActiveLocked(attachment_) || generation != st.realGeneration) return false;
  // Every answer is checked before anything changes. An IPv4-mapped address in an AAAA answer is
  // IPv4 once unmapped: it is left out, as if the server had not sent it.
  struct usable {
    netaddr::IPText real;
    // Points into answers, which outlives this local list.
    const FakeIPRealAnswer* answer;
  };
  std::vector<usable> use;
  use.reserve(answers.size());
  for (const FakeIPRealAnswer& ans : answers) {
    if (qtype == 28 && ans.Real.Mapped()) continue;
    const netaddr::IPText real = fakeIPUnmap(ans.Real);
    // One unusable address refuses the whole set. A reserved one would make a fake address stand
    // for another fake address.
    if (real.Unspecified() || st.inReservedLocked(real) || ans.TTL.count() < 0) return false;
    if ((qtype == 1 && real.v6) || (qtype == 28 && !real.v6)) return false;
    use.push_back({real, &ans});
  }
  if (auto o = st.byOwner.find(q); o != st.byOwner.end()) {
    for (fakeIPEntry* e : o->second) {
      if (e->key.scope != st.scope || fakeIPRecordExpired(now, e->record)) continue;
      e->realGeneration = generation;
      e->zeroTTL = false;
      // With no usable answer the lease keeps its old Real but expires it now, so a stale address
      // is not taken for a fresh one.
      e->record.RealExpireAt = now;
      if (use.empty()) continue;
      // Preference runs from the address the lease was made for, to the one it uses now, to the
      // first in the list. With key A, current B and answers C, B the choice is B; with C alone it
      // is C. This keeps a lease on one server while the answers merely change order.
      const usable* chosen = nullptr;
      for (const usable& u : use) {
        if (fakeIPAddrOf(u.real) == e->key.real) {
          chosen = &u;
          break;
        }
      }
      if (chosen == nullptr) {
        for (const usable& u : use) {
          if (e->record.Real && fakeIPAddrOf(u.real) == *e->record.Real) {
            chosen = &u;
            break;
          }
        }
      }
      if (chosen == nullptr) chosen = &use.front();
      // The TTL counts from when the answer was observed: one seen 10 seconds ago with a TTL of 30
      // has 20 left. An unset time counts as now.
      const FakeIPInstant observed =
          chosen->answer->ObservedAt.IsZero() ? now : chosen->answer->ObservedAt;
      e->record.Real = fakeIPAddrOf(chosen->real);
      e->record.RealExpireAt = observed.Add(chosen->answer->TTL);
      e->zeroTTL = chosen->answer->TTL.count() == 0;
    }
  }
  if (use.empty()) st.byQuestion.erase(q);
  return true;
}

void FakeIPStore::InvalidateResolutions() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (state_->runtimeActiveLocked(attachment_)) state_->advanceRealGenerationLocked();
}

// Read this before sending a refresh query and pass it to UpdateResolution and RecordAfterRefresh,
// which refuse a generation that is no longer current. Without a state it is 0.
uint64_t FakeIPStore::ResolutionGeneration() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->realGeneration;
}

FakeIPInstant FakeIPStore::ResolutionTime() const { return clock(); }

Decision Classifier::ClassifyFakeIP(const FakeIPRecord& r) const {
  std::optional<netaddr::IPText> real;
  if (r.Real) real = r.Real->Text();
  return ClassifyFakeIP(r.Domain, real);
}

}  // namespace velto::split
