// Reads arbitrary bytes as rtnetlink replies and events: every parser (a reply datagram of
// links, addresses, routes, acknowledgements, errors and ends; one message alone) must return a
// record or an error, never read past the bytes it was given.
#include <cstdint>
#include <span>

#include "platform/netlink/netlink.h"

using namespace velto::platform::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Dump reply;
  (void)ParseReply(in, 0, reply);
  Dump matching;
  (void)ParseReply(in, 1, matching);
  Dump one;
  (void)ParseMessage(in, one);
  for (const Route& r : reply.Routes) {
    (void)r.Dst.String();
    (void)r.Gateway.String();
    for (const NextHop& h : r.MultiPath) (void)h.Gateway.String();
  }
  for (const Address& a : reply.Addresses) (void)a.Addr.String();
  return 0;
}
