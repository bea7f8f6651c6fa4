// UDP payload sizing for datagrams sent over the physical interfaces: the per-interface MTU table
// that bounds a payload, and the switch that lets the system fragment outgoing datagrams.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/shared_slot.h"

namespace velto::udpmtu {

// Interface address (IPv4-mapped IPv6 kept as plain IPv4, text form) to that interface's MTU.
using MTUMap = std::map<std::string, int>;

// A snapshot of the interfaces' MTUs, shared by the threads of one client. Readers take the
// current snapshot under a short lock of its own; Refresh publishes a new one in one store.
class InterfaceMTU {
 public:
  // How the interfaces are listed; replaceable in tests. A failure keeps the old snapshot.
  using ListFunc = std::function<Result<MTUMap>()>;

  InterfaceMTU() = default;
  explicit InterfaceMTU(ListFunc list) : list_(std::move(list)) {}

  void Refresh();
  // The largest UDP payload towards a peer reached from local_address (an address literal).
  int PayloadBudget(const std::string& local_address, bool ipv6) const;
  // Publishes a map as if a refresh had found it.
  void Store(MTUMap m);

 private:
  ListFunc list_;
  SharedSlot<const MTUMap> snapshot_;
};

// An InterfaceMTU after one Refresh from the system's interfaces.
std::unique_ptr<InterfaceMTU> NewInterfaceMTU();

// The system's interfaces: getifaddrs for the addresses and SIOCGIFMTU for each MTU.
Result<MTUMap> SystemInterfaceMTUs();

// The largest UDP payload that fits in one IP datagram.
int UDPWireLimit(bool ipv6);

// Lets the system fragment datagrams sent on a connected UDP socket (clears the don't-fragment
// bit); the family comes from the socket's peer address.
Status AllowUDPFragmentation(int fd);
Status AllowUDPFragmentationFD(int fd, bool ipv6);

}  // namespace velto::udpmtu
