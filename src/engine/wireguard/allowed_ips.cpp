#include "engine/wireguard/allowed_ips.h"

#include <algorithm>
#include <mutex>

#include "netaddr/prefix.h"

namespace velto::wireguard {

struct AllowedIPs::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
};

namespace {

int BitAt(std::span<const uint8_t> addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

IPPrefix IPPrefix::Masked() const {
  IPPrefix out = *this;
  const int len = static_cast<int>(AddrLen());
  for (int i = 0; i < len; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    out.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  for (size_t i = AddrLen(); i < 16; ++i) out.addr[i] = 0;
  return out;
}

std::string IPPrefix::String() const {
  netaddr::Prefix p;
  p.addr.bytes = addr;
  p.addr.v6 = v6;
  p.bits = bits;
  return p.String();
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  auto parsed = netaddr::ParsePrefix(text);
  if (!parsed) return std::nullopt;
  IPPrefix out;
  out.v6 = parsed->addr.v6;
  out.addr = parsed->addr.bytes;
  out.bits = parsed->bits;
  return out;
}

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

AllowedIPs::Node* AllowedIPs::Walk(const IPPrefix& prefix, bool create) {
  std::unique_ptr<Node>& root = prefix.v6 ? v6_ : v4_;
  if (!root) {
    if (!create) return nullptr;
    root = std::make_unique<Node>();
  }
  Node* node = root.get();
  for (int i = 0; i < prefix.bits; ++i) {
    std::unique_ptr<Node>& next = node->child[BitAt(prefix.addr, i)];
    if (!next) {
      if (!create) return nullptr;
      next = std::make_unique<Node>();
    }
    node = next.get();
  }
  return node;
}

void AllowedIPs::Prune(std::unique_ptr<Node>& node) {
  if (!node) return;
  Prune(node->child[0]);
  Prune(node->child[1]);
  if (!node->peer && !node->child[0] && !node->child[1]) node.reset();
}

void AllowedIPs::Insert(const IPPrefix& prefix, Peer* peer) {
  const IPPrefix p = prefix.Masked();
  std::unique_lock lock(mu_);
  Node* node = Walk(p, true);
  if (node->peer == peer) return;
  if (node->peer) std::erase(by_peer_[node->peer], p);
  node->peer = peer;
  by_peer_[peer].push_back(p);
}

void AllowedIPs::Remove(const IPPrefix& prefix, Peer* peer) {
  const IPPrefix p = prefix.Masked();
  std::unique_lock lock(mu_);
  Node* node = Walk(p, false);
  if (!node || node->peer != peer) return;
  node->peer = nullptr;
  std::erase(by_peer_[peer], p);
  Prune(p.v6 ? v6_ : v4_);
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  for (const IPPrefix& p : it->second) {
    if (Node* node = Walk(p, false); node && node->peer == peer) node->peer = nullptr;
  }
  by_peer_.erase(it);
  Prune(v4_);
  Prune(v6_);
}

std::vector<IPPrefix> AllowedIPs::EntriesForPeer(Peer* peer) const {
  std::shared_lock lock(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? std::vector<IPPrefix>{} : it->second;
}

Peer* AllowedIPs::Lookup(std::span<const uint8_t> addr) const {
  std::shared_lock lock(mu_);
  const Node* node = addr.size() == 16 ? v6_.get() : v4_.get();
  Peer* best = nullptr;
  const int max = static_cast<int>(addr.size()) * 8;
  for (int i = 0; node; ++i) {
    if (node->peer) best = node->peer;
    if (i == max) break;
    node = node->child[BitAt(addr, i)].get();
  }
  return best;
}

}  // namespace velto::wireguard
