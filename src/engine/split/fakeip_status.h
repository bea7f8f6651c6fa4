// The fake-IP part of the packet runtime's split status, from the store's statistics.
#pragma once

#include "engine/interfaces/records.h"
#include "engine/split/fakeip_store.h"

namespace velto::split {

// "enabled" always; the pools in their text form ("198.18.0.0/16"); the persistence keys only
// when a lease cache is configured.
engine::SplitFakeIPStatus SplitFakeIPStatusFromStats(const FakeIPStats& s);

}  // namespace velto::split
