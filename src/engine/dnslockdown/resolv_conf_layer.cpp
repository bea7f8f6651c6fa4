// The "linux_resolv_conf" layer: /etc/resolv.conf held by the tunnel link while the lock-down
// runs. The file outlives the TUN, so it is read whether or not the link still exists, and its
// exact state (kind, mode, target, bytes) goes into the link state's RawConfig.
#include "base/format.h"
#include "engine/dnslockdown/link_layer.h"
#include "engine/dnslockdown/linux_backend.h"
#include "engine/dnslockdown/resolv_conf_state.h"
#include "engine/packetnet/operations.h"

namespace velto::dnslockdown {

namespace {

constexpr mode_t kResolvConfMode = 0644;

class resolvConfLayer : public dnsLinkLayer {
 public:
  resolvConfLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api, std::filesystem::path path)
      : api_(std::move(api)), path_(std::move(path)) {}

  std::string_view word() const override { return kResolvConfLayer; }

  Status apply(const Context& ctx, const DNSLockdownPlan& plan,
               const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Status r = resolve(ctx, name); !r) return r;
    const std::vector<AddressFamily> families =
        dnsLockdownFamiliesForLink(plan, dnsLockdownIsPrimary(plan, name, word()), servers);
    std::vector<std::string> texts;
    for (const netaddr::IPText& s : servers) {
      if (std::find(families.begin(), families.end(), packetnet::addrFamily(s)) != families.end()) {
        texts.push_back(dnsServerText(s));
      }
    }
    // Written without a kept original: the lock-down's shared record is the one crash record.
    Status w = packetnet::writeResolvConfFile(
        path_, packetnet::resolvConfTextOf(texts, plan.SearchDomains), kResolvConfMode);
    if (!w) return Fail(errors::Errorf("set DNS lockdown DNS on %q: %w", name, w.error()));
    return {};
  }

  Result<DNSLockdownLinkState> snapshot(const Context& ctx, const DNSLockdownPlan& plan,
                                        const std::vector<netaddr::IPText>&) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Status r = resolve(ctx, name); !r) return Fail(r.error());
    Result<DNSLockdownLinkState> l = read(name, dnsLockdownIsPrimary(plan, name, word()));
    if (!l) return l;
    l->Owner = "user";
    return l;
  }

  Result<observed> observe(const Context& ctx, const DNSLockdownPlan& plan,
                           const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Status r = resolve(ctx, name); !r) return Fail(r.error());
    const bool primary = dnsLockdownIsPrimary(plan, name, word());
    Result<DNSLockdownLinkState> l = read(name, primary);
    if (!l) return Fail(l.error());
    return observed{.link = std::move(*l),
                    .expected = dnsLockdownExpectedServers(
                        dnsLockdownFamiliesForLink(plan, primary, servers), servers)};
  }

  Status restore(const Context&, const DNSLockdownLinkState& link) override {
    Status w;
    if (link.RawConfig.empty()) {
      // A record without the file's state: what it names is all there is to write.
      w = packetnet::writeResolvConfFile(
          path_, packetnet::resolvConfTextOf(link.Servers, link.SearchDomains), kResolvConfMode);
    } else {
      Result<packetnet::resolvConfFileState> state = decodeResolvConfRaw(link.RawConfig);
      if (!state) return Fail(state.error());
      w = packetnet::writeResolvConfState(path_, *state);
    }
    if (!w) return Fail(errors::Errorf("restore DNS lockdown DNS on %q: %w", link.Name, w.error()));
    return {};
  }

  Result<DNSLockdownLinkState> observeRecovery(const Context&,
                                               const DNSLockdownLinkState& recorded) override {
    return read(recorded.Name, recorded.WasPrimary);
  }

 private:
  Status resolve(const Context& ctx, const std::string& name) {
    Result<packetnet::windowsInterfaceRef> iface = api_->ResolveInterface(ctx, name);
    if (!iface) {
      return Fail(errors::Errorf("resolve DNS lockdown interface %q: %w", name, iface.error()));
    }
    return {};
  }

  // The file as the link state of `name` (owner "unknown").
  Result<DNSLockdownLinkState> read(const std::string& name, bool primary) {
    Result<packetnet::resolvConfFileState> state = packetnet::readResolvConfState(path_);
    if (!state) {
      return Fail(
          errors::Errorf("read DNS lockdown resolver file %q: %w", path_.native(), state.error()));
    }
    const resolvConfNames names = parseResolvConf(state->exists ? state->content : "");
    DNSLockdownLinkState l{.Name = name,
                           .Layer = std::string(word()),
                           .Owner = "unknown",
                           .WasPrimary = primary,
                           .Servers = names.servers,
                           .SearchDomains = names.search,
                           .RawConfig = encodeResolvConfRaw(*state)};
    l.Automatic = l.Servers.empty();
    return l;
  }

  std::shared_ptr<packetnet::windowsNetworkAPI> api_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<dnsLinkLayer> newResolvConfLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api,
                                                 std::filesystem::path path) {
  return std::make_unique<resolvConfLayer>(std::move(api), std::move(path));
}

}  // namespace velto::dnslockdown
