// What the router holds of the split rule engine: the classifier (with its route hint store), the
// fake-IP filter and the fake-IP store view, and the few operations it calls on them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/split/classifier.h"
#include "engine/split/dns_action.h"
#include "engine/split/domain_matcher.h"
#include "engine/split/fakeip_store.h"

namespace velto::dnsrouter {

// Published whole and never changed: a split reload hands in a new one.
using ClassifierRef = std::shared_ptr<const split::Classifier>;
using DomainMatcherRef = std::shared_ptr<const split::DomainMatcher>;
// A cheap handle; the default one is the missing store, which answers every call as not found.
using FakeIPStoreView = split::FakeIPStore;

inline bool classifierSameRules(const ClassifierRef& a, const ClassifierRef& b) {
  return split::SameRules(a.get(), b.get());
}

inline uint64_t fakeIPResolutionGeneration(const FakeIPStoreView& s) {
  return s.ResolutionGeneration();
}
inline void fakeIPInvalidateResolutions(const FakeIPStoreView& s) { s.InvalidateResolutions(); }
inline void fakeIPDetachRuntime(const FakeIPStoreView& s) { s.DetachRuntime(); }

}  // namespace velto::dnsrouter
