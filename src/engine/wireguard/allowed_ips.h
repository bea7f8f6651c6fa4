// Which peer an inner address belongs to: a binary trie per family with the longest matching
// prefix winning, and per peer its prefixes in the order they were added (the order a get lists
// them in). Adding a prefix that another peer holds moves it to the new peer.
//
// Thread-safety: locks internally (a shared lock for lookups, which the packet path makes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::wireguard {

class Peer;

struct IPPrefix {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  bool v6 = false;
  int bits = 0;

  size_t AddrLen() const { return v6 ? 16 : 4; }
  // The address with the bits past the prefix length cleared.
  IPPrefix Masked() const;
  std::string String() const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// "a.b.c.d/n" or "x::y/n" (netaddr's prefix text); an IPv4-mapped IPv6 address stays IPv6.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();

  void Insert(const IPPrefix& prefix, Peer* peer);
  // Removes the prefix when `peer` holds it.
  void Remove(const IPPrefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  std::vector<IPPrefix> EntriesForPeer(Peer* peer) const;
  // The peer of the longest prefix holding `addr` (4 or 16 bytes), or null.
  Peer* Lookup(std::span<const uint8_t> addr) const;

 private:
  struct Node;
  static void Prune(std::unique_ptr<Node>& node);
  Node* Walk(const IPPrefix& prefix, bool create);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
  std::unordered_map<Peer*, std::vector<IPPrefix>> by_peer_;
};

}  // namespace velto::wireguard
