// The primary route selection over replaceable lookups.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>

#include "base/format.h"
#include "base/sentinels.h"
#include "engine/netmon/netmon.h"

namespace velto::netmon {

// Every value other than 6 becomes AF_INET, including ones that familyLabel calls "unknown".
int netmonKernelFamily(AddressFamily f) { return f == 6 ? AF_INET6 : AF_INET; }

namespace {

// Looks at the error alone. defaultRoute also asks ctx.Err(), because a lookup can report a
// deadline while the caller's context is still live.
bool isContextError(const Error& e) {
  return errors::Is(e, ErrCanceled) || errors::Is(e, ErrDeadlineExceeded);
}

}  // namespace

std::string familyLabel(AddressFamily family) {
  return family == 4 ? "IPv4" : family == 6 ? "IPv6" : "unknown";
}

void stderrWarn(std::string_view message) {
  std::string line = "WARN netmon: " + std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Index and gateway are taken from the same hop, never mixed. A valid gateway on the row itself
// wins even if the row also lists several hops.
NextHop rowNextHop(const RouteRow& row) {
  // A multipath route counts by its first next hop.
  if (!row.Gateway.Valid() && !row.MultiPath.empty()) {
    return {row.MultiPath[0].Index, row.MultiPath[0].Gateway};
  }
  return {row.OifIndex, row.Gateway};
}

bool usablePrimaryAddress(const platform::netlink::Address& a, AddressFamily family) {
  // On an IPv4 point-to-point link the kernel reports the peer in Addr and the interface's own
  // address in Local, so Local is preferred when present.
  const platform::netlink::IP& ip = a.Family == AF_INET && a.Local.Valid() ? a.Local : a.Addr;
  if (!ip.Valid() || ip.Unspecified()) return false;
  if (family == 4 && ip.Family != AF_INET) return false;
  if (family == 6 && ip.Family != AF_INET6) return false;
  const auto& b = ip.Bytes;
  if (ip.Family == AF_INET) {
    // Drops loopback, multicast (first byte 224 to 239) and link-local addresses. A first byte of
    // 169 is refused only when the second is 254.
    if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239) || (b[0] == 169 && b[1] == 254)) return false;
    return true;  // no duplicate address detection in IPv4
  }
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[static_cast<size_t>(i)] == 0;
  // The mask keeps the top two bits of the second byte, which covers all of fe80::/10: 0xbf & 0xc0
  // is 0x80 and is refused, while 0xc0 & 0xc0 is 0xc0 and passes.
  if (loopback || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return false;
  // A v4-mapped address on an IPv6 interface is no IPv6 address of its own.
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[static_cast<size_t>(i)] == 0;
  if (mapped) return false;
  // One of these flags is enough to refuse the address: duplicate detection is unfinished or has
  // failed, or the preferred lifetime is over.
  const uint32_t notPreferred =
      IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_DEPRECATED;
  return (a.Flags & notPreferred) == 0;
}

Result<DefaultRoute> selectDefaultRoute(const Context& ctx, const std::vector<RouteRow>& rows,
                                        AddressFamily family, const Lookups& lk,
                                        const WarnFunc& warn) {
  const RouteRow* best = nullptr;
  Connectivity bestConn = Connectivity::Unknown;
  uint64_t bestMetric = 0;
  Error usableErr, metricErr;
  for (const RouteRow& row : rows) {
    if (Error e = ctx.Err()) return Fail(e);
    if (row.DstLen != 0 || row.Family != netmonKernelFamily(family)) continue;
    const NextHop hop = rowNextHop(row);
    if (!hop.Gateway.Valid() || hop.Gateway.Unspecified()) continue;  // on-link: not physical
    Result<bool> usable = lk.ifUsable(family, row);
    // A failed lookup costs only this row. The first error is kept and surfaces only if no other
    // row wins.
    if (!usable) {
      if (!usableErr) {
        usableErr = errors::Errorf("lookup windows usable address index %d: %w", hop.IfIndex,
                                   usable.error());
      }
      continue;
    }
    if (!*usable) continue;
    uint32_t ifMetric = 0;
    if (lk.ifMetric) {
      Result<uint32_t> m = lk.ifMetric(family, row);
      if (!m) {
        if (!metricErr) {
          metricErr = errors::Errorf("lookup windows interface metric index %d: %w", hop.IfIndex,
                                     m.error());
        }
        continue;
      }
      ifMetric = *m;
    }
    Connectivity conn = Connectivity::Unknown;
    // Connectivity only ranks routes, so a failed lookup warns and leaves the row in the running
    // as Unknown, unlike a failed metric lookup, which drops it.
    if (lk.ifConn) {
      auto [c, err] = lk.ifConn(ctx, family, row);
      if (err) {
        warn(Sprintf("windows interface connectivity lookup failed for index %d: %v", hop.IfIndex,
                     err));
        c = Connectivity::Unknown;
      }
      conn = c;
    }
    // Both are unsigned 32-bit: their sum never wraps in 64 bits.
    const uint64_t combined = static_cast<uint64_t>(row.Priority.value_or(0)) + ifMetric;
    // Connectivity rank decides first and the metric only breaks ties: 100 + 25 = 125 loses to 110
    // + 5 = 115 at equal connectivity, but beats it with a higher rank. The strict comparison
    // keeps the earlier row when the sums are equal.
    if (best == nullptr || rank(conn) > rank(bestConn) ||
        (conn == bestConn && combined < bestMetric)) {
      best = &row;
      bestConn = conn;
      bestMetric = combined;
    }
  }
  // "Unavailable" is returned only if no lookup failed, so a broken lookup is not mistaken for a
  // missing route. A metric error goes before a usable-address error.
  if (best == nullptr) {
    if (metricErr) return Fail(metricErr);
    if (usableErr) return Fail(usableErr);
    return Fail(ErrDefaultRouteUnavailable);
  }
  const NextHop hop = rowNextHop(*best);
  Result<std::string> name = lk.ifName(hop.IfIndex);
  if (!name) {
    return Fail(errors::Errorf("lookup windows interface index %d: %w", hop.IfIndex, name.error()));
  }
  if (name->empty()) {
    return Fail(
        errors::Errorf("lookup windows interface index %d returned empty name", hop.IfIndex));
  }
  return DefaultRoute{family, *name, hop.IfIndex, hop.Gateway.String()};
}

Result<DefaultRoute> defaultRoute(const Context& ctx, AddressFamily family, const Lookups& lk,
                                  const WarnFunc& warn) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::vector<RouteRow>> rows = lk.routes(ctx, family);
  if (!rows) {
    // Returned without the query wrapping: having no route is an ordinary answer, which
    // snapshotPrimary sorts out from real failures.
    if (errors::Is(rows.error(), ErrDefaultRouteUnavailable)) return Fail(rows.error());
    if (isContextError(rows.error()) && ctx.Err()) return Fail(ctx.Err());
    return Fail(
        errors::Errorf("query windows %s default route: %w", familyLabel(family), rows.error()));
  }
  return selectDefaultRoute(ctx, *rows, family, lk, warn);
}

