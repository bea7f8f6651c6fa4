#include "engine/split/fakeip_instant.h"

namespace velto::split {

FakeIPInstant FakeIPInstant::Read(Clock& clock) {
  return {.Wall = clock.Now(), .Mono = clock.Monotonic(), .HasMono = true};
}

FakeIPInstant FakeIPInstant::Add(Duration d) const {
  FakeIPInstant r = *this;
  r.Wall = Wall.Add(d);
  if (HasMono) r.Mono = AddSat(Mono, d);
  return r;
}

bool FakeIPInstant::Before(const FakeIPInstant& o) const {
  if (HasMono && o.HasMono) return Mono < o.Mono;
  return Wall.Before(o.Wall);
}

}  // namespace velto::split
