// The engine's TUN side on the platform's TUN device (platform/tun), normally opened with its
// virtio-net header, so that the kernel can hand over and accept the offloads.
#pragma once

#include <memory>
#include <string>

#include "engine/wireguard/wireguard.h"
#include "platform/tun/tun.h"

namespace velto::wireguard {

struct TunOptions {
  std::string name;  // the interface to create or attach to
  int mtu = 1420;
  // Checksum and TCP segmentation offloads: super-packets are split before sealing and in-order
  // segments coalesced after opening. Off: one packet per read and write.
  bool offload = true;
};

// Creates (or attaches to) the TUN interface in the calling thread's network namespace, with its
// vnet header, sets its MTU and brings it up.
Result<std::unique_ptr<Tun>> OpenTun(const TunOptions& options);

// The engine's TUN side over a device opened elsewhere (the one a tunnel hands over), which it
// owns from now on. With `offload` and a vnet header, the engine, as the device's claimer, turns on
// the checksum and TSO offloads; a kernel that refuses them, or a device without the header,
// keeps one packet per read and write.
std::unique_ptr<Tun> NewTun(std::unique_ptr<tun::Device> device, bool offload = true);

}  // namespace velto::wireguard
