// The free functions of the control service's PAC host (pac_host.h): where the PAC service
// listens, which asset updates a mode uses, and the proxy and PAC access URLs that the daemon
// status lists.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pac/pac.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"

namespace velto::control {

// The host of the first "socks5" listener (scheme trimmed, any case) whose address splits with a
// host that is not blank; "127.0.0.1" when none does.
std::string pacListenAddressFromListeners(const std::vector<state::Listener>& listeners);

// Whether a finished download changes the PAC of the mode: only for the "proxy" transport, the
// GFW list when the effective proxy split profile uses it, a regional zone when one of its region
// lists holds the region.
bool modeUsesPACAsset(const pac::AssetUpdate& update, const state::ModeState& mode);
// Each entry trimmed and compared without case against the trimmed region.
bool splitRegionListContains(const std::vector<std::string>& regions, std::string_view region);

// The LAN addresses of the machine (global unicast addresses of the up, non-loopback interfaces,
// each once, in the system's order); empty when the interfaces cannot be listed.
std::vector<std::string> localProxyLANHosts();
// Lists the LAN addresses an unspecified listener host stands for; none: localProxyLANHosts.
// Called only when a listener has such a host.
using LANHostsFunc = std::function<std::vector<std::string>()>;

// The addresses of an interface (IPv4-mapped ones as IPv4); none when it cannot be found.
std::optional<std::vector<std::string>> interfaceIPAddrs(std::string_view name);
// The tunnel's own addresses: none unless the network configuration is active.
std::set<std::string> proxyAccessExcludedHosts(
    const std::optional<state::NetworkConfigStatus>& network);
// Host and port of a listener's address, both trimmed; none when it does not split or the port
// is blank.
std::optional<std::pair<std::string, std::string>> proxyAccessListenerHostPort(
    const state::Listener& listener);
// The hosts under which a listener host is reached from elsewhere: none for loopback, blank and
// "localhost"; the LAN hosts of its family for an unspecified address; else the host itself.
std::vector<std::string> proxyAccessHosts(std::string_view host,
                                          const std::set<std::string>& excluded,
                                          const LANHostsFunc& lan_hosts);
std::vector<std::string> filterProxyAccessHostsByFamily(const std::vector<std::string>& hosts,
                                                        bool ipv6,
                                                        const std::set<std::string>& excluded);
// The first socks5 listener alone decides.
std::vector<std::string> proxyAccessHostsForPAC(const std::vector<state::Listener>& listeners,
                                                const std::set<std::string>& excluded,
                                                const LANHostsFunc& lan_hosts);
// The URLs under which applications reach the proxy and the PAC file, for the status.
std::vector<state::ProxyAccessURL> proxyAccessURLs(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode,
    const LANHostsFunc& lan_hosts);
// The same on the machine's own LAN addresses, or a test's answer: the PAC host's option.
using ProxyAccessURLsFunc = std::function<std::vector<state::ProxyAccessURL>(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode)>;

}  // namespace velto::control
