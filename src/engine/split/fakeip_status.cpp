/*
 * Copies a snapshot of the fake-IP store's statistics field by field into the status record, with
 * the pools turned into text.
 */
#include "engine/split/fakeip_status.h"

namespace velto::split {

engine::SplitFakeIPStatus SplitFakeIPStatusFromStats(const FakeIPStats& s) {
  engine::SplitFakeIPStatus out;
  // Without persistence statistics these four fields keep the record's own defaults; an absent
  // pool below likewise leaves its text untouched.
  if (s.Persistence) {
    out.Persistence = s.Persistence->State;
    out.PersistenceError = s.Persistence->Error;
    out.RecoveredEntries = s.Persistence->Recovered;
    out.RecoveryUntil = s.Persistence->RecoveryUntil;
  }
  out.Enabled = s.Enabled;
  if (s.V4Pool) out.V4Pool = s.V4Pool->String();
  if (s.V6Pool) out.V6Pool = s.V6Pool->String();
  out.Entries = s.Entries;
  out.Questions = s.Questions;
  out.Capacity = s.Capacity;
  out.EvictedCount = s.Evicted;
  out.ExhaustedCount = s.Exhausted;
  out.PinnedEntries = s.Pinned;
  return out;
}

}  // namespace velto::split
