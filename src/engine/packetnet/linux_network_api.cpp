/*
 * Carries out the network API's calls on Linux. Addresses, routes and the MTU go to the kernel as
 * rtnetlink requests over one socket, while interface metrics and DNS settings are kept by the two
 * objects given in the options. Calls that name an interface first look it up in a fresh link
 * dump, by index and name together. Change requests pass through exchange, which turns netlink
 * errors into the Windows codes that the callers compare against. Each operation holds mu_ from
 * its first request to its last, so the steps of one call do not mix with those of another.
 */
#include "engine/packetnet/linux_network_api.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "platform/machine/winerror.h"

namespace velto::packetnet {

namespace nl = platform::netlink;

namespace {

nl::IP toIP(const netaddr::IPText& a) {
  nl::IP ip;
  ip.Family = a.v6 ? AF_INET6 : AF_INET;
  std::memcpy(ip.Bytes.data(), a.bytes.data(), a.v6 ? 16 : 4);
  return ip;
}

netaddr::IPText fromIP(const nl::IP& ip, int family) {
  netaddr::IPText a;
  a.v6 = (ip.Valid() ? ip.Family : family) == AF_INET6;
  if (ip.Valid()) std::memcpy(a.bytes.data(), ip.Bytes.data(), a.v6 ? 16 : 4);
  return a;
}

uint32_t routeIndex(const windowsRoute& r) {
  return r.Interface.Index != 0 ? r.Interface.Index : r.InterfaceIndex;
}

nl::RouteChange routeChange(const windowsRoute& r) {
  const netaddr::Prefix& t = *r.Target.prefix;
  nl::RouteChange c;
  c.Family = t.addr.v6 ? AF_INET6 : AF_INET;
  c.DstLen = t.bits;
  c.Dst = toIP(t.Masked().addr);
  if (!r.Gateway.Unspecified()) c.Gateway = toIP(*r.Gateway.ip);
  c.OifIndex = int(routeIndex(r));
  if (r.Metric != 0) c.Priority = r.Metric;
  return c;
}

// Compares only table, type and destination; priority, device and gateway are left to the caller.
// With a prefix length of 0 the destination is not compared, because a dump carries none for a
// default route.
bool sameKey(const nl::Route& k, const nl::RouteChange& c) {
  return k.Table == RT_TABLE_MAIN && k.Type == RTN_UNICAST && k.DstLen == c.DstLen &&
         (c.DstLen == 0 || k.Dst == c.Dst);
}

// The kernel's priority of a route we write: IPv6 takes 1024 for none.
uint32_t effectivePriority(const nl::RouteChange& c) {
  return c.Priority.value_or(c.Family == AF_INET6 ? 1024 : 0);
}

}  // namespace

Result<std::shared_ptr<linuxNetworkAPI>> linuxNetworkAPI::Create(Options opts) {
  if (!opts.metrics || !opts.dns)
    return Fail(Error::New("network API requires metrics and DNS store"));
  Result<std::unique_ptr<nl::Socket>> sock = nl::Socket::Open();
  if (!sock) return Fail(sock.error());
  return std::shared_ptr<linuxNetworkAPI>(new linuxNetworkAPI(std::move(opts), std::move(*sock)));
}

// Called with mu_ held. The deleting flag goes to the error translation, so that a failed delete
// can be told from a failed create or change.
Status linuxNetworkAPI::exchange(const Context& ctx, nl::Request req, bool deleting) {
  Status st = sock_->Exchange(ctx, req);
  if (st) return {};
  return Fail(windowsErrorFromNetlink(st.error(), deleting));
}

// Finds the link by index and then insists on the name. If velto0 had index 7 and that index now
// belongs to eth1, the result is "not found" rather than a change to eth1. Called with mu_ held.
Result<nl::Link> linuxNetworkAPI::link(const Context& ctx, const windowsInterfaceRef& iface) {
  Result<nl::Dump> d = sock_->DumpLinks(ctx);
  if (!d) return Fail(d.error());
  for (const nl::Link& l : d->Links) {
    if (int(iface.Index) == l.Index) {
      if (l.Name != iface.Alias) break;  // the index now belongs to another interface
      return l;
    }
  }
  return Fail(platform::WinErr(platform::kErrorFileNotFound));
}

Result<nl::Link> linuxNetworkAPI::checkedLink(const Context& ctx,
                                              const windowsInterfaceRef& iface) {
  if (Error e = ctx.Err()) return Fail(e);
  return link(ctx, iface);
}

// Matches by name alone, since this is where a caller learns the index that later calls check
// along with the name.
Result<windowsInterfaceRef> linuxNetworkAPI::ResolveInterface(const Context& ctx,
                                                              const std::string& alias) {
  if (Error e = ctx.Err()) return Fail(e);
  std::lock_guard lk(mu_);
  Result<nl::Dump> d = sock_->DumpLinks(ctx);
  if (!d) return Fail(d.error());
  for (const nl::Link& l : d->Links) {
    if (l.Name == alias) return windowsInterfaceRef{.Alias = alias, .Index = uint32_t(l.Index)};
  }
  return Fail(platform::WinErr(platform::kErrorFileNotFound));
}

Status linuxNetworkAPI::AddAddress(const Context& ctx, const windowsInterfaceRef& iface,
                                   const netaddr::Prefix& prefix) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  nl::AddressChange a{.Index = l->Index, .PrefixLen = prefix.bits, .Addr = toIP(prefix.addr)};
  if (prefix.addr.v6) a.Flags = IFA_F_NODAD;  // usable at once, as a manual address is
  Status st = exchange(ctx, nl::NewAddressRequest(a, NLM_F_CREATE | NLM_F_EXCL), false);
  if (!st && platform::IsWinErr(st.error(), platform::kErrorObjectAlreadyExists)) return {};
  return st;
}

