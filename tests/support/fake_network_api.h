// The in-memory twin of the network API (header-only), the one fake every test of the network
// operations, the network handle and the DNS lock-down shares; and a fake host resolver.
//
//   FakeNetworkAPI api;
//   api.AddInterface("velto0", 7);                     // LUID 0 unless given
//   api.Script("GetDNS", platform::WinErr(87));         // every call of GetDNS fails
//   api.Script("AddAddress", platform::WinErr(2), 2);   // only the second call
//   ... run operations ...
//   api.Calls();            // "AddAddress velto0#7 10.99.0.2/24", in order
//   api.Routes();           // the table now
//
// It keeps what the machine would: per interface (by alias and index) the MTU and metric of each
// family, the addresses, the DNS of each family and the IPv6 DNS auto-configuration; the routes
// of both families, each identified as the kernel does (destination, interface, gateway), with
// the LUIDs a test sets on its interfaces. The semantics are the real backend's: an operation on
// an interface that is gone, or whose index now carries another alias, fails with 2; deletes of
// what is gone succeed; AddAddress of an address the interface has succeeds; ReplaceRoute updates
// a route with the same identity. A scripted error is returned before any state changes.
//
// HoldListRoutes makes ListRoutes wait until ReleaseListRoutes or until its context ends (then
// it returns the context's error); ListRoutesWaiting tells how many calls wait.
//
// Threads: every method may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/packetnet/network_api.h"
#include "platform/machine/winerror.h"

namespace velto::testing {

class FakeNetworkAPI : public packetnet::windowsNetworkAPI {
 public:
  using windowsDNSSettings = packetnet::windowsDNSSettings;
  using windowsInterfaceMetric = packetnet::windowsInterfaceMetric;
  using windowsInterfaceRef = packetnet::windowsInterfaceRef;
  using windowsIPv6DNSAutoConfig = packetnet::windowsIPv6DNSAutoConfig;
  using windowsRoute = packetnet::windowsRoute;
  using AddressFamily = packetnet::AddressFamily;

  struct Interface {
    windowsInterfaceRef Ref;
    std::map<AddressFamily, uint32_t> MTU{{4, 1500}, {6, 1500}};
    std::map<AddressFamily, windowsInterfaceMetric> Metric{{4, {25, true}}, {6, {25, true}}};
    std::vector<netaddr::Prefix> Addresses;
    std::map<AddressFamily, windowsDNSSettings> DNS;
    windowsIPv6DNSAutoConfig AutoConfig{true, true};
  };

  Interface& AddInterface(const std::string& alias, uint32_t index, uint64_t luid = 0) {
    std::lock_guard lk(mu_);
    Interface& i = ifaces_[alias];
    i.Ref = {.Alias = alias, .LUID = luid, .Index = index};
    return i;
  }
  void RemoveInterface(const std::string& alias) {
    std::lock_guard lk(mu_);
    ifaces_.erase(alias);
  }
  // The state of one interface (a copy); none when it is gone.
  std::optional<Interface> Get(const std::string& alias) {
    std::lock_guard lk(mu_);
    auto it = ifaces_.find(alias);
    if (it == ifaces_.end()) return std::nullopt;
    return it->second;
  }
  // Changes an interface's state in place (under the fake's lock).
  template <typename F>
  void Edit(const std::string& alias, F f) {
    std::lock_guard lk(mu_);
    f(ifaces_.at(alias));
  }
  void AddRoute(const windowsRoute& r) {
    std::lock_guard lk(mu_);
    routes_.push_back(r);
  }
  std::vector<windowsRoute> Routes() {
    std::lock_guard lk(mu_);
    return routes_;
  }

  // err for every call of the method (nth 0) or only for its nth call (1-based); an empty err
  // removes what was scripted for that slot.
  void Script(const std::string& method, Error err, int nth = 0) {
    std::lock_guard lk(mu_);
    scripted_[{method, nth}] = err;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls of the changing methods only (Set*, Add*, Delete*, ReplaceRoute).
  std::vector<std::string> Changes() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const std::string& c : calls_) {
      if (c.starts_with("Set") || c.starts_with("Add") || c.starts_with("Delete") ||
          c.starts_with("ReplaceRoute")) {
        out.push_back(c);
      }
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
    counts_.clear();
  }

  void HoldListRoutes() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void ReleaseListRoutes() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  int ListRoutesWaiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

  // ---- windowsNetworkAPI ----

