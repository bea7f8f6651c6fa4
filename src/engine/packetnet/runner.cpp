/*
 * Works on network operations by their Kind text: one function turns a single operation into the
 * matching API call, one vets a whole list of reverts without running any, and one subtracts
 * separately tracked reverts from a list. They share no state, and validation does not happen
 * inside runWindowsOperation, so a caller with a list from a snapshot has to validate it first.
 */
#include "engine/packetnet/runner.h"

#include <map>

#include "base/format.h"

namespace velto::packetnet {

Status runWindowsOperation(const Context& ctx, windowsNetworkAPI& api, const windowsOperation& op) {
  if (Error e = ctx.Err()) return Fail(e);
  const std::string& k = op.Kind;
  if (k.empty()) return {};
  if (k == "set_dns" || k == "set_mtu" || k == "set_metric") {
    // These three kinds apply to one address family, so a family that does not parse ends the
    // operation before the API is called.
    Result<AddressFamily> f = windowsParseFamily(op.Family);
    if (!f) return Fail(f.error());
    if (k == "set_dns") return api.SetDNS(ctx, op.Interface, *f, op.DNS);
    if (k == "set_mtu") return api.SetInterfaceMTU(ctx, op.Interface, *f, op.MTU);
    return api.SetInterfaceMetric(ctx, op.Interface, *f, op.Metric);
  }
  if ((k == "add_address" || k == "delete_address")) {
    // No builder makes an address operation without a prefix; a hand-made one is refused
    // rather than guessed at.
    if (!op.Prefix.prefix) return Fail(Error::New("windows address operation requires prefix"));
    if (k == "add_address") return api.AddAddress(ctx, op.Interface, *op.Prefix.prefix);
    return api.DeleteAddress(ctx, op.Interface, *op.Prefix.prefix);
  }
  if (k == "replace_route") return api.ReplaceRoute(ctx, op.Route);
  if (k == "delete_route") return api.DeleteRoute(ctx, op.Route);
  return Fail(errors::Errorf("unsupported windows network operation %q", k));
}

Status validateWindowsSnapshotOperations(const std::vector<windowsOperation>& ops) {
  for (const windowsOperation& op : ops) {
    const std::string& k = op.Kind;
    // The check shared by the kinds that act on an interface and a family; extra is the kind's own
    // condition. A missing alias or a failed extra is reported before a bad family.
    auto interfaceOp = [&](const char* invalid, bool extra) -> Status {
      if (op.Interface.Alias.empty() || !extra) return Fail(Error::New(invalid));
      if (Result<AddressFamily> f = windowsParseFamily(op.Family); !f) return Fail(f.error());
      return {};
    };
    Status st;
    if (k == "set_mtu") {
      // An MTU of 0 is refused, whereas the metric check below lets a metric of 0 through.
      st = interfaceOp("invalid windows snapshot MTU operation", op.MTU != 0);
    } else if (k == "set_dns") {
      st = interfaceOp("invalid windows snapshot DNS operation", true);
    } else if (k == "set_metric") {
      st = interfaceOp("invalid windows snapshot metric operation", true);
    } else if (k == "delete_route") {
      if (!op.Route.Target.Valid())
        st = Fail(Error::New("invalid windows snapshot route operation"));
    } else if (k == "delete_address") {
      if (op.Interface.Alias.empty() || !op.Prefix.Valid()) {
        st = Fail(Error::New("invalid windows snapshot address operation"));
      }
    } else {
      // An empty kind ends here as an error, although runWindowsOperation accepts it as nothing to
      // do. The kinds that add or replace are refused here too.
      st = Fail(errors::Errorf("unsupported windows snapshot operation %q", k));
    }
    if (!st) return st;
  }
  return {};
}

std::vector<windowsOperation> filterWindowsTrackedReverts(
    const std::vector<windowsOperation>& reverts, const std::vector<windowsBypassRoute>& bypass,
    const std::vector<windowsOperation>& dnsReverts) {
  // Counts and not a set, because equal reverts may occur more than once: with two tracked copies
  // and three in the list, the last one stays.
  std::map<std::string, int> tracked;
  for (const windowsBypassRoute& b : bypass) {
    // Built as the same kind of operation a revert list holds, since the match is on the full JSON
    // text and a difference in one field would leave the revert in.
    ++tracked[windowsOperationJSON(bypassRouteOperation("delete_route", b))];
  }
  for (const windowsOperation& d : dnsReverts) ++tracked[windowsOperationJSON(d)];
  std::vector<windowsOperation> out;
  for (const windowsOperation& r : reverts) {
    auto it = tracked.find(windowsOperationJSON(r));
    // A used-up entry stays in the map with count 0, so finding it is not enough.
    if (it != tracked.end() && it->second > 0) {
      --it->second;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace velto::packetnet
