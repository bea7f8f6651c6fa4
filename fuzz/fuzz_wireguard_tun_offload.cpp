// Arbitrary bytes as what a TUN device with offloads hands over: a virtio-net header and a
// packet. Whatever splits yields packets that fit their buffers; TCP segments that come out of a
// split have valid checksums, coalesce back into one group, and that group splits into the same
// packets again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/wireguard/offload.h"

using namespace velto::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHdrLen) return 0;
  VnetHdr hdr;
  std::memcpy(&hdr, data, sizeof hdr);
  const std::span<const uint8_t> packet(data + kVnetHdrLen, size - kVnetHdrLen);
  constexpr size_t kBufs = 64, kSize = 1500;
  static std::vector<std::vector<uint8_t>> store(kBufs, std::vector<uint8_t>(kSize));
  std::vector<uint8_t*> ptrs;
  for (auto& s : store) ptrs.push_back(s.data());
  std::vector<size_t> sizes(kBufs);
  const size_t n = SplitPacket(hdr, packet, ptrs, kSize, sizes);
  if (n > kBufs) std::abort();
  std::vector<std::span<const uint8_t>> views;
  for (size_t i = 0; i < n; ++i) {
    if (sizes[i] > kSize) std::abort();
    views.emplace_back(ptrs[i], sizes[i]);
  }
  if (hdr.gso_type == kGsoNone || n < 2) return 0;
  for (const auto& v : views) {
    if (!TCPChecksumValid(v)) std::abort();
  }
  // Segments of a split are joinable when the super-packet's flags were only ACK and PSH.
  std::vector<CoalescedGroup> groups;
  CoalesceTCP(views, groups);
  if (groups.size() != 1) return 0;
  std::vector<uint8_t> out(kVnetHdrLen + 65536 + 64);
  const size_t len = WriteGroup(views, groups[0], out.data());
  if (len > out.size()) std::abort();
  VnetHdr again;
  std::memcpy(&again, out.data(), sizeof again);
  static std::vector<std::vector<uint8_t>> store2(kBufs, std::vector<uint8_t>(kSize));
  std::vector<uint8_t*> ptrs2;
  for (auto& s : store2) ptrs2.push_back(s.data());
  std::vector<size_t> sizes2(kBufs);
  const size_t m =
      SplitPacket(again, {out.data() + kVnetHdrLen, len - kVnetHdrLen}, ptrs2, kSize, sizes2);
  if (m != n) std::abort();
  for (size_t i = 0; i < n; ++i) {
    if (sizes2[i] != sizes[i] || std::memcmp(ptrs2[i], ptrs[i], sizes[i]) != 0) std::abort();
  }
  return 0;
}
