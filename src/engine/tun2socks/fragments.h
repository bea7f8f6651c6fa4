// Reassembly of fragmented UDP datagrams (IPv4 and IPv6), so that a conversation is handed whole
// datagrams. Bounded in sets, bytes and time: a set not complete within the timeout is dropped.
// Not locked: the stack's reader thread is its one user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/time.h"
#include "engine/tun2socks/ip_packet.h"

namespace velto::tun2socks {

class Reassembler {
 public:
  explicit Reassembler(Duration timeout, size_t max_sets = 64, size_t max_bytes = 1 << 20)
      : timeout_(timeout), max_sets_(max_sets), max_bytes_(max_bytes) {}

  // Takes one fragment; the whole packet (an IP header without fragmentation, then the
  // datagram) once the set is complete. A fragment that cannot be kept (limits, overlaps,
  // lengths) drops its set and sets *dropped.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> pkt, const PacketInfo& info,
                                          MonoTime now, bool* dropped);
  // Drops the sets past their time; how many.
  size_t Expire(MonoTime now);
  std::optional<MonoTime> NextDeadline() const;
  size_t Sets() const { return sets_.size(); }

 private:
  struct Key {
    std::array<uint8_t, 32> addrs{};
    uint32_t id = 0;
    uint8_t protocol = 0;
    bool v6 = false;
    auto operator<=>(const Key&) const = default;
  };
  struct Set {
    std::vector<uint8_t> header;  // the IP header of the first fragment (offset 0)
    std::map<uint32_t, std::vector<uint8_t>> pieces;
    std::optional<uint32_t> total;  // known once the last fragment came
    size_t bytes = 0;
    MonoTime deadline{};
  };
  void drop(std::map<Key, Set>::iterator it);

  Duration timeout_;
  size_t max_sets_, max_bytes_;
  size_t bytes_ = 0;
  std::map<Key, Set> sets_;
};

}  // namespace velto::tun2socks
