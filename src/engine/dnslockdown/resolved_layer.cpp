// The "linux_resolved" layer: systemd-resolved's per-link settings, set and read with resolvectl
// and given back to resolved with "resolvectl revert". A link's settings go with the link, so a
// vanished tunnel adapter leaves nothing to restore.
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/unicode.h"
#include "engine/dnslockdown/link_layer.h"
#include "engine/dnslockdown/linux_backend.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/operations.h"
#include "platform/machine/winerror.h"

namespace velto::dnslockdown {

namespace {

class resolvedLayer : public dnsLinkLayer {
 public:
  resolvedLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api, std::string resolvectl,
                platform::ToolRunner run)
      : api_(std::move(api)), resolvectl_(std::move(resolvectl)), run_(std::move(run)) {}

  std::string_view word() const override { return kResolvedLayer; }

  Status apply(const Context& ctx, const DNSLockdownPlan& plan,
               const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Result<std::string> r = resolve(ctx, name); !r) return Fail(r.error());
    const std::vector<AddressFamily> families =
        dnsLockdownFamiliesForLink(plan, dnsLockdownIsPrimary(plan, name, word()), servers);
    std::vector<std::string> dns = {"dns", name}, domain = {"domain", name};
    for (const netaddr::IPText& s : servers) {
      if (std::find(families.begin(), families.end(), packetnet::addrFamily(s)) != families.end()) {
        dns.push_back(dnsServerText(s));
      }
    }
    for (const std::string& d : plan.SearchDomains) domain.push_back(d);
    // Every name goes to the tunnel's servers, and the link is resolved's default route.
    domain.push_back("~.");
    std::vector<std::string> route = {"default-route", name, "yes"};
    for (const std::vector<std::string>* args : {&dns, &domain, &route}) {
      if (Result<std::string> out = run(ctx, *args); !out) {
        return Fail(errors::Errorf("set DNS lockdown DNS on %q: %w", name, out.error()));
      }
    }
    return {};
  }