  Status AddAddress(const Context& ctx, const windowsInterfaceRef& iface,
                    const netaddr::Prefix& prefix) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "AddAddress", name(iface) + " " + prefix.String())) return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    for (const netaddr::Prefix& p : i->Addresses)
      if (p == prefix) return {};
    i->Addresses.push_back(prefix);
    return {};
  }
  Status DeleteAddress(const Context& ctx, const windowsInterfaceRef& iface,
                       const netaddr::Prefix& prefix) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "DeleteAddress", name(iface) + " " + prefix.String())) return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    std::erase_if(i->Addresses, [&](const netaddr::Prefix& p) { return p == prefix; });
    return {};
  }
  Status DeleteRoute(const Context& ctx, const windowsRoute& route) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "DeleteRoute", routeText(route))) return Fail(e);
    std::erase_if(routes_, [&](const windowsRoute& r) { return sameRoute(r, route); });
    return {};
  }
  Result<windowsDNSSettings> GetDNS(const Context& ctx, const windowsInterfaceRef& iface,
                                    AddressFamily family) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "GetDNS", name(iface) + " " + packetnet::familyText(family)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    return i->DNS[family];
  }
  Result<windowsIPv6DNSAutoConfig> GetIPv6DNSAutoConfig(const Context& ctx,
                                                        const windowsInterfaceRef& iface) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "GetIPv6DNSAutoConfig", name(iface))) return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    return i->AutoConfig;
  }
  Result<uint32_t> GetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface,
                                   AddressFamily family) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "GetInterfaceMTU", name(iface) + " " + packetnet::familyText(family)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    return i->MTU[family];
  }
  Result<windowsInterfaceMetric> GetInterfaceMetric(const Context& ctx,
                                                    const windowsInterfaceRef& iface,
                                                    AddressFamily family) override {
    std::lock_guard lk(mu_);
    if (Error e =
            begin(ctx, "GetInterfaceMetric", name(iface) + " " + packetnet::familyText(family)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    return i->Metric[family];
  }
  Result<std::vector<windowsRoute>> ListRoutes(const Context& ctx, bool ipv6) override {
    // Registered before the lock is taken: a context that ends at once runs it right here.
    CancelRegistration reg = ctx.OnCancel([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    if (Error e = begin(ctx, "ListRoutes", ipv6 ? "ipv6" : "ipv4")) return Fail(e);
    if (hold_) {
      ++waiting_;
      cv_.wait(lk, [&] { return !hold_ || ctx.Done(); });
      --waiting_;
      if (Error e = ctx.Err()) return Fail(e);
    }
    std::vector<windowsRoute> out;
    for (const windowsRoute& r : routes_) {
      if (r.Target.prefix && r.Target.prefix->addr.v6 == ipv6) out.push_back(r);
    }
    return out;
  }
  Status ReplaceRoute(const Context& ctx, const windowsRoute& route) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "ReplaceRoute", routeText(route))) return Fail(e);
    for (windowsRoute& r : routes_) {
      if (sameRoute(r, route)) {
        r = route;
        return {};
      }
    }
    routes_.push_back(route);
    return {};
  }
  Result<windowsInterfaceRef> ResolveInterface(const Context& ctx,
                                               const std::string& alias) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "ResolveInterface", alias)) return Fail(e);
    auto it = ifaces_.find(alias);
    if (it == ifaces_.end()) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    return it->second.Ref;
  }
  Status SetDNS(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily family,
                const windowsDNSSettings& dns) override {
    std::lock_guard lk(mu_);
    std::string servers;
    for (const auto& s : dns.Servers) servers += (servers.empty() ? "" : ",") + s.String();
    std::string search;
    for (const auto& s : dns.SearchDomains) search += (search.empty() ? "" : ",") + s;
    if (Error e = begin(ctx, "SetDNS",
                        name(iface) + " " + packetnet::familyText(family) + " servers=" + servers +
                            " search=" + search))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    // The platform's rule: the servers are always written, the search list only when given.
    windowsDNSSettings& cur = i->DNS[family];
    cur.Servers = dns.Servers;
    if (!dns.SearchDomains.empty()) cur.SearchDomains = dns.SearchDomains;
    return {};
  }
  Status SetIPv6DNSAutoConfig(const Context& ctx, const windowsInterfaceRef& iface,
                              const windowsIPv6DNSAutoConfig& config) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "SetIPv6DNSAutoConfig",
                        name(iface) + Sprintf(" dhcp=%t ra=%t", config.DHCP, config.RABasedDNS)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    i->AutoConfig = config;
    return {};
  }
  Status SetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily family,
                         uint32_t mtu) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "SetInterfaceMTU",
                        name(iface) + " " + packetnet::familyText(family) + Sprintf(" %d", mtu)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    i->MTU[family] = mtu;
    return {};
  }
  Status SetInterfaceMetric(const Context& ctx, const windowsInterfaceRef& iface,
                            AddressFamily family, const windowsInterfaceMetric& metric) override {
    std::lock_guard lk(mu_);
    if (Error e = begin(ctx, "SetInterfaceMetric",
                        name(iface) + " " + packetnet::familyText(family) +
                            Sprintf(" %d auto=%t", metric.Metric, metric.Automatic)))
      return Fail(e);
    Interface* i = find(iface);
    if (!i) return Fail(platform::WinErr(platform::kErrorFileNotFound));
    i->Metric[family] = metric;
    return {};
  }

  // "0.0.0.0/1 index=7 gateway=10.0.0.1 metric=0" as the calls record a route.
  static std::string routeText(const windowsRoute& r) {
    uint32_t index = r.Interface.Index != 0 ? r.Interface.Index : r.InterfaceIndex;
    std::string s = r.Target.String() + Sprintf(" index=%d", index);
    if (r.Interface.LUID != 0) s += Sprintf(" luid=%d", r.Interface.LUID);
    if (!r.Gateway.IsZero()) s += " gateway=" + r.Gateway.String();
    if (r.Metric != 0) s += Sprintf(" metric=%d", r.Metric);
    return s;
  }

 private:
  static std::string name(const windowsInterfaceRef& r) {
    return r.Alias + Sprintf("#%d", r.Index);
  }
  // Records the call and returns the context's error or the scripted one.
  Error begin(const Context& ctx, const std::string& method, const std::string& args) {
    calls_.push_back(method + " " + args);
    int n = ++counts_[method];
    if (Error e = ctx.Err()) return e;
    if (auto it = scripted_.find({method, n}); it != scripted_.end() && it->second) {
      return it->second;
    }
    if (auto it = scripted_.find({method, 0}); it != scripted_.end() && it->second) {
      return it->second;
    }
    return {};
  }
  // The interface the reference names: its index must still carry its alias.
  Interface* find(const windowsInterfaceRef& r) {
    auto it = ifaces_.find(r.Alias);
    if (it == ifaces_.end() || (r.Index != 0 && it->second.Ref.Index != r.Index)) return nullptr;
    return &it->second;
  }
  static uint32_t routeIndex(const windowsRoute& r) {
    return r.Interface.Index != 0 ? r.Interface.Index : r.InterfaceIndex;
  }
  static bool sameRoute(const windowsRoute& a, const windowsRoute& b) {
    return a.Target == b.Target && routeIndex(a) == routeIndex(b) &&
           a.Interface.LUID == b.Interface.LUID && a.Gateway.String() == b.Gateway.String();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Interface> ifaces_;
  std::vector<windowsRoute> routes_;
  std::map<std::pair<std::string, int>, Error> scripted_;
  std::map<std::string, int> counts_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  int waiting_ = 0;
};