Status linuxNetworkAPI::DeleteAddress(const Context& ctx, const windowsInterfaceRef& iface,
                                      const netaddr::Prefix& prefix) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  nl::AddressChange a{.Index = l->Index, .PrefixLen = prefix.bits, .Addr = toIP(prefix.addr)};
  Status st = exchange(ctx, nl::DelAddressRequest(a), true);
  // Only the delete's own error is forgiven. An interface that is gone has already been returned
  // above as "not found".
  if (!st && isIgnorableWindowsRevertError(st.error())) return {};
  return st;
}

// Makes sure the route stands at the wanted metric through the wanted device and gateway. It looks
// for our route, creates it if needed, resolves a clash over the key, and last removes our copy at
// another metric. With ours at 50 and 5 wanted, the route at 5 is added and then the one at 50
// deleted, so traffic has a route throughout.
Status linuxNetworkAPI::ReplaceRoute(const Context& ctx, const windowsRoute& route) {
  if (Error e = ctx.Err()) return Fail(e);
  if (!route.Target.Valid()) return Fail(platform::WinErr(platform::kErrorInvalidParameter));
  std::lock_guard lk(mu_);
  // A route that carries only an index has no name to check against, so the lookup is skipped.
  if (!route.Interface.Alias.empty()) {
    if (Result<nl::Link> l = link(ctx, route.Interface); !l) return Fail(l.error());
  }
  const nl::RouteChange want = routeChange(route);
  const uint32_t prio = effectivePriority(want);
  // A route is ours when destination, device and gateway agree. Multipath routes never count,
  // since their next hops may belong to others. Priority is left out on purpose, so that our route
  // is recognised at an old metric too.
  auto mine = [&](const nl::Route& r) {
    return sameKey(r, want) && r.OifIndex == want.OifIndex && r.Gateway == want.Gateway &&
           r.MultiPath.empty();
  };
  // The kernel's own pick for the destination out of our device finds our route cheaply when
  // it is there (at this or another priority), without reading the whole table.
  std::optional<uint32_t> oursAt;
  {
    nl::Request q = nl::FIBMatchRequest(want);
    // A failed query is no error: oursAt stays empty and the exclusive create below finds out
    // whether the key is taken.
    Result<nl::Dump> found = sock_->Query(ctx, q);
    if (found) {
      for (const nl::Route& r : found->Routes) {
        if (mine(r)) oursAt = r.Priority.value_or(0);
      }
    }
  }
  // Already in place at the right metric, so nothing is written.
  if (oursAt == prio) return {};
  Status created = exchange(ctx, nl::NewRouteRequest(want, NLM_F_CREATE | NLM_F_EXCL), false);
  if (!created && !platform::IsWinErr(created.error(), platform::kErrorObjectAlreadyExists)) {
    return created;
  }
  if (!created) {
    // Something holds the key (table, destination, priority): ours, or a foreign route that is
    // never overwritten.
    Result<nl::Dump> d = sock_->DumpRoutes(ctx, want.Family);
    if (!d) return Fail(windowsErrorFromNetlink(d.error(), false));
    bool ours = false;
    for (const nl::Route& r : d->Routes) {
      if (mine(r) && r.Priority.value_or(0) == prio) ours = true;
    }
    if (!ours) {
      // For IPv6 the kernel would join an appended gateway route of equal destination and metric
      // to the existing one as a further next hop, so the call fails instead.
      if (want.Family == AF_INET6) {
        return Fail(errors::Errorf(
            "route %s metric %d is held by another interface or gateway; not merging into it",
            route.Target.String(), prio));
      }
      // IPv4 allows several routes with the same destination and metric. Appending puts ours
      // behind the foreign one, which stays as it was and is still preferred.
      if (Status st = exchange(ctx, nl::NewRouteRequest(want, NLM_F_CREATE | NLM_F_APPEND), false);
          !st) {
        return st;
      }
    }
  }
  // Ours stood at another priority: the new one is in place, the old one goes.
  if (oursAt && *oursAt != prio) {
    // Same route with only the priority changed, so the delete names the old copy and not the one
    // just created.
    nl::RouteChange del = want;
    del.Priority = *oursAt;
    if (Status st = exchange(ctx, nl::DelRouteRequest(del), true);
        !st && !isIgnorableWindowsRevertError(st.error())) {
      return st;
    }
  }
  return {};
}

