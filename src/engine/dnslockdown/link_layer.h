// Inside the backend (linux_backend.cpp): one layer of per-link DNS, and the rules every layer
// shares. Not part of the library's face.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/packetnet/network_api.h"
#include "netaddr/text.h"
#include "platform/process/process.h"

namespace velto::dnslockdown {

using AddressFamily = netmon::AddressFamily;

// The plan's servers parsed in order ("parse DNS server %q: %w" for the first that fails).
Result<std::vector<netaddr::IPText>> parseDNSLockdownPlanServers(
    const std::vector<std::string>& servers);
// The canonical text of an address.
std::string dnsServerText(const netaddr::IPText& ip);
// The plan's primary link test, for a link of `layer`.
bool dnsLockdownIsPrimary(const DNSLockdownPlan& plan, const std::string& name,
                          std::string_view layer);
// The families a link's DNS is set on: for the primary link from the plan's primary families
// and IPv6 mode, else those of the plan's servers ([4] when none).
std::vector<AddressFamily> dnsLockdownFamiliesForLink(const DNSLockdownPlan& plan, bool primary,
                                                      const std::vector<netaddr::IPText>& servers);
// The canonical texts of the servers of those families, family by family, in the plan's order.
std::vector<std::string> dnsLockdownExpectedServers(const std::vector<AddressFamily>& families,
                                                    const std::vector<netaddr::IPText>& servers);
// The observed servers equal the expected ones as multisets and, when the plan has search
// domains, the sorted search lists are equal.
bool dnsLockdownStateMatchesPlan(const DNSLockdownLinkState& link, const DNSLockdownPlan& plan,
                                 const std::vector<std::string>& expected);

// One mechanism of per-link DNS. Apply, snapshot and observe act on the plan's (named) tunnel
// link; restore and observeRecovery on a recorded link of this layer.
class dnsLinkLayer {
 public:
  virtual ~dnsLinkLayer() = default;
  virtual std::string_view word() const = 0;
  virtual Status apply(const Context& ctx, const DNSLockdownPlan& plan,
                       const std::vector<netaddr::IPText>& servers) = 0;
  // The link as found: owner "user", WasPrimary set, Automatic set.
  virtual Result<DNSLockdownLinkState> snapshot(const Context& ctx, const DNSLockdownPlan& plan,
                                                const std::vector<netaddr::IPText>& servers) = 0;
  // The link as it is now (owner "unknown"), and the servers that would match the plan.
  struct observed {
    DNSLockdownLinkState link;
    std::vector<std::string> expected;
  };
  virtual Result<observed> observe(const Context& ctx, const DNSLockdownPlan& plan,
                                   const std::vector<netaddr::IPText>& servers) = 0;
  virtual Status restore(const Context& ctx, const DNSLockdownLinkState& link) = 0;
  virtual Result<DNSLockdownLinkState> observeRecovery(const Context& ctx,
                                                       const DNSLockdownLinkState& recorded) = 0;
};

// The layers (linux_backend.cpp, resolv_conf_layer.cpp, resolved_layer.cpp).
std::unique_ptr<dnsLinkLayer> newWindowsClientLayer(
    std::shared_ptr<packetnet::windowsNetworkAPI> api);
std::unique_ptr<dnsLinkLayer> newResolvConfLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api,
                                                 std::filesystem::path path);
// resolvectl empty: every call fails (the program is not installed); run empty: RunTool.
std::unique_ptr<dnsLinkLayer> newResolvedLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api,
                                               std::string resolvectl, platform::ToolRunner run);

}  // namespace velto::dnslockdown
