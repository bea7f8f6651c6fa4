// The engine's TUN side on a Linux TUN device. Opened with IFF_VNET_HDR, so that every packet
// carries the virtio-net header the offloads need. Kept small so that it can move onto the
// platform's device layer: open by name with an MTU, read and write whole packets, close.
#pragma once

#include <memory>
#include <string>

#include "engine/wireguard/wireguard.h"

namespace velto::wireguard {

struct TunOptions {
  std::string name;  // the interface to create or attach to
  int mtu = 1420;
  // Checksum and TCP segmentation offloads: super-packets are split before sealing and in-order
  // segments coalesced after opening. Off: one packet per read and write.
  bool offload = true;
};

// Creates (or attaches to) the TUN interface in the calling thread's network namespace, sets its
// MTU and brings it up.
Result<std::unique_ptr<Tun>> OpenTun(const TunOptions& options);

}  // namespace velto::wireguard
