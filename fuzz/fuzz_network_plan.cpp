// Reads arbitrary bytes as the JSON of a WireGuard or veltovpn runtime setting and builds its
// network plan and the status of that plan: an error or a plan, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/packetnet/packetnet.h"

using namespace velto;

namespace {

// The network part of a veltovpn setting, under the keys its runtime file gives it.
struct netconfigJSON {
  int MTU = 0;
  std::vector<std::string> InterfaceAddresses, DNS, DNSSearchDomains;
  static constexpr auto kFields = std::tuple{
      json::Field{"mtu", &netconfigJSON::MTU, json::OmitEmpty},
      json::Field{"interface_addresses", &netconfigJSON::InterfaceAddresses, json::OmitEmpty},
      json::Field{"dns", &netconfigJSON::DNS, json::OmitEmpty},
      json::Field{"dns_search_domains", &netconfigJSON::DNSSearchDomains, json::OmitEmpty}};
};

void status(const Result<netconfig::Plan>& plan) {
  if (!plan) return;
  netmon::DefaultRoute v4{4, "eth0", 2, "192.0.2.1"};
  (void)packetnet::networkStatusFromPlan(v4, std::nullopt, "eth0", *plan);
  (void)packetnet::cloneNetconfigPlan(*plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Warnings go nowhere: the channel's default would fill the fuzzer's output.
  static auto quiet = packetnet::SetNetworkConfigLogger([](std::string_view, std::string_view) {});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  packet::WireGuardSpec wg;
  if (json::Unmarshal(text, wg)) {
    status(packetnet::buildWireGuardNetworkPlan("wg0", wg));
    (void)packetnet::wireGuardEndpointExceptions(wg);
  }
  netconfigJSON nc;
  if (json::Unmarshal(text, nc)) {
    packet::VeltoVPNSpec spec;
    spec.Netconfig = packet::VeltoVPNNetconfigSpec{.MTU = nc.MTU,
                                                   .InterfaceAddresses = nc.InterfaceAddresses,
                                                   .DNS = nc.DNS,
                                                   .DNSSearchDomains = nc.DNSSearchDomains};
    status(packetnet::buildVeltoVPNNetworkPlan("velto0", spec));
  }
  return 0;
}
