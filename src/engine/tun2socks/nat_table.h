// The NAT table of the TCP path: each application flow (its source, the destination it addressed)
// is given a fake source (one of the reserved addresses and a port) under which the kernel's own
// TCP sees it arrive at the stack's listener. The listener's replies, addressed to the fake
// source, find the flow again here.
//
// Ports: each fake address lends ports first to last once, then the ports given back, oldest
// first. A port comes back only after its flow has closed and the hold has passed (the listener
// side's TIME_WAIT), so a new flow never meets the old one's state in the kernel.
//
// Not locked: the stack holds its own lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "engine/tun2socks/ip_packet.h"

namespace velto::tun2socks {

struct RawEndpointHash {
  size_t operator()(const RawEndpoint& e) const;
};

struct FlowKey {
  RawEndpoint app, dst;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

// What the stack keeps per flow beside the mapping (opaque here).
struct FlowSlot;

struct NatEntry {
  FlowKey key;
  RawEndpoint fake;
  bool closed = false;
  MonoTime reuse_at{};  // once closed: when the entry goes and the port comes back
  // The sequence number after the last segment the listener sent the application, so that the
  // stack can end the flow with a reset the application takes.
  std::optional<uint32_t> reply_next;
  std::shared_ptr<FlowSlot> slot;
};

struct NatConfig {
  std::vector<std::array<uint8_t, 16>> v4_sources, v6_sources;  // fake source addresses
  uint16_t first_port = 10000;
  uint32_t ports_per_source = 45000;
  Duration hold = Duration(std::chrono::seconds(120));
};

class NatTable {
 public:
  explicit NatTable(NatConfig cfg);

  NatEntry* FindFlow(const FlowKey& key);
  NatEntry* FindFake(const RawEndpoint& fake);
  // A new entry with a fake source of the flow's family; nullptr when every port is taken.
  NatEntry* Create(const FlowKey& key);
  // The flow has ended: its entry stays, for the packets that still cross, until `at` + hold.
  void Close(NatEntry* e, MonoTime at);
  // Removes closed entries whose hold has passed and gives their ports back; the next instant
  // one is due, if any.
  std::optional<MonoTime> Sweep(MonoTime now);
  // Removes an entry at once (a flow refused before the kernel ever saw it).
  void Remove(NatEntry* e);
  // Takes a closed entry's flow out of the flow index, so that the application's new connection
  // from the same port starts a new flow while the old one's packets still translate.
  void Detach(NatEntry* e);
  size_t Size() const { return by_fake_.size(); }
  template <typename F>
  void ForEach(F&& f) {
    for (auto& [k, e] : by_fake_) f(*e);
  }

 private:
  struct Pool {
    std::vector<std::array<uint8_t, 16>> sources;
    uint64_t next = 0;  // never lent yet: source next / ports, port next % ports
    std::deque<RawEndpoint> returned;
  };
  std::optional<RawEndpoint> Take(bool v6);

  NatConfig cfg_;
  Pool v4_, v6_;
  std::unordered_map<RawEndpoint, std::unique_ptr<NatEntry>, RawEndpointHash> by_fake_;
  std::unordered_map<FlowKey, NatEntry*, FlowKeyHash> by_flow_;
  std::deque<NatEntry*> closing_;  // closed entries in order of their reuse time
};

}  // namespace velto::tun2socks