  Result<DNSLockdownLinkState> snapshot(const Context& ctx, const DNSLockdownPlan& plan,
                                        const std::vector<netaddr::IPText>&) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Result<std::string> r = resolve(ctx, name); !r) return Fail(r.error());
    Result<DNSLockdownLinkState> l = read(ctx, name, dnsLockdownIsPrimary(plan, name, word()));
    if (!l) return Fail(errors::Errorf("query DNS lockdown DNS on %q: %w", name, l.error()));
    l->Owner = "user";
    return l;
  }

  Result<observed> observe(const Context& ctx, const DNSLockdownPlan& plan,
                           const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    if (Result<std::string> r = resolve(ctx, name); !r) return Fail(r.error());
    const bool primary = dnsLockdownIsPrimary(plan, name, word());
    Result<DNSLockdownLinkState> l = read(ctx, name, primary);
    if (!l) return Fail(errors::Errorf("query DNS lockdown DNS on %q: %w", name, l.error()));
    return observed{.link = std::move(*l),
                    .expected = dnsLockdownExpectedServers(
                        dnsLockdownFamiliesForLink(plan, primary, servers), servers)};
  }

  Status restore(const Context& ctx, const DNSLockdownLinkState& link) override {
    Result<packetnet::windowsInterfaceRef> iface = api_->ResolveInterface(ctx, link.Name);
    if (!iface) {
      if (packetnet::isIgnorableWindowsRevertError(iface.error())) {
        packetnet::networkConfigWarnf("DNS lockdown restore skipped missing interface %q: %v",
                                      link.Name, iface.error());
        return {};
      }
      return Fail(errors::Errorf("resolve DNS lockdown restore interface %q: %w", link.Name,
                                 iface.error()));
    }
    std::vector<std::vector<std::string>> calls = {{"revert", link.Name}};
    if (!link.Servers.empty()) {
      calls.push_back({"dns", link.Name});
      for (const std::string& s : link.Servers) calls.back().push_back(s);
    }
    if (!link.SearchDomains.empty() || !link.RoutingDomains.empty()) {
      calls.push_back({"domain", link.Name});
      for (const std::string& d : link.SearchDomains) calls.back().push_back(d);
      for (const std::string& d : link.RoutingDomains) calls.back().push_back(d);
    }
    for (const std::vector<std::string>& args : calls) {
      if (Result<std::string> out = run(ctx, args); !out) {
        return Fail(errors::Errorf("restore DNS lockdown DNS on %q: %w", link.Name, out.error()));
      }
    }
    return {};
  }

  Result<DNSLockdownLinkState> observeRecovery(const Context& ctx,
                                               const DNSLockdownLinkState& recorded) override {
    Result<packetnet::windowsInterfaceRef> iface = api_->ResolveInterface(ctx, recorded.Name);
    if (!iface) {
      if (!recorded.WasPrimary && recorded.Name == kTunnelAdapterName &&
          packetnet::isIgnorableWindowsRevertError(iface.error())) {
        return Fail(ErrNoRemainingState);
      }
      return Fail(iface.error());
    }
    return read(ctx, recorded.Name, recorded.WasPrimary);
  }

 private:
  Result<std::string> resolve(const Context& ctx, const std::string& name) {
    Result<packetnet::windowsInterfaceRef> iface = api_->ResolveInterface(ctx, name);
    if (!iface) {
      return Fail(errors::Errorf("resolve DNS lockdown interface %q: %w", name, iface.error()));
    }
    return iface->Alias;
  }

  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) {
    if (resolvectl_.empty()) return Fail(Error::New("resolvectl is not installed"));
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), resolvectl_);
    platform::ToolOutput out = run_(ctx, argv);
    if (!out.err) return std::move(out.output);
    std::string text = unicode::TrimSpace(out.output);
    return Fail(errors::Errorf("resolvectl %s: %w%s", args.front(), out.err,
                               text.empty() ? "" : ": " + text));
  }

  // What resolvectl prints after "Link N (name):", split at blanks.
  static std::vector<std::string> words(const std::string& out) {
    std::string_view rest = out;
    if (size_t p = rest.find("):"); p != std::string_view::npos) rest = rest.substr(p + 2);
    std::vector<std::string> w;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      size_t j = i;
      while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
      if (j > i) w.emplace_back(rest.substr(i, j - i));
      i = j;
    }
    return w;
  }

  Result<DNSLockdownLinkState> read(const Context& ctx, const std::string& name, bool primary) {
    Result<std::string> dns = run(ctx, {"dns", name});
    if (!dns) return Fail(dns.error());
    Result<std::string> domain = run(ctx, {"domain", name});
    if (!domain) return Fail(domain.error());
    DNSLockdownLinkState l{
        .Name = name, .Layer = std::string(word()), .Owner = "unknown", .WasPrimary = primary};
    for (const std::string& w : words(*dns)) {
      // "10.0.0.1", or "10.0.0.1#dns.example" / "[fd00::1]:53" forms of newer versions.
      std::string addr = w.substr(0, w.find('#'));
      if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(addr, true)) {
        l.Servers.push_back(dnsServerText(*ip));
      }
    }
    for (const std::string& w : words(*domain)) {
      (w.starts_with("~") ? l.RoutingDomains : l.SearchDomains).push_back(w);
    }
    l.Automatic = l.Servers.empty();
    return l;
  }

  std::shared_ptr<packetnet::windowsNetworkAPI> api_;
  std::string resolvectl_;
  platform::ToolRunner run_;
};

}  // namespace

std::unique_ptr<dnsLinkLayer> newResolvedLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api,
                                               std::string resolvectl, platform::ToolRunner run) {
  if (!run) run = platform::SystemToolRunner("");
  return std::make_unique<resolvedLayer>(std::move(api), std::move(resolvectl), std::move(run));
}

}  // namespace velto::dnslockdown
