// Packets from the TUN as the stack reads them (the virtio-net header, then the packet): the
// parse, the resets, UDP checksums and fragment reassembly cope with anything; a TCP segment
// rewritten toward the listener and back with the inverse mapping is its original bytes again,
// with valid checksums all along (the whole checksum, or the pseudo-header part under
// NEEDS_CSUM).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/tun2socks/checksum.h"
#include "engine/tun2socks/endpoint.h"
#include "engine/tun2socks/fragments.h"
#include "engine/tun2socks/ip_packet.h"

using namespace velto;
using namespace velto::tun2socks;

namespace {

uint16_t Field(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

uint16_t PseudoPart(const std::vector<uint8_t>& p, const PacketInfo& i) {
  uint32_t s = ChecksumAdd(0, std::span(p).subspan(i.SrcOff(), i.AddrLen() * 2));
  s += 6 + static_cast<uint32_t>(i.end - i.l4);
  return static_cast<uint16_t>(~ChecksumFinish(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < tun::kVirtioNetHdrLen) return 0;
  const PacketHeader h = PacketHeader::Parse({data, tun::kVirtioNetHdrLen});
  std::vector<uint8_t> pkt(data + tun::kVirtioNetHdrLen, data + size);
  const PacketInfo info = ParsePacket(pkt);
  switch (info.kind) {
    case PacketKind::kTCP: {
      (void)BuildReset(pkt, info);
      (void)NextSequence(pkt, info);
      const bool partial = (h.flags & kNeedsCsum) != 0;
      FixTCPChecksums(pkt, info);
      if (partial) {
        pkt[info.l4 + 16] = static_cast<uint8_t>(PseudoPart(pkt, info) >> 8);
        pkt[info.l4 + 17] = static_cast<uint8_t>(PseudoPart(pkt, info));
      }
      const std::vector<uint8_t> original = pkt;
      const RawEndpoint app = RawSource(pkt, info), dst = RawDestination(pkt, info);
      RawEndpoint fake, listener;
      fake.v6 = listener.v6 = info.v6;
      // The header's bytes choose the mapping.
      for (size_t i = 0; i < 16; i++) {
        fake.addr[i] = data[i % tun::kVirtioNetHdrLen] ^ static_cast<uint8_t>(i);
        listener.addr[i] = data[(i + 3) % tun::kVirtioNetHdrLen];
      }
      if (!info.v6) {
        std::fill(fake.addr.begin() + 4, fake.addr.end(), 0);
        std::fill(listener.addr.begin() + 4, listener.addr.end(), 0);
      }
      fake.port = h.gso_size;
      listener.port = h.csum_start;
      RewriteTCP(pkt, info, partial, fake, listener);
      if (!info.v6 && Checksum(std::span(pkt).first(info.l4)) != 0) std::abort();
      if (partial ? Field(pkt, info.l4 + 16) != PseudoPart(pkt, info)
                  : !TCPChecksumValid(pkt, info)) {
        std::abort();
      }
      RewriteTCP(pkt, info, partial, app, dst);
      if (pkt != original) std::abort();
      break;
    }
    case PacketKind::kUDP:
      (void)UDPChecksumValid(pkt, info);
      break;
    case PacketKind::kFragment: {
      Reassembler r(std::chrono::seconds(30));
      bool dropped = false;
      auto whole = r.Add(pkt, info, MonoTime{}, &dropped);
      if (whole) (void)ParsePacket(*whole);
      break;
    }
    default:
      break;
  }
  return 0;
}
