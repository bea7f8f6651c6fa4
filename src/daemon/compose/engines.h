// The engines of the daemon: the packet controller over the TUN adapter with the network apply and
// both tunnel processes, the fake-IP owner and the split rule compiler. The control service holds
// them only through src/engine/interfaces; the daemon's composition (compose.h) hands them in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/dnslockdown/applied_lockdown.h"
#include "engine/interfaces/dns_guard.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/split_rules.h"
#include "engine/netconfig/control_plane.h"
#include "engine/netconfig/metrics.h"
#include "engine/packetnet/link_dns_store.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::compose {

// What the daemon's composition hands the network configuration of its packet runtimes.
struct daemonNetworkOptions {
  // Where the network handle's work runs; none: the network is left alone (no handle, no error).
  IoPool* pool = nullptr;
  // The daemon's one control-plane dialer state, which an apply switches; may be absent.
  netconfig::ControlPlaneDialerState* controlPlaneDialer = nullptr;
  // The emulated interface metrics the monitors and the network API share; none: a fresh table.
  std::shared_ptr<netconfig::InterfaceMetrics> metrics;
  // The daemon's network monitor; none: the rtnetlink monitor on the pool.
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newNetworkMonitor;
  // Tells the control plane's host resolver that the network changed; none: nothing.
  std::function<void()> notifyHostResolverNetworkChange;
  // A runtime's per-link DNS goes to the machine's resolver (systemd-resolved when it answers the
  // applications, else /etc/resolv.conf kept and restored by the daemon). True keeps it in the
  // emulated store under the recovery root only: for a test that must leave the machine's
  // resolver alone.
  bool emulatedLinkDNS = false;
  // Where an earlier version kept the recovery files (config::LegacyPacketRecoveryRoot); none:
  // nothing moved. While the recovery root holds no per-link DNS files, the first use of the
  // per-link DNS repairs what that folder records and then removes it.
  std::string legacyRecoveryRoot;
  // The mark of the daemon's own sockets, which the kill switch lets through; the veltovpn
  // tunnel's sockets carry it too. None: unmarked.
  socketopt::SocketControlFunc socketMark;
  // The process's one DNS guard: with it a connect locks the machine's DNS down to the tunnel
  // (the originals kept in the shared recovery record first) and a disconnect, a repair or the
  // next start after a crash gives it back. None: no lock-down; the tunnel's DNS goes on its
  // link as before. Outlives the controller.
  dnsguard::Guard* dnsGuard = nullptr;
  // Where an applied lock-down registers for the control-plane resolver; none: nowhere.
  std::shared_ptr<dnslockdown::controlPlaneDNSRegistry> controlPlaneDNS;
};

// The daemon's packet controller over the TUN adapter "Velto". With a pool it applies the network
// of both transports through the machine's network API and repairs stale network snapshots; the
// veltovpn process runs on the pool as well. Both tunnel processes are bound.
std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root,
                                                        Clock& clock,
                                                        const daemonNetworkOptions& net);
// The per-link DNS backend the daemon's controller uses, over link_dns.json and (the machine's
// /etc/resolv.conf backend) resolv_conf_original.json under the recovery root, opened with its
// repair of what a daemon that died connected left, after the one-time repair of
// net.legacyRecoveryRoot. A failed repair is warned about, not returned.
Result<std::shared_ptr<packetnet::linkDNSBackend>> openDaemonLinkDNS(
    const std::string& recovery_root, Clock& clock, const daemonNetworkOptions& net);
// For backend "daemon" the daemon controller; any other word gives none.
Result<std::unique_ptr<packet::Controller>> NewControllerWithRecoveryRoot(
    const std::string& backend, const std::string& recovery_root, Clock& clock,
    const daemonNetworkOptions& net = {});

// The daemon's fake-IP owner over the pools, on the service's clock.
Result<std::unique_ptr<fakeip::Owner>> newFakeIPOwner(const fakeip::PoolOptions& opts,
                                                      Clock& clock);

// The rule engine's reader and check of the custom split rule files; one for the process.
const splitrules::Compiler& splitRuleCompiler();

}  // namespace velto::compose