// Does no link lookup, as the interface may have vanished and taken its routes along; the delete
// then finds nothing, and an ignorable error counts as done.
Status linuxNetworkAPI::DeleteRoute(const Context& ctx, const windowsRoute& route) {
  if (Error e = ctx.Err()) return Fail(e);
  if (!route.Target.Valid()) return Fail(platform::WinErr(platform::kErrorInvalidParameter));
  std::lock_guard lk(mu_);
  Status st = exchange(ctx, nl::DelRouteRequest(routeChange(route)), true);
  if (!st && isIgnorableWindowsRevertError(st.error())) return {};
  return st;
}

Result<std::vector<windowsRoute>> linuxNetworkAPI::ListRoutes(const Context& ctx, bool ipv6) {
  if (Error e = ctx.Err()) return Fail(e);
  std::lock_guard lk(mu_);
  const int family = ipv6 ? AF_INET6 : AF_INET;
  Result<nl::Dump> d = sock_->DumpRoutes(ctx, family);
  if (!d) {
    if (errors::CodeOf(d.error()) == std::errc::address_family_not_supported) {
      return std::vector<windowsRoute>{};  // the kernel has no such family: an empty table
    }
    return Fail(d.error());
  }
  std::vector<windowsRoute> out;
  for (const nl::Route& r : d->Routes) {
    // Keeps ordinary routes of the main table, the same ones sameKey can match; local, broadcast
    // and blackhole routes and other tables are left out.
    if (r.Table != RT_TABLE_MAIN || r.Type != RTN_UNICAST || r.Family != family) continue;
    netaddr::Prefix target{fromIP(r.Dst, family), r.DstLen};
    // Rows carry the interface index but no alias, so readers must match them by index.
    auto row = [&](int oif, const nl::IP& gw) {
      windowsRoute w;
      w.Target = target;
      w.Interface.Index = uint32_t(oif);
      w.Gateway = fromIP(gw, family);
      w.Metric = r.Priority.value_or(0);
      out.push_back(std::move(w));
    };
    if (r.MultiPath.empty()) {
      row(r.OifIndex, r.Gateway);
    } else {
      // A multipath route becomes one row per next hop, with equal target and metric: a default
      // route at metric 100 over two gateways gives two rows at 100.
      for (const nl::NextHop& h : r.MultiPath) row(h.Index, h.Gateway);
    }
  }
  return out;
}

