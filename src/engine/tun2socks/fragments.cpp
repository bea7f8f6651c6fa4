/*
 * Collects the fragments of a datagram in a set keyed by addresses, identification and protocol,
 * and returns one unfragmented packet once the pieces run without a gap from offset 0 to the known
 * total. Add first expires old sets, then checks and stores the piece, then tries to assemble.
 * Sets leave only through drop, which keeps bytes_ equal to the payload held in all of them.
 */
#include "engine/tun2socks/fragments.h"

#include <cstring>

#include "engine/tun2socks/checksum.h"

namespace velto::tun2socks {

namespace {

void FragPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void Reassembler::drop(std::map<Key, Set>::iterator it) {
  bytes_ -= it->second.bytes;
  sets_.erase(it);
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> pkt,
                                                     const PacketInfo& info, MonoTime now,
                                                     bool* dropped) {
  Expire(now);
  Key k;
  k.v6 = info.v6;
  k.id = info.frag_id;
  k.protocol = info.protocol;
  // Source and destination lie side by side in both families, so one copy takes both; for IPv4 the
  // other 24 bytes stay zero.
  std::memcpy(k.addrs.data(), &pkt[info.SrcOff()], info.AddrLen() * 2);
  const std::span<const uint8_t> data = pkt.subspan(info.l4, info.end - info.l4);
  const uint32_t end = info.frag_offset + static_cast<uint32_t>(data.size());
  const size_t ip_len = info.v6 ? 40 : 20;
  auto it = sets_.find(k);
  if (it == sets_.end()) {
    if (sets_.size() >= max_sets_) {
      *dropped = true;
      return std::nullopt;
    }
    it = sets_.emplace(k, Set{}).first;
    // Set once, by the first fragment to arrive: later ones do not extend it.
    it->second.deadline = now + timeout_;
  }
  Set& s = it->second;
  // The datagram must fit one IP packet; fragments but the last carry multiples of 8 bytes.
  bool bad = end + ip_len > 65535 || (info.more_fragments && data.size() % 8 != 0) ||
             bytes_ + data.size() > max_bytes_;
  if (!info.more_fragments) {
    if (s.total && *s.total != end) bad = true;
    s.total = end;
  }
  if (s.total && end > *s.total) bad = true;
  // Pieces may touch but not overlap: after 0..1480, offset 1480 is accepted and 1472 is not. A
  // repeated fragment counts as an overlap and costs the whole set.
  auto next = s.pieces.lower_bound(info.frag_offset);
  if (next != s.pieces.end() && next->first < end) bad = true;
  if (next != s.pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > info.frag_offset) bad = true;
  }
  if (bad) {
    drop(it);
    *dropped = true;
    return std::nullopt;
  }
  if (info.frag_offset == 0) {
    // For IPv6 this leaves out the fragment header; for IPv4 it keeps the options.
    s.header.assign(pkt.begin(), pkt.begin() + static_cast<ptrdiff_t>(info.v6 ? 40 : info.l4));
  }
  s.pieces.emplace(info.frag_offset, std::vector<uint8_t>(data.begin(), data.end()));
  s.bytes += data.size();
  bytes_ += data.size();
  if (!s.total || s.header.empty()) return std::nullopt;
  uint32_t at = 0;
  for (const auto& [off, piece] : s.pieces) {
    if (off != at) return std::nullopt;
    at += static_cast<uint32_t>(piece.size());
  }
  if (at != *s.total) return std::nullopt;
  std::vector<uint8_t> whole = std::move(s.header);
  const size_t hl = whole.size();
  whole.reserve(hl + at);
  for (const auto& [off, piece] : s.pieces) whole.insert(whole.end(), piece.begin(), piece.end());
  // The IPv6 length leaves out the 40-byte header, the IPv4 one includes its header.
  if (info.v6) {
    whole[6] = k.protocol;
    FragPut16(&whole[4], static_cast<uint16_t>(at));
  } else {
    FragPut16(&whole[2], static_cast<uint16_t>(hl + at));
    FragPut16(&whole[6], 0);
    FragPut16(&whole[10], 0);
    FragPut16(&whole[10], Checksum(std::span<const uint8_t>(whole.data(), hl)));
  }
  drop(it);
  return whole;
}

size_t Reassembler::Expire(MonoTime now) {
  size_t n = 0;
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Step on before drop, which invalidates the erased iterator.
    auto cur = it++;
    if (cur->second.deadline <= now) {
      drop(cur);
      ++n;
    }
  }
  return n;
}

std::optional<MonoTime> Reassembler::NextDeadline() const {
  std::optional<MonoTime> d;
  for (const auto& [k, s] : sets_) {
    if (!d || s.deadline < *d) d = s.deadline;
  }
  return d;
}

}  // namespace velto::tun2socks