// Host names to addresses or an error; an unknown name fails with "no such host". Lookups are
// recorded.
class FakeHostResolver {
 public:
  void Set(const std::string& host, std::vector<std::string> addrs) {
    std::lock_guard lk(mu_);
    answers_[host] = std::move(addrs);
  }
  void SetError(const std::string& host, Error err) {
    std::lock_guard lk(mu_);
    errors_[host] = std::move(err);
  }
  std::vector<std::string> Lookups() {
    std::lock_guard lk(mu_);
    return lookups_;
  }
  Result<std::vector<netaddr::IPText>> Lookup(const std::string& host) {
    std::lock_guard lk(mu_);
    lookups_.push_back(host);
    if (auto it = errors_.find(host); it != errors_.end()) return Fail(it->second);
    auto it = answers_.find(host);
    if (it == answers_.end()) return Fail(Error::New("no such host"));
    std::vector<netaddr::IPText> out;
    for (const std::string& a : it->second) out.push_back(*netaddr::ParseIP(a, true));
    return out;
  }
  // The resolver as the builders take it.
  // (A plain lambda that calls a coroutine taking its parameters by value: the frame never
  // refers to the lambda.)
  auto Func() {
    return [this](Context, std::string host) { return lookup(this, std::move(host)); };
  }

 private:
  static boost::asio::awaitable<Result<std::vector<netaddr::IPText>>> lookup(FakeHostResolver* r,
                                                                             std::string host) {
    co_return r->Lookup(host);
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, Error> errors_;
  std::vector<std::string> lookups_;
};

}  // namespace velto::testing