// The family is ignored because the link has a single MTU here. Setting it for IPv4 therefore
// changes what is read for IPv6 as well.
Result<uint32_t> linuxNetworkAPI::GetInterfaceMTU(const Context& ctx,
                                                  const windowsInterfaceRef& iface, AddressFamily) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  return l->MTU;
}

Status linuxNetworkAPI::SetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface,
                                        AddressFamily, uint32_t mtu) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  return exchange(ctx, nl::SetLinkMTURequest(l->Index, mtu), false);
}

Result<windowsInterfaceMetric> linuxNetworkAPI::GetInterfaceMetric(const Context& ctx,
                                                                   const windowsInterfaceRef& iface,
                                                                   AddressFamily family) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  // The value comes from the metrics object, not from the kernel. The link is looked up first, so
  // an interface that is gone gives an error and not a remembered metric.
  netconfig::InterfaceMetric m = opts_.metrics->Get(l->Index, l->Name, family);
  return windowsInterfaceMetric{m.Metric, m.Automatic};
}

// Sends nothing to the kernel: the metric is recorded under the link's index, name and family,
// where GetInterfaceMetric finds it. Once the link is found the call succeeds.
Status linuxNetworkAPI::SetInterfaceMetric(const Context& ctx, const windowsInterfaceRef& iface,
                                           AddressFamily family,
                                           const windowsInterfaceMetric& metric) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  opts_.metrics->SetInterfaceMetric(l->Index, l->Name, family, {metric.Metric, metric.Automatic});
  return {};
}

Result<windowsDNSSettings> linuxNetworkAPI::GetDNS(const Context& ctx,
                                                   const windowsInterfaceRef& iface,
                                                   AddressFamily family) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  return opts_.dns->Get(l->Name, l->Index, family);
}

Status linuxNetworkAPI::SetDNS(const Context& ctx, const windowsInterfaceRef& iface,
                               AddressFamily family, const windowsDNSSettings& dns) {
  std::lock_guard lk(mu_);
  // A clear needs no link: the store keys what we set by the link's name and index, and a
  // veltovpn process closes its TUN before the network is reverted, so the link is gone or going
  // (a dump then may not list it, or be interrupted). A resolver service forgets a vanished
  // link's DNS by itself; the store must be told the same, or it (and /etc/resolv.conf with it)
  // keeps the tunnel's servers after the disconnect.
  if (dns.IsZero() && !iface.Alias.empty() && iface.Index != 0) {
    // This path skips checkedLink, which otherwise tests for cancellation, so the test is made
    // here.
    if (Error e = ctx.Err()) return Fail(e);
    return opts_.dns->Set(iface.Alias, int(iface.Index), family, dns);
  }
  // Settings with content need a live link, so that none are recorded for an interface that does
  // not exist.
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  // Nothing caches answers of the store: the cache flush has nothing to do.
  return opts_.dns->Set(l->Name, l->Index, family, dns);
}

Result<windowsIPv6DNSAutoConfig> linuxNetworkAPI::GetIPv6DNSAutoConfig(
    const Context& ctx, const windowsInterfaceRef& iface) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  return opts_.dns->GetAutoConfig(l->Name, l->Index);
}

// Recorded in the DNS backend without a netlink request. Unlike a DNS clear, this needs the link
// to be present even when it puts back the defaults.
Status linuxNetworkAPI::SetIPv6DNSAutoConfig(const Context& ctx, const windowsInterfaceRef& iface,
                                             const windowsIPv6DNSAutoConfig& config) {
  std::lock_guard lk(mu_);
  Result<nl::Link> l = checkedLink(ctx, iface);
  if (!l) return Fail(l.error());
  return opts_.dns->SetAutoConfig(l->Name, l->Index, config);
}

}  // namespace velto::packetnet