Result<Primary> snapshotPrimary(const Context& ctx, const Lookups& lk, const WarnFunc& warn) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<DefaultRoute> v4 = defaultRoute(ctx, 4, lk, warn);
  Result<DefaultRoute> v6 = defaultRoute(ctx, 6, lk, warn);
  // A context that ended part-way makes any answer partial: "no IPv6 route" and "cancelled"
  // must not look alike to the caller.
  if (Error e = ctx.Err()) return Fail(e);
  // One family is enough for a result. The other one's failure is only warned about, and plain
  // absence is not even that.
  if (v4 || v6) {
    Primary p;
    if (v4) p.IPv4 = *v4;
    if (v6) p.IPv6 = *v6;
    if (!v4 && !errors::Is(v4.error(), ErrDefaultRouteUnavailable)) {
      warn(Sprintf("windows IPv4 default route snapshot failed; using partial primary: %v",
                   v4.error()));
    }
    if (!v6 && !errors::Is(v6.error(), ErrDefaultRouteUnavailable)) {
      warn(Sprintf("windows IPv6 default route snapshot failed; using partial primary: %v",
                   v6.error()));
    }
    return p;
  }
  // Neither family has a route. Absence is left out when the other family really failed, so the
  // caller sees the real cause.
  std::vector<Error> left;
  if (!errors::Is(v4.error(), ErrDefaultRouteUnavailable)) left.push_back(v4.error());
  if (!errors::Is(v6.error(), ErrDefaultRouteUnavailable)) left.push_back(v6.error());
  if (left.empty()) return Fail(ErrDefaultRouteUnavailable);
  return Fail(errors::Join(std::move(left)));
}

}  // namespace velto::netmon
