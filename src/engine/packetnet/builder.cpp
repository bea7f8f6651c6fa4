/*
 * Turns a network plan into paired lists of Windows operations and their reverts, without running
 * them. The tunnel interface is resolved first, and then each stage appends its pairs through one
 * lambda, which keeps the two lists aligned. Exceptions are expanded to prefixes, with host names
 * resolved on the way, and become routes on the primary interface plus the endpoints chosen for
 * named peers. Old values are read while the lists are built, so the reverts describe the machine
 * as it was at that moment.
 */
#include "engine/packetnet/builder.h"

#include <set>

#include "base/format.h"
#include "engine/packetnet/logging.h"
#include "platform/machine/winerror.h"
#include "sensitive/sensitive.h"

namespace velto::packetnet {

namespace {

// Families of the prefixes, each once in order of first appearance; IPv4 alone for none.
std::vector<AddressFamily> tunnelFamilies(const std::vector<netaddr::Prefix>& addresses) {
  std::vector<AddressFamily> out;
  for (const netaddr::Prefix& p : addresses) {
    AddressFamily f = prefixFamily(p);
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  // An interface without addresses still gets its metric, and its MTU if one is set, through this
  // single IPv4 entry.
  if (out.empty()) out.push_back(4);
  return out;
}

// Checks the length only, against the address's own family: 33 bits fail for IPv4 but pass for
// IPv6, and a negative length fails for both.
bool validPrefix(const netaddr::Prefix& p) {
  return p.bits >= 0 && p.bits <= (p.addr.v6 ? 128 : 32);
}

// Empty text and text that does not parse both give an unset address, so the caller has one case
// to test and a malformed gateway costs a route rather than the build.
OptAddr gatewayOf(const std::string& text) {
  if (text.empty()) return {};
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(text, true);
  if (!ip) return {};
  return *ip;
}

}  // namespace

// Fills only the kind and the route. The interface stays at its default, because the record
// carries the interface index itself.
windowsOperation bypassRouteOperation(std::string kind, const windowsBypassRoute& b) {
  windowsOperation op;
  op.Kind = std::move(kind);
  op.Route = bypassRouteRecord(b);
  return op;
}

// The interface is given by index here, while tunnel routes carry the resolved tunnel reference
// instead.
windowsRoute bypassRouteRecord(const windowsBypassRoute& b) {
  windowsRoute r;
  r.Target = b.target;
  r.InterfaceIndex = b.ifIndex;
  r.Gateway = b.gateway;
  return r;
}

// The plan and routes are taken by value so that they live in the coroutine frame across the wait
// for host names. An early return drops everything collected so far, which costs nothing because
// the API has only been read.
boost::asio::awaitable<Result<windowsBuiltOperations>> windowsOperationBuilder::buildOperations(
    Context ctx, std::optional<netmon::DefaultRoute> ipv4, std::optional<netmon::DefaultRoute> ipv6,
    netconfig::Plan plan) const {
  const std::string& name = plan.Interface.Name;
  if (name.empty()) co_return Fail(Error::New("windows network config requires interface name"));
  Result<windowsInterfaceRef> tunnel = api->ResolveInterface(ctx, name);
  if (!tunnel) {
    co_return Fail(errors::Errorf("resolve windows tunnel interface %q: %w", name, tunnel.error()));
  }
  windowsBuiltOperations out;
  out.tunnel = *tunnel;
  // The one place that appends to ops and reverts, so both keep the same length and order. The
  // copy into repairOps must come before op is moved away.
  auto add = [&](windowsOperation op, windowsOperation revert, bool repair) {
    if (repair) out.repairOps.push_back(op);
    out.ops.push_back(std::move(op));
    out.reverts.push_back(std::move(revert));
  };

  const std::vector<AddressFamily> families = tunnelFamilies(plan.Interface.Addresses);
  for (AddressFamily f : families) {
    Result<windowsInterfaceMetric> cur = api->GetInterfaceMetric(ctx, *tunnel, f);
    if (!cur) {
      co_return Fail(
          errors::Errorf("query windows %s interface metric: %w", familyText(f), cur.error()));
    }
    // The revert is copied before the metric is set, so both address the same interface and
    // family. If the current metric is 25 and automatic, op writes a fixed 1 and revert writes 25
    // and automatic again.
    windowsOperation op{.Kind = "set_metric", .Interface = *tunnel, .Family = familyText(f)};
    windowsOperation revert = op;
    op.Metric = {.Metric = 1, .Automatic = false};
    revert.Metric = *cur;
    add(std::move(op), std::move(revert), true);
  }
  // Zero or a negative MTU leaves the interface's own value alone: nothing is read and no
  // operation is added. The test also keeps the cast to unsigned below in range.
  if (plan.Interface.MTU > 0) {
    for (AddressFamily f : tunnelFamilies(plan.Interface.Addresses)) {
      Result<uint32_t> cur = api->GetInterfaceMTU(ctx, *tunnel, f);
      if (!cur)
        co_return Fail(errors::Errorf("query windows %s MTU: %w", familyText(f), cur.error()));
      windowsOperation op{.Kind = "set_mtu", .Interface = *tunnel, .Family = familyText(f)};
      windowsOperation revert = op;
      op.MTU = uint32_t(plan.Interface.MTU);
      revert.MTU = *cur;
      add(std::move(op), std::move(revert), true);
    }
  }
  // An address needs no earlier value: its revert deletes the same prefix from the same interface.
  for (const netaddr::Prefix& p : plan.Interface.Addresses) {
    windowsOperation op{.Kind = "add_address", .Interface = *tunnel, .Prefix = p};
    windowsOperation revert = op;
    revert.Kind = "delete_address";
    add(std::move(op), std::move(revert), true);
  }
  // One planned route can give no pair, one pair or two. An IPv4 default route on a tunnel with an
  // IPv4 address adds two operations and two reverts.
  for (const netconfig::Route& route : plan.Routes) {
    for (const netconfig::Route& r : expandWindowsPlanRoutes(plan.Interface.Addresses, route)) {
      Result<windowsRouteOperations> pair = buildWindowsInterfaceRouteOperations(r, *tunnel);
      if (!pair) co_return Fail(pair.error());
      add(std::move(pair->replace), std::move(pair->remove), true);
    }
  }
  // The only suspension point of the build. A host name that cannot be resolved fails the whole
  // plan here, before any operation has run.
  Result<windowsBypassState> bypass =
      co_await buildWindowsBypassState(ctx, plan.Exceptions, ipv4, ipv6, resolveHost);
  if (!bypass) co_return Fail(bypass.error());
  for (const windowsBypassRoute& b : bypass->routes) {
    windowsOperation op{.Kind = "replace_route", .Route = bypassRouteRecord(b)};
    windowsOperation revert = op;
    revert.Kind = "delete_route";
    add(std::move(op), std::move(revert), false);
  }
  Result<dnsOperations> dns = buildDNSOperations(ctx, *tunnel, plan.DNS);
  if (!dns) co_return Fail(dns.error());
  // buildDNSOperations appends to both of its lists in the same pass, so one index serves both.
  for (size_t i = 0; i < dns->ops.size(); ++i) add(dns->ops[i], dns->reverts[i], true);
  out.dnsReverts = dns->reverts;
  // Moved only now, because the loop above still reads these routes to make their operations.
  out.bypassRoutes = std::move(bypass->routes);
  out.resolvedEndpoints = std::move(bypass->endpoints);
  co_return out;
}

// Makes one pair per address family found among the servers, each revert holding that family's
// current settings. Two IPv4 servers and one IPv6 server give two pairs; a family without servers
// is neither queried nor changed.
Result<windowsOperationBuilder::dnsOperations> windowsOperationBuilder::buildDNSOperations(
    const Context& ctx, const windowsInterfaceRef& tunnel, const netconfig::DNSConfig& dns) const {
  dnsOperations out;
  if (dns.Servers.empty() && dns.SearchDomains.empty()) return out;
  std::vector<AddressFamily> families;
  for (const netaddr::IPText& s : dns.Servers) {
    AddressFamily f = addrFamily(s);
    if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
  }
  // Search domains without servers still need an operation to carry them, so they go out under
  // IPv4 with an empty server list.
  if (families.empty()) families.push_back(4);
  for (AddressFamily f : families) {
    windowsDNSSettings current;
    Result<windowsDNSSettings> got = api->GetDNS(ctx, tunnel, f);
    if (got) {
      current = std::move(*got);
    } else if (platform::IsWinErr(got.error(), platform::kErrorInvalidParameter)) {
      // Only the invalid parameter error is tolerated. current then keeps its default value, which
      // makes the revert clear the DNS settings instead of restoring them; other errors end the
      // build.
      networkConfigWarnf("windows %s DNS query failed; DNS rollback will clear tunnel DNS: %v",
                         familyText(f), got.error());
    } else {
      return Fail(errors::Errorf("query windows %s DNS: %w", familyText(f), got.error()));
    }
    windowsOperation op{.Kind = "set_dns", .Interface = tunnel, .Family = familyText(f)};
    windowsOperation revert = op;
    for (const netaddr::IPText& s : dns.Servers) {
      if (addrFamily(s) == f) op.DNS.Servers.push_back(s);
    }
    // The servers are split by family, but the full list of search domains goes into each family's
    // operation.
    op.DNS.SearchDomains = dns.SearchDomains;
    revert.DNS = std::move(current);
    out.ops.push_back(std::move(op));
    out.reverts.push_back(std::move(revert));
  }
  return out;
}

// Prepares one planned route for the tunnel. An empty result means the route was skipped, not that
// it failed, and the caller then adds nothing for it.
std::vector<netconfig::Route> expandWindowsPlanRoutes(const std::vector<netaddr::Prefix>& addresses,
                                                      const netconfig::Route& route) {
  const AddressFamily f = prefixFamily(route.Destination);
  bool match = false;
  for (const netaddr::Prefix& a : addresses) match = match || prefixFamily(a) == f;
  if (!match) {
    networkConfigWarnf("skip %s route %s: interface has no matching address", familyText(f),
                       route.Destination.String());
    return {};
  }
  // Two /1 routes cover the same addresses as a /0 but are more specific, so they win over an
  // existing default route without replacing it. A zero length with a nonzero address is not
  // split.
  if (route.Destination.bits == 0 && route.Destination.addr.Unspecified()) {
    const char* halves[2] = {"0.0.0.0/1", "128.0.0.0/1"};
    if (f == 6) halves[0] = "::/1", halves[1] = "8000::/1";
    std::vector<netconfig::Route> out;
    // Both halves keep the interface and gateway of the original route. The texts are constants,
    // so the parse result is used unchecked.
    for (const char* h : halves) out.push_back({*netaddr::ParsePrefix(h), route.Via});
    return out;
  }
  return {route};
}

// Checks the route before making the pair. A route that names only a gateway is still bound to the
// tunnel, because the record takes its interface from the resolved tunnel and not from the route.
Result<windowsRouteOperations> buildWindowsInterfaceRouteOperations(
    const netconfig::Route& route, const windowsInterfaceRef& tunnel) {
  if (!validPrefix(route.Destination)) return Fail(Error::New("route destination is required"));
  if (route.Via.Interface.empty() && !route.Via.Gateway) {
    return Fail(Error::New("windows route requires interface or gateway"));
  }
  // The name must equal the tunnel's alias exactly, letter case included; an empty name is
  // accepted as the tunnel.
  if (!route.Via.Interface.empty() && route.Via.Interface != tunnel.Alias) {
    return Fail(errors::Errorf("windows route interface %q does not match tunnel interface %q",
                               route.Via.Interface, tunnel.Alias));
  }
  windowsRoute r;
  r.Target = route.Destination;
  r.Interface = tunnel;
  if (route.Via.Gateway) r.Gateway = *route.Via.Gateway;
  windowsRouteOperations out;
  out.replace.Kind = "replace_route";
  // Copied here and moved into remove below, so both operations describe the identical route.
  out.replace.Route = r;
  out.remove.Kind = "delete_route";
  out.remove.Route = std::move(r);
  return out;
}

// Expands each exception and keeps the usable targets as routes in plan order. A missing default
// route or gateway drops targets with a warning, while a failed expansion or a malformed endpoint
// ends the whole build.
boost::asio::awaitable<Result<windowsBypassState>> buildWindowsBypassState(
    Context ctx, std::vector<netconfig::RouteException> exceptions,
    std::optional<netmon::DefaultRoute> ipv4, std::optional<netmon::DefaultRoute> ipv6,
    windowsHostResolver resolver) {
  windowsBypassState out;
  // skipped limits the missing-route warning to one per family: 300 IPv4 exceptions without an
  // IPv4 default route log it once.
  std::set<std::string> skipped, seen;
  for (const netconfig::RouteException& ex : exceptions) {
    Result<std::vector<netaddr::Prefix>> targets =
        co_await expandWindowsExceptionTargets(ctx, resolver, ex);
    if (!targets) co_return Fail(targets.error());
    for (const netaddr::Prefix& target : *targets) {
      const AddressFamily f = prefixFamily(target);
      const std::string ft = familyText(f);
      if (skipped.contains(ft)) continue;
      const std::optional<netmon::DefaultRoute>& primary = f == 4 ? ipv4 : ipv6;
      // An index below 1 counts as no route at all, which also keeps the cast to unsigned further
      // down in range.
      if (!primary || primary->IfIndex < 1) {
        networkConfigWarnf("skip %s exception routes: %v", ft, netmon::ErrDefaultRouteUnavailable);
        skipped.insert(ft);
        continue;
      }
      // The exception's own gateway wins; the primary route's gateway is only the fallback.
      OptAddr gateway = ex.Gateway ? OptAddr(*ex.Gateway) : gatewayOf(primary->Gateway);
      if (gateway.Unspecified()) {
        networkConfigWarnf("skip %s exception route %s: gateway is unavailable", ft,
                           target.String());
        // Only this target is dropped. The family stays open, since a later exception may bring
        // its own gateway.
        continue;
      }
      windowsBypassRoute b{target, gateway, uint32_t(primary->IfIndex)};
      // A set of the routes' texts rather than a search of the list: a plan may carry a
      // thousand exceptions.
      if (seen.insert(windowsBypassRouteStrings({b}).front()).second) {
        // Reached for the first of equal routes only. The key was made from a copy, so b is still
        // whole and can be moved.
        out.routes.push_back(std::move(b));
      }
    }
    Result<std::optional<netconfig::ResolvedEndpoint>> ep =
        windowsResolvedEndpoint(*targets, ipv4, ipv6, ex);
    if (!ep) co_return Fail(ep.error());
    // Several exceptions may lead to the same peer and address, which is reported once.
    if (*ep && std::find(out.endpoints.begin(), out.endpoints.end(), **ep) == out.endpoints.end()) {
      out.endpoints.push_back(**ep);
    }
  }
  co_return out;
}

// A host name takes precedence: when one is set, the destination is ignored. If the resolver
// succeeds with no addresses, the result is an empty list, and the exception then yields neither
// routes nor an endpoint.
boost::asio::awaitable<Result<std::vector<netaddr::Prefix>>> expandWindowsExceptionTargets(
    Context ctx, windowsHostResolver resolver, netconfig::RouteException exception) {
  if (exception.Hostname.empty()) {
    if (exception.Destination && validPrefix(*exception.Destination)) {
      co_return std::vector<netaddr::Prefix>{*exception.Destination};
    }
    co_return Fail(Error::New("wireguard exception requires destination or hostname"));
  }
  const std::string host = sensitive::RedactHost(exception.Hostname);
  if (!resolver) {
    co_return Fail(
        errors::Errorf("resolve wireguard exception host %q: resolver is not configured", host));
  }
  Result<std::vector<netaddr::IPText>> addrs = co_await resolver(ctx, exception.Hostname);
  if (!addrs) {
    co_return Fail(errors::Errorf("resolve wireguard exception host %q: %w", host, addrs.error()));
  }
  std::vector<netaddr::Prefix> out;
  for (const netaddr::IPText& a : *addrs) out.push_back(netaddr::HostPrefix(a));
  co_return out;
}

// Looks only at whether a default route is present, and puts IPv4 ahead of IPv6 when both are.
std::vector<AddressFamily> windowsEndpointFamilyPreference(
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6) {
  std::vector<AddressFamily> out;
  if (ipv4) out.push_back(4);
  if (ipv6) out.push_back(6);
  return out;
}

Result<std::optional<netconfig::ResolvedEndpoint>> windowsResolvedEndpoint(
    const std::vector<netaddr::Prefix>& targets, const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6, const netconfig::RouteException& exception) {
  using Found = std::optional<netconfig::ResolvedEndpoint>;
  if (exception.PublicKey.empty() || exception.Endpoint.empty() || exception.Hostname.empty() ||
      targets.empty()) {
    return Found();
  }
  // Only the port is taken from the configured endpoint; the host part gives way to a resolved
  // address.
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(exception.Endpoint);
  if (!hp) {
    return Fail(errors::Errorf("parse wireguard peer endpoint %q: %w",
                               sensitive::RedactHost(exception.Endpoint), hp.error()));
  }
  // Family is the outer loop, so with both default routes present an IPv4 target listed last still
  // beats an IPv6 target listed first.
  for (AddressFamily f : windowsEndpointFamilyPreference(ipv4, ipv6)) {
    for (const netaddr::Prefix& t : targets) {
      if (prefixFamily(t) != f) continue;
      std::string addr = netaddr::FormatIP(t.addr);
      std::string ep = addr.find(':') == std::string::npos ? addr + ":" + hp->second
                                                           : "[" + addr + "]:" + hp->second;
      return Found(netconfig::ResolvedEndpoint{exception.PublicKey, ep});
    }
  }
  return Found();
}

// buildWindowsBypassState uses this text as its duplicate key, so it must keep every field that
// tells two routes apart.
std::vector<std::string> windowsBypassRouteStrings(const std::vector<windowsBypassRoute>& routes) {
  std::vector<std::string> out;
  for (const windowsBypassRoute& b : routes) {
    std::string s = b.target.String() + Sprintf(" index=%d", b.ifIndex);
    if (!b.gateway.IsZero()) s += " gateway=" + b.gateway.String();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velto::packetnet
