/*
 * Compares routes with rows of the system's routing table, which windowsRouteTableReader fetches
 * by family and keeps. The checks take the rows whose target equals the wanted prefix and then
 * compare interface and gateway: the tunnel check stops at the first such row, the bypass check
 * goes on until one fits. windowsMissingInterfaceRoutes builds its own reader, while
 * windowsBestRouteForAddr works on rows handed to it and matches by containment instead. Rows from
 * a reader are borrowed, so the reader must outlive their use.
 */
#include "engine/packetnet/route_checks.h"

#include "base/format.h"
#include "engine/packetnet/status.h"

namespace velto::packetnet {

namespace {

bool targetIs(const windowsRoute& row, const netaddr::Prefix& target) {
  return row.Target.prefix && *row.Target.prefix == target;
}

netaddr::IPText unspecifiedOf(bool v6) {
  netaddr::IPText a;
  a.v6 = v6;
  return a;
}

netaddr::IPText normalizedGateway(const windowsRoute& r) {
  if (r.Gateway.ip) return *r.Gateway.ip;
  return unspecifiedOf(r.Target.prefix && r.Target.prefix->addr.v6);
}

uint32_t rowIndex(const windowsRoute& r) {
  // Zero stands for an absent index in either field, so the result is 0 only when both lack one.
  return r.InterfaceIndex != 0 ? r.InterfaceIndex : r.Interface.Index;
}

}  // namespace

Result<const std::vector<windowsRoute>*> windowsRouteTableReader::entriesFor(const Context& ctx,
                                                                             bool ipv6) {
  const std::string key = ipv6 ? "inet6" : "inet";
  // Looked up before the rows, so a family whose read failed is not read again by this reader.
  if (auto it = errors_.find(key); it != errors_.end()) return Fail(it->second);
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  Result<std::vector<windowsRoute>> rows = api_->ListRoutes(ctx, ipv6);
  if (!rows) {
    errors_[key] = rows.error();
    return Fail(rows.error());
  }
  // The pointer stays good when the other family is read later, since inserting into a std::map
  // does not move its existing elements.
  return &(entries_[key] = std::move(*rows));
}

Result<std::string> windowsRouteTableReader::interfaceFor(const Context& ctx,
                                                          const netconfig::Route& route,
                                                          const windowsInterfaceRef& tunnel) {
  Result<const std::vector<windowsRoute>*> rows = entriesFor(ctx, route.Destination.addr.v6);
  if (!rows) return Fail(rows.error());
  return windowsRouteTableInterface(**rows, route.Destination, route.Via.Interface, tunnel);
}

std::string windowsRouteTableInterface(const std::vector<windowsRoute>& rows,
                                       const netaddr::Prefix& target, const std::string& name,
                                       const windowsInterfaceRef& tunnel) {
  for (const windowsRoute& row : rows) {
    // The first row for the target settles the answer: each path after this line returns.
    if (!targetIs(row, target)) continue;
    if (!row.Interface.Alias.empty()) return row.Interface.Alias;
    if (row.InterfaceIndex != 0) {
      // For a tunnel with index 7 and the name velto0, a row with index 7 gives "velto0" and one
      // with index 3 gives "#3". The LUID is not consulted once this index is present.
      return row.InterfaceIndex == tunnel.Index ? name : Sprintf("#%d", row.InterfaceIndex);
    }
    // The zero test keeps two absent LUIDs from counting as a match.
    if (row.Interface.LUID != 0 && row.Interface.LUID == tunnel.LUID) return name;
    if (row.Interface.Index == 0) return "";
    if (row.Interface.Index == tunnel.Index || name.empty()) return name;
    return Sprintf("#%d", row.Interface.Index);
  }
  return "";
}

bool windowsRouteMatchesInterface(const windowsRoute& row, const windowsInterfaceRef& tunnel) {
  const windowsInterfaceRef& r = row.Interface;
  // The first identifier that both sides have is final. With aliases "eth0" and "velto0" the
  // answer is false even if both indexes are 7; the index counts only when an alias is missing.
  if (!r.Alias.empty() && !tunnel.Alias.empty()) return r.Alias == tunnel.Alias;
  if (row.InterfaceIndex != 0 && tunnel.Index != 0) return row.InterfaceIndex == tunnel.Index;
  if (r.LUID != 0 && tunnel.LUID != 0) return r.LUID == tunnel.LUID;
  // When the two sides share no kind of identifier the row is taken as not on the tunnel.
  return r.Index != 0 && tunnel.Index != 0 && r.Index == tunnel.Index;
}

bool windowsRouteGatewaysEqual(const windowsRoute& a, const windowsRoute& b) {
  return netaddr::EqualIP(normalizedGateway(a), normalizedGateway(b));
}

std::string windowsRouteActual(const windowsRoute& route) {
  std::vector<std::string> parts;
  if (!route.Gateway.Unspecified()) parts.push_back("via " + route.Gateway.String());
  if (uint32_t index = rowIndex(route); index != 0) parts.push_back(Sprintf("index=%d", index));
  if (!route.Interface.Alias.empty()) parts.push_back("interface=" + route.Interface.Alias);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string windowsBypassRouteExpected(const windowsBypassRoute& route) {
  std::string out;
  if (!route.gateway.Unspecified()) out = "via " + route.gateway.String() + " ";
  return out + Sprintf("index=%d", route.ifIndex);
}

Result<windowsRouteCheck> windowsInterfaceRouteOperationActive(const Context& ctx,
                                                               windowsRouteTableReader& reader,
                                                               const windowsRoute& expected,
                                                               const windowsInterfaceRef& tunnel) {
  // An operation without a prefix is reported as inactive, not as an error, and the table is not
  // read.
  if (!expected.Target.prefix) return windowsRouteCheck{};
  Result<const std::vector<windowsRoute>*> rows =
      reader.entriesFor(ctx, expected.Target.prefix->addr.v6);
  if (!rows) return Fail(rows.error());
  for (const windowsRoute& row : **rows) {
    if (!targetIs(row, *expected.Target.prefix)) continue;
    // Returns whether or not the row fits. If another interface's row for the same target comes
    // first, the tunnel's row behind it does not count, and actual describes the row in front.
    return windowsRouteCheck{.active = windowsRouteMatchesInterface(row, tunnel) &&
                                       windowsRouteGatewaysEqual(row, expected),
                             .actual = windowsRouteActual(row)};
  }
  return windowsRouteCheck{};
}

Result<windowsRouteCheck> windowsBypassRouteActive(const Context& ctx,
                                                   windowsRouteTableReader& reader,
                                                   const windowsBypassRoute& route) {
  Result<const std::vector<windowsRoute>*> rows = reader.entriesFor(ctx, route.target.addr.v6);
  if (!rows) return Fail(rows.error());
  // Brought into the form of a table row so that its gateway goes through the same normalization
  // as the rows' gateways.
  const windowsRoute expected = bypassRouteRecord(route);
  windowsRouteCheck out;
  for (const windowsRoute& row : **rows) {
    if (!targetIs(row, route.target)) continue;
    std::string actual = windowsRouteActual(row);
    if (rowIndex(row) == route.ifIndex && windowsRouteGatewaysEqual(row, expected)) {
      return windowsRouteCheck{.active = true, .actual = std::move(actual)};
    }
    // Kept in case no row fits, so that the caller can say what stands in the route's place. The
    // search goes on because a later row for the same target may still have the right index and
    // gateway.
    if (out.actual.empty()) out.actual = std::move(actual);
  }
  return out;
}

std::vector<std::string> windowsMissingInterfaceRoutes(std::shared_ptr<windowsNetworkAPI> api,
                                                       const std::vector<netconfig::Route>& routes,
                                                       const windowsInterfaceRef& tunnel,
                                                       Clock& clock) {
  // A bound of its own: a status request that waits on a stuck table must still answer.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
  // One reader serves the whole loop, so the 2 s cover the reads of both families together,
  // however many routes there are.
  windowsRouteTableReader reader(std::move(api));
  std::vector<std::string> out;
  for (const netconfig::Route& route : routes) {
    // A route that names no interface has nothing to compare with the table.
    if (route.Via.Interface.empty()) continue;
    const std::string text = routeStrings({route}).front();
    Result<std::string> found = reader.interfaceFor(ctx, route, tunnel);
    if (!found) {
      // The reader keeps its error, so after a failed IPv6 read each IPv6 route here gets this
      // mark, while IPv4 routes are still checked against their own table.
      out.push_back(text + " probe_error");
    } else if (found->empty()) {
      out.push_back(text + " missing");
    } else if (*found != route.Via.Interface) {
      out.push_back(text + " actual=" + *found);
    }
  }
  cancel();
  return out;
}

std::optional<windowsRoute> windowsBestRouteForAddr(const std::vector<windowsRoute>& rows,
                                                    const netaddr::IPText& addr) {
  const windowsRoute* best = nullptr;
  for (const windowsRoute& row : rows) {
    if (!row.Target.prefix || !row.Target.prefix->Contains(addr)) continue;
    if (best == nullptr || row.Target.prefix->bits > best->Target.prefix->bits ||
        (row.Target.prefix->bits == best->Target.prefix->bits && row.Metric < best->Metric)) {
      best = &row;
    }
  }
  if (best == nullptr) return std::nullopt;
  // A copy, so the result stays usable after the rows are gone.
  return *best;
}

}  // namespace velto::packetnet
