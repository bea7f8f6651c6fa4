// The network handle's repairs: every change of the applied plan checked against the machine and
// written again where it no longer holds.
#include <strings.h>

#include "base/format.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/network_handle.h"
#include "engine/packetnet/runner.h"
#include "platform/machine/winerror.h"

namespace velto::packetnet {

namespace {

std::string joinServers(const std::vector<OptAddr>& servers) {
  std::string out;
  for (const OptAddr& s : servers) out += (out.empty() ? "" : ",") + s.String();
  return out.empty() ? "missing" : out;
}

std::string metricText(const windowsInterfaceMetric& m) {
  return m.Automatic ? "auto" : Sprintf("%d", m.Metric);
}

std::string orMissing(const std::string& s) { return s.empty() ? "missing" : s; }

}  // namespace

bool windowsDNSSettingsSatisfied(const std::vector<OptAddr>& presentServers,
                                 const std::vector<std::string>& presentDomains,
                                 const std::vector<OptAddr>& expectedServers,
                                 const std::vector<std::string>& expectedDomains) {
  if (presentServers.size() != expectedServers.size()) return false;
  for (size_t i = 0; i < presentServers.size(); ++i) {
    const OptAddr &a = presentServers[i], &b = expectedServers[i];
    if (a.IsZero() != b.IsZero()) return false;
    if (!a.IsZero() && !netaddr::EqualIP(*a.ip, *b.ip)) return false;
  }
  if (expectedDomains.empty()) return true;
  if (presentDomains.size() != expectedDomains.size()) return false;
  for (size_t i = 0; i < presentDomains.size(); ++i) {
    if (presentDomains[i].size() != expectedDomains[i].size() ||
        strncasecmp(presentDomains[i].data(), expectedDomains[i].data(),
                    presentDomains[i].size()) != 0) {
      return false;
    }
  }
  return true;
}

Result<bool> windowsNetworkHandle::repairOperationActiveLocked(const Context& ctx,
                                                               windowsRouteTableReader& reader,
                                                               const windowsOperation& op) {
  windowsNetworkAPI& api = *f_.api;
  if (op.Kind == "set_dns" || op.Kind == "set_mtu" || op.Kind == "set_metric") {
    Result<AddressFamily> family = windowsParseFamily(op.Family);
    if (!family) return Fail(family.error());
    if (op.Kind == "set_dns") {
      Result<windowsDNSSettings> got = api.GetDNS(ctx, op.Interface, *family);
      if (!got) {
        if (platform::IsWinErr(got.error(), platform::kErrorInvalidParameter)) return false;
        return Fail(errors::Errorf("query windows %s DNS: %w", op.Family, got.error()));
      }
      if (windowsDNSSettingsSatisfied(got->Servers, got->SearchDomains, op.DNS.Servers,
                                      op.DNS.SearchDomains)) {
        return true;
      }
      networkConfigInfof("windows VPN DNS repair start family=%s expected=%s actual=%s", op.Family,
                         joinServers(op.DNS.Servers), joinServers(got->Servers));
      return false;
    }
    if (op.Kind == "set_mtu") {
      Result<uint32_t> got = api.GetInterfaceMTU(ctx, op.Interface, *family);
      if (!got) return Fail(errors::Errorf("query windows %s MTU: %w", op.Family, got.error()));
      if (*got == op.MTU) return true;
      networkConfigInfof("windows VPN interface MTU repair start family=%s expected=%d actual=%d",
                         op.Family, op.MTU, *got);
      return false;
    }
    Result<windowsInterfaceMetric> got = api.GetInterfaceMetric(ctx, op.Interface, *family);
    if (!got) {
      return Fail(errors::Errorf("query windows %s interface metric: %w", op.Family, got.error()));
    }
    if (op.Metric.Automatic ? got->Automatic
                            : (!got->Automatic && got->Metric == op.Metric.Metric)) {
      return true;
    }
    networkConfigInfof("windows VPN interface metric repair start family=%s expected=%s actual=%s",
                       op.Family, metricText(op.Metric), metricText(*got));
    return false;
  }
  if (op.Kind == "replace_route") {
    Result<windowsRouteCheck> c =
        windowsInterfaceRouteOperationActive(ctx, reader, op.Route, f_.tunnel);
    if (!c) {
      return Fail(
          errors::Errorf("query windows VPN route %s: %w", op.Route.Target.String(), c.error()));
    }
    if (c->active) return true;
    networkConfigInfof("windows VPN route repair start route=%s expected=%s actual=%s",
                       op.Route.Target.String(), windowsRouteActual(op.Route),
                       orMissing(c->actual));
    return false;
  }
  // An address (adding one that exists succeeds) and anything else is simply written again.
  return false;
}

Status windowsNetworkHandle::repairCoreNetworkLocked(const Context& ctx,
                                                     windowsRouteTableReader& reader) {
  for (const windowsOperation& op : f_.repairOps) {
    Result<bool> active = repairOperationActiveLocked(ctx, reader, op);
    if (!active) return Fail(active.error());
    if (*active) continue;
    if (Status st = runWindowsOperation(ctx, *f_.api, op); !st) return st;
  }
  return {};
}

Status windowsNetworkHandle::repairBypassRoutesWithReaderLocked(const Context& ctx,
                                                                windowsRouteTableReader& reader) {
  for (const windowsBypassRoute& b : f_.bypassRoutes) {
    Result<windowsRouteCheck> c = windowsBypassRouteActive(ctx, reader, b);
    if (!c) {
      return Fail(
          errors::Errorf("query windows bypass route %s: %w", b.target.String(), c.error()));
    }
    if (c->active) continue;
    networkConfigInfof("windows bypass route repair start route=%s expected=%s actual=%s",
                       b.target.String(), windowsBypassRouteExpected(b), orMissing(c->actual));
    if (Status st = runWindowsOperation(ctx, *f_.api, bypassRouteOperation("replace_route", b));
        !st) {
      return st;
    }
  }
  return {};
}

Status windowsNetworkHandle::repairAppliedNetworkLocked(const Context& ctx) {
  windowsRouteTableReader reader(f_.api);
  if (Status st = repairCoreNetworkLocked(ctx, reader); !st) return st;
  return repairBypassRoutesWithReaderLocked(ctx, reader);
}

Status windowsNetworkHandle::repairInterfaceRoutesLocked(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    f_.routeObserveCache = {};
  }
  windowsRouteTableReader reader(f_.api);
  std::vector<netconfig::Route> routes;
  for (const netconfig::Route& r : f_.plan.Routes) {
    for (netconfig::Route& e : expandWindowsPlanRoutes(f_.plan.Interface.Addresses, r)) {
      routes.push_back(std::move(e));
    }
  }
  for (const netconfig::Route& r : routes) {
    if (r.Via.Interface.empty()) continue;
    Result<windowsRouteOperations> ops = buildWindowsInterfaceRouteOperations(r, f_.tunnel);
    if (!ops) return Fail(ops.error());
    Result<windowsRouteCheck> c =
        windowsInterfaceRouteOperationActive(ctx, reader, ops->replace.Route, f_.tunnel);
    if (!c) return Fail(c.error());
    if (c->active) continue;
    networkConfigInfof("windows VPN route repair start route=%s expected=%s actual=%s",
                       ops->replace.Route.Target.String(), windowsRouteActual(ops->replace.Route),
                       orMissing(c->actual));
    if (Status st = runWindowsOperation(ctx, *f_.api, ops->replace); !st) return st;
  }
  return {};
}

boost::asio::awaitable<Result<netconfig::ReconfigureResult>>
windowsNetworkHandle::RepairSamePrimary(Context ctx) {
  AsyncMutex::Guard op = co_await opMu_.Lock();
  setDialer(f_.controlPlaneBind);
  if (Status st = repairAppliedNetworkLocked(ctx); !st) co_return Fail(st.error());
  co_return currentResultLocked();
}

}  // namespace velto::packetnet
