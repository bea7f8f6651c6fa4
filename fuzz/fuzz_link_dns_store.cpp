// Reads arbitrary bytes as the per-link DNS store's file: the reader returns the links or an
// error, and every family's texts split into addresses and domains without failing.
#include <cstdint>
#include <string_view>

#include "engine/packetnet/link_dns_store.h"

using namespace velto::packetnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velto::Result<linkDNSFile> f = parseLinkDNSFile(in);
  if (f) {
    for (const linkDNSEntry& e : f->Links) {
      for (const linkDNSFamily* fam : {&e.IPv4, &e.IPv6}) {
        (void)joinAddrStrings(parseWindowsDNSNameServers(fam->NameServer));
        (void)parseWindowsDNSSearchList(fam->SearchList);
      }
    }
  }
  (void)parseWindowsDNSNameServers(in);
  return 0;
}
