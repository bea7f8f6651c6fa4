/*
 * Maps application flows to fake sources and back. by_fake_ owns the entries, while by_flow_ and
 * closing_ only point at them, so an entry must leave both before it is erased. An entry is
 * created, closed, held and then swept, which returns its port to the pool; pointers to it are
 * dead after that.
 */
#include "engine/tun2socks/nat_table.h"

#include <algorithm>

namespace velto::tun2socks {

size_t RawEndpointHash::operator()(const RawEndpoint& e) const {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : e.addr) h = (h ^ b) * 1099511628211ull;
  h = (h ^ e.port) * 1099511628211ull;
  return static_cast<size_t>(h ^ (e.v6 ? 0x9e3779b97f4a7c15ull : 0));
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  RawEndpointHash h;
  return h(k.app) * 31 + h(k.dst);
}

NatTable::NatTable(NatConfig cfg) : cfg_(std::move(cfg)) {
  v4_.sources = cfg_.v4_sources;
  v6_.sources = cfg_.v6_sources;
}

NatEntry* NatTable::FindFlow(const FlowKey& key) {
  auto it = by_flow_.find(key);
  return it == by_flow_.end() ? nullptr : it->second;
}

NatEntry* NatTable::FindFake(const RawEndpoint& fake) {
  auto it = by_fake_.find(fake);
  return it == by_fake_.end() ? nullptr : it->second.get();
}

std::optional<RawEndpoint> NatTable::Take(bool v6) {
  Pool& p = v6 ? v6_ : v4_;
  // Zero without sources or ports, which also keeps the division below from running.
  const uint64_t limit = uint64_t(p.sources.size()) * cfg_.ports_per_source;
  if (p.next < limit) {
    RawEndpoint e;
    e.v6 = v6;
    // With 45000 ports from 10000, next = 45001 gives the second source and port 10001.
    e.addr = p.sources[p.next / cfg_.ports_per_source];
    e.port = static_cast<uint16_t>(cfg_.first_port + p.next % cfg_.ports_per_source);
    ++p.next;
    return e;
  }
  if (p.returned.empty()) return std::nullopt;
  RawEndpoint e = p.returned.front();
  p.returned.pop_front();
  return e;
}

NatEntry* NatTable::Create(const FlowKey& key) {
  std::optional<RawEndpoint> fake = Take(key.app.v6);
  if (!fake) return nullptr;
  auto e = std::make_unique<NatEntry>();
  e->key = key;
  e->fake = *fake;
  NatEntry* raw = e.get();
  by_flow_[key] = raw;
  by_fake_[*fake] = std::move(e);
  return raw;
}

void NatTable::Close(NatEntry* e, MonoTime at) {
  // A second close neither extends the hold nor queues the entry twice.
  if (e->closed) return;
  e->closed = true;
  e->reuse_at = at + cfg_.hold;
  // Sweep stops at the first entry not yet due, so `at` must not go backwards between calls.
  closing_.push_back(e);
}

void NatTable::Remove(NatEntry* e) {
  if (e->closed) {
    closing_.erase(std::remove(closing_.begin(), closing_.end(), e), closing_.end());
  }
  Detach(e);
  // Copied because the erase destroys the entry.
  const RawEndpoint fake = e->fake;
  (fake.v6 ? v6_ : v4_).returned.push_back(fake);
  by_fake_.erase(fake);
}

void NatTable::Detach(NatEntry* e) {
  auto it = by_flow_.find(e->key);
  // After a Detach the same key may belong to a newer entry, which must stay.
  if (it != by_flow_.end() && it->second == e) by_flow_.erase(it);
}

std::optional<MonoTime> NatTable::Sweep(MonoTime now) {
  while (!closing_.empty() && closing_.front()->reuse_at <= now) {
    NatEntry* e = closing_.front();
    closing_.pop_front();
    e->closed = false;  // already out of closing_
    Remove(e);
  }
  if (closing_.empty()) return std::nullopt;
  return closing_.front()->reuse_at;
}

}  // namespace velto::tun2socks
