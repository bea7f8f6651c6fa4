/*
 * Applies, records, observes and restores per-link DNS, keeping the egress guard in step with it.
 * The backend hands apply, observe and snapshot to the one layer in force, while restore and
 * recovery pick the layer by the word stored in each link. windowsClientLayer works through the
 * network API, one address family at a time. The rules on families and expected servers are free
 * functions, so that what is set and what is later compared come from the same choice. Apply
 * raises the guard before it changes servers, and Restore clears it after the links are back.
 */
#include "engine/dnslockdown/linux_backend.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/unicode.h"
#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/link_layer.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/operations.h"
#include "platform/machine/winerror.h"

namespace velto::dnslockdown {

using packetnet::windowsDNSSettings;
using packetnet::windowsInterfaceRef;

Result<std::shared_ptr<DNSLockdownBackend>> noDNSLockdownBackend() {
  return Fail(packet::ErrControllerNotImplemented);
}

// ---- the shared rules ----

Result<std::vector<netaddr::IPText>> parseDNSLockdownPlanServers(
    const std::vector<std::string>& servers) {
  std::vector<netaddr::IPText> out;
  for (const std::string& s : servers) {
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(s, true);
    if (!ip) {
      return Fail(errors::Errorf("parse DNS server %q: %w", s,
                                 Error::New(Sprintf("ParseAddr(%q): invalid IP address", s))));
    }
    out.push_back(*ip);
  }
  return out;
}

std::string dnsServerText(const netaddr::IPText& ip) { return packetnet::OptAddr(ip).String(); }

// An empty layer on either side matches any layer: a primary link eth0 without a layer is found in
// every layer, but one with the layer windows_dns_client does not match eth0 asked for with
// another non-empty word.
bool dnsLockdownIsPrimary(const DNSLockdownPlan& plan, const std::string& name,
                          std::string_view layer) {
  const DNSLockdownPlanLink& p = plan.PrimaryLink;
  return name == p.Name && (p.Layer == layer || p.Layer.empty() || layer.empty());
}

namespace {

bool holdsFamily(const std::vector<AddressFamily>& list, AddressFamily f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

// Distinct families of the addresses in order, [4] when none.
std::vector<AddressFamily> serverFamilies(const std::vector<netaddr::IPText>& servers) {
  std::vector<AddressFamily> out;
  for (const netaddr::IPText& s : servers) {
    AddressFamily f = packetnet::addrFamily(s);
    if (!holdsFamily(out, f)) out.push_back(f);
  }
  // Without this an empty server list would give no family, and setDNS would then make no call at
  // all; with it the IPv4 DNS is set to an empty list.
  if (out.empty()) out.push_back(4);
  return out;
}

}  // namespace

// The servers decide only for a link that is not primary. For a primary link without listed
// primary families the result is 4 and 6, or 4 alone in passthrough mode, which leaves the link's
// IPv6 DNS as it is. With 6 as the only primary family, passthrough gives an empty list.
std::vector<AddressFamily> dnsLockdownFamiliesForLink(const DNSLockdownPlan& plan, bool primary,
                                                      const std::vector<netaddr::IPText>& servers) {
  if (!primary) return serverFamilies(servers);
  std::vector<AddressFamily> out;
  const std::vector<AddressFamily>& pf = plan.PrimaryFamilies;
  if (pf.empty() || holdsFamily(pf, 4)) out.push_back(4);
  if (plan.IPv6Mode != "passthrough" && (pf.empty() || holdsFamily(pf, 6))) out.push_back(6);
  return out;
}

std::vector<std::string> dnsLockdownExpectedServers(const std::vector<AddressFamily>& families,
                                                    const std::vector<netaddr::IPText>& servers) {
  std::vector<std::string> out;
  for (AddressFamily f : families) {
    for (const netaddr::IPText& s : servers) {
      if (packetnet::addrFamily(s) == f) out.push_back(dnsServerText(s));
    }
  }
  return out;
}

bool dnsLockdownStateMatchesPlan(const DNSLockdownLinkState& link, const DNSLockdownPlan& plan,
                                 const std::vector<std::string>& expected) {
  if (!dnsLockdownServersEqual(link.Servers, expected)) return false;
  // A plan without search domains does not compare them, so whatever list the link has is
  // accepted.
  if (plan.SearchDomains.empty()) return true;
  std::vector<std::string> a = link.SearchDomains, b = plan.SearchDomains;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

namespace {

// ---- the emulated per-link store, through the network API ----

// What a restore passes over: the interface is gone (1168, 2) or refuses the parameter (87).
bool ignorableRestoreInterfaceError(const Error& err) {
  return packetnet::isIgnorableWindowsRevertError(err) ||
         platform::IsWinErr(err, platform::kErrorInvalidParameter);
}

// The recorded family words as families, duplicates dropped; the first bad word fails.
Result<std::vector<AddressFamily>> recoveryDNSFamilies(const DNSLockdownLinkState& link) {
  std::vector<AddressFamily> out;
  for (const std::string& w : link.WindowsDNSFamilies) {
    Result<AddressFamily> f = packetnet::windowsParseFamily(w);
    if (!f) return Fail(f.error());
    if (!holdsFamily(out, *f)) out.push_back(*f);
  }
  return out;
}

// The families a recorded link is restored on: its servers' ([4] when none), and for a link that
// was primary 4 and 6 as well.
std::vector<AddressFamily> restoreFamilies(const DNSLockdownLinkState& link,
                                           const std::vector<netaddr::IPText>& servers) {
  std::vector<AddressFamily> out = serverFamilies(servers);
  if (link.WasPrimary) {
    if (!holdsFamily(out, 4)) out.push_back(4);
    if (!holdsFamily(out, 6)) out.push_back(6);
  }
  return out;
}

// Holds nothing but the API: each operation resolves the interface by name again, so it does not
// rely on a reference from an earlier call.
class windowsClientLayer : public dnsLinkLayer {
 public:
  explicit windowsClientLayer(std::shared_ptr<packetnet::windowsNetworkAPI> api)
      : api_(std::move(api)) {}

  std::string_view word() const override { return kWindowsDNSClientLayer; }

  Status apply(const Context& ctx, const DNSLockdownPlan& plan,
               const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    Result<windowsInterfaceRef> iface = api_->ResolveInterface(ctx, name);
    if (!iface) {
      return Fail(errors::Errorf("resolve DNS lockdown interface %q: %w", name, iface.error()));
    }
    const bool primary = dnsLockdownIsPrimary(plan, name, word());
    Status s = setDNS(ctx, *iface, dnsLockdownFamiliesForLink(plan, primary, servers), servers,
                      plan.SearchDomains);
    if (!s) return Fail(errors::Errorf("set DNS lockdown DNS on %q: %w", name, s.error()));
    return {};
  }

  Result<DNSLockdownLinkState> snapshot(const Context& ctx, const DNSLockdownPlan& plan,
                                        const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    Result<windowsInterfaceRef> iface = api_->ResolveInterface(ctx, name);
    if (!iface) {
      return Fail(errors::Errorf("resolve DNS lockdown interface %q: %w", name, iface.error()));
    }
    DNSLockdownLinkState link{.Name = name,
                              .Layer = std::string(word()),
                              .Owner = "user",
                              .WasPrimary = dnsLockdownIsPrimary(plan, name, word())};
    for (AddressFamily f : dnsLockdownFamiliesForLink(plan, link.WasPrimary, servers)) {
      const std::string fw = packetnet::familyText(f);
      // The word goes in before the read, so a family that could not be read is still in the
      // record, and restore, going by the words, writes it empty.
      link.WindowsDNSFamilies.push_back(fw);
      Status r = readFamily(ctx, *iface, f, link);
      if (!r) {
        // Any other failure ends the snapshot, since an original that was not read could not be
        // put back later.
        if (!platform::IsWinErr(r.error(), platform::kErrorInvalidParameter)) {
          return Fail(errors::Errorf("query DNS lockdown %s DNS on %q: %w", fw, name, r.error()));
        }
        // A family the platform cannot report is recorded empty: its restore clears it.
        packetnet::networkConfigWarnf(
            "DNS lockdown %s DNS query failed on %q; rollback will clear DNS: %v", fw, name,
            r.error());
      }
      // The switches are read only for a primary link's IPv6; elsewhere the field stays unset and
      // restore leaves the switches alone.
      if (f == 6 && link.WasPrimary) {
        Result<packetnet::windowsIPv6DNSAutoConfig> a = api_->GetIPv6DNSAutoConfig(ctx, *iface);
        if (!a) {
          return Fail(errors::Errorf("query IPv6 automatic DNS state on %q: %w", name, a.error()));
        }
        link.WindowsIPv6AutoDNS =
            WindowsIPv6AutoDNSState{.DHCP = a->DHCP, .RABasedDNS = a->RABasedDNS};
      }
    }
    link.Automatic = link.Servers.empty();
    return link;
  }

  // Reads the same families that apply sets for this plan, so the two server lists can be
  // compared. Unlike in snapshot, a family that cannot be read is an error here whatever its code,
  // and the backend turns it into a degraded status.
  Result<observed> observe(const Context& ctx, const DNSLockdownPlan& plan,
                           const std::vector<netaddr::IPText>& servers) override {
    const std::string& name = plan.TunnelLink.Name;
    Result<windowsInterfaceRef> iface = api_->ResolveInterface(ctx, name);
    if (!iface) {
      return Fail(errors::Errorf("resolve DNS lockdown interface %q: %w", name, iface.error()));
    }
    observed o{.link = {.Name = name,
                        .Layer = std::string(word()),
                        .Owner = "unknown",
                        .WasPrimary = dnsLockdownIsPrimary(plan, name, word())}};
    std::vector<AddressFamily> families =
        dnsLockdownFamiliesForLink(plan, o.link.WasPrimary, servers);
    for (AddressFamily f : families) {
      if (Status r = readFamily(ctx, *iface, f, o.link); !r) {
        return Fail(errors::Errorf("query DNS lockdown %s DNS on %q: %w", packetnet::familyText(f),
                                   name, r.error()));
      }
    }
    o.link.Automatic = o.link.Servers.empty();
    o.expected = dnsLockdownExpectedServers(families, servers);
    return o;
  }

  // Writes the servers with the search list first and the IPv6 switches last. The record's servers
  // and family words are parsed before the first write, so a bad one changes nothing; a failure
  // after that leaves what was written so far.
  Status restore(const Context& ctx, const DNSLockdownLinkState& link) override {
    Result<windowsInterfaceRef> iface = api_->ResolveInterface(ctx, link.Name);
    if (!iface) {
      // An interface that is gone has nothing left to put back, and failing here would keep
      // Restore from reaching the other links and the guard.
      if (ignorableRestoreInterfaceError(iface.error())) {
        packetnet::networkConfigWarnf("DNS lockdown restore skipped missing interface %q: %v",
                                      link.Name, iface.error());
        return {};
      }
      return Fail(errors::Errorf("resolve DNS lockdown restore interface %q: %w", link.Name,
                                 iface.error()));
    }
    Result<std::vector<netaddr::IPText>> servers = parseDNSLockdownPlanServers(link.Servers);
    if (!servers) {
      return Fail(errors::Errorf("parse DNS lockdown restore servers for %q: %w", link.Name,
                                 servers.error()));
    }
    std::vector<AddressFamily> families;
    // Recorded words come first because the servers alone can say too little: an empty list with
    // the words ipv4 and ipv6 must clear both, while the servers of a non-primary link would give
    // only 4.
    if (!link.WindowsDNSFamilies.empty()) {
      Result<std::vector<AddressFamily>> recorded = recoveryDNSFamilies(link);
      if (!recorded) return Fail(recorded.error());
      families = std::move(*recorded);
    } else {
      families = restoreFamilies(link, *servers);
    }
    if (Status s = setDNS(ctx, *iface, families, *servers, link.SearchDomains); !s) {
      return Fail(errors::Errorf("restore DNS lockdown DNS on %q: %w", link.Name, s.error()));
    }
    if (const std::optional<WindowsIPv6AutoDNSState>& a = link.WindowsIPv6AutoDNS) {
      if (a->DHCP || a->RABasedDNS) {
        // Static servers would win over what the switches bring back.
        if (Status s = api_->SetDNS(ctx, *iface, 6, windowsDNSSettings{}); !s) {
          return Fail(
              errors::Errorf("clear IPv6 static DNS on %q before restoring automatic DNS: %w",
                             link.Name, s.error()));
        }
      }
      const packetnet::windowsIPv6DNSAutoConfig c{.DHCP = a->DHCP, .RABasedDNS = a->RABasedDNS};
      if (Status s = api_->SetIPv6DNSAutoConfig(ctx, *iface, c); !s) {
        return Fail(
            errors::Errorf("restore IPv6 automatic DNS state on %q: %w", link.Name, s.error()));
      }
    }
    return {};
  }

  // Reads the link in the shape of its record: same name, layer and role, the record's completed
  // families, and the switches only when the record has them, so that a comparison does not trip
  // over fields the record lacks.
  Result<DNSLockdownLinkState> observeRecovery(const Context& ctx,
                                               const DNSLockdownLinkState& recorded) override {
    Result<windowsInterfaceRef> iface = api_->ResolveInterface(ctx, recorded.Name);
    if (!iface) {
      // Only the absence of our own non-primary tunnel adapter means nothing remains. A missing
      // primary link or another name comes back as the resolve error, so its original is not taken
      // as settled.
      if (!recorded.WasPrimary && recorded.Name == kTunnelAdapterName &&
          ignorableRestoreInterfaceError(iface.error())) {
        return Fail(ErrNoRemainingState);
      }
      return Fail(iface.error());
    }
    const DNSLockdownLinkState normal = legacyWindowsDNSLink(recorded);
    Result<std::vector<AddressFamily>> families = recoveryDNSFamilies(normal);
    if (!families) return Fail(families.error());
    DNSLockdownLinkState present{.Name = recorded.Name,
                                 .Layer = recorded.Layer,
                                 .Owner = "unknown",
                                 .WasPrimary = recorded.WasPrimary};
    for (AddressFamily f : *families) {
      present.WindowsDNSFamilies.push_back(packetnet::familyText(f));
      if (Status r = readFamily(ctx, *iface, f, present); !r) return Fail(r.error());
    }
    if (normal.WindowsIPv6AutoDNS) {
      Result<packetnet::windowsIPv6DNSAutoConfig> a = api_->GetIPv6DNSAutoConfig(ctx, *iface);
      if (!a) return Fail(a.error());
      present.WindowsIPv6AutoDNS =
          WindowsIPv6AutoDNSState{.DHCP = a->DHCP, .RABasedDNS = a->RABasedDNS};
    }
    present.Automatic = present.Servers.empty();
    return present;
  }

 private:
  // Each family's servers in turn with the search list; the first failure as it is.
  Status setDNS(const Context& ctx, const windowsInterfaceRef& iface,
                const std::vector<AddressFamily>& families,
                const std::vector<netaddr::IPText>& servers,
                const std::vector<std::string>& search) {
    for (AddressFamily f : families) {
      windowsDNSSettings dns{.SearchDomains = search};
      for (const netaddr::IPText& s : servers) {
        if (packetnet::addrFamily(s) == f) dns.Servers.emplace_back(s);
      }
      if (Status s = api_->SetDNS(ctx, iface, f, dns); !s) return s;
    }
    return {};
  }

  // Appends the family's servers; a non-empty search list replaces the link's.
  Status readFamily(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily f,
                    DNSLockdownLinkState& link) {
    Result<windowsDNSSettings> dns = api_->GetDNS(ctx, iface, f);
    if (!dns) return Fail(dns.error());
    for (const packetnet::OptAddr& a : dns->Servers) {
      if (!a.IsZero()) link.Servers.push_back(a.String());
    }
    // With both families read, a non-empty list of the second replaces that of the first, and an
    // empty one leaves it.
    if (!dns->SearchDomains.empty()) link.SearchDomains = dns->SearchDomains;
    return {};
  }

  std::shared_ptr<packetnet::windowsNetworkAPI> api_;
};

// ---- the backend ----

state::DNSLockdownStatus lockdownStatus(std::string_view state, std::string_view resolver,
                                        std::string_view guard, std::string_view ipv4,
                                        std::string_view ipv6, std::string message) {
  state::DNSLockdownStatus s;
  s.State = std::string(state);
  s.Resolver = std::string(resolver);
  s.Guard = std::string(guard);
  s.IPv4 = std::string(ipv4);
  s.IPv6 = std::string(ipv6);
  s.Message = std::move(message);
  return s;
}

// One object serves as backend, guard cleaner and recovery observer, so the accessors can return
// this, and the pointers they give live only as long as the backend. The guard is shared; the
// layers are owned, and in_force_ points at one of them.
class linuxDNSLockdownBackend final : public DNSLockdownBackend,
                                      public dnsLockdownGuardCleaner,
                                      public dnsRecoveryLinkObserver {
 public:
  linuxDNSLockdownBackend(std::shared_ptr<dnsguard::Guard> guard,
                          std::map<std::string, std::unique_ptr<dnsLinkLayer>, std::less<>> layers,
                          dnsLinkLayer* in_force)
      : guard_(std::move(guard)), layers_(std::move(layers)), in_force_(in_force) {}

  Status Apply(const Context& ctx, const DNSLockdownPlan& plan,
               const DNSLockdownBootstrapAllow&) override {
    // Parsing comes before the guard, so a plan with a bad server fails with nothing changed.
    Result<std::vector<netaddr::IPText>> servers = parseDNSLockdownPlanServers(plan.Servers);
    if (!servers) return Fail(servers.error());
    // The guard first: DNS past the tunnel is blocked before any server changes.
    if (Status s = guard_->Apply(ctx, plan.TunnelLink.Name, plan.IPv6Mode); !s) {
      return Fail(errors::Errorf("apply DNS egress guard: %w", s.error()));
    }
    // Without a tunnel link the guard is all there is to apply. If the layer fails below, the
    // guard stays up; taking it down is left to the caller.
    if (plan.TunnelLink.Name.empty()) return {};
    return in_force_->apply(ctx, plan, *servers);
  }

  Result<DNSLockdownObservation> Observe(const Context& ctx, const DNSLockdownPlan& plan) override {
    if (unicode::TrimSpace(plan.TunnelLink.Name).empty() || plan.Servers.empty()) {
      return DNSLockdownObservation{
          .Status = lockdownStatus("disabled", "unknown", "absent", "off", "off",
                                   "DNS lockdown has no active tunnel plan")};
    }
    Result<std::vector<netaddr::IPText>> servers = parseDNSLockdownPlanServers(plan.Servers);
    if (!servers) return Fail(servers.error());
    Result<dnsLinkLayer::observed> o = in_force_->observe(ctx, plan, *servers);
    // A failed read is reported as a degraded status with the error's text, not as an error, so a
    // status reader still gets an answer.
    if (!o) {
      return DNSLockdownObservation{.Status = lockdownStatus("degraded", "unknown", "absent", "off",
                                                             "off", o.error().Message())};
    }
    DNSLockdownLinkState& link = o->link;
    const bool match = dnsLockdownStateMatchesPlan(link, plan, o->expected);
    link.Owner = match ? "velto" : "external_app";
    // The overall state is "tunnel" only when the servers match and the guard is active. Matching
    // servers with the guard down give resolver "owned", guard "absent" and state "leak".
    const bool active = guard_->Active();
    std::string_view ipv6 = "off";
    // IPv6 is judged by what the mode relies on: the servers in tunnel mode, the guard when IPv6
    // is blocked. A mode not named here stays "off".
    if (plan.IPv6Mode == kIPv6ModeTunnel) {
      ipv6 = match ? "tunnel" : "leaking";
    } else if (plan.IPv6Mode == "passthrough") {
      ipv6 = "disabled_by_user";
    } else if (plan.IPv6Mode == kIPv6ModeBlockNoTunnel) {
      ipv6 = active ? "blocked_no_tunnel" : "leaking";
    }
    std::string_view state = "tunnel";
    std::string message = "DNS lockdown active on " + link.Name;
    if (!match) {
      state = "leak";
      message = "tunnel DNS is not Velto-owned";
    } else if (!active) {
      state = "leak";
      message = "DNS egress guard is absent";
    }
    DNSLockdownObservation out{
        .Status = lockdownStatus(state, match ? "owned" : "external", active ? "active" : "absent",
                                 match && active ? "tunnel" : "leak", ipv6, std::move(message))};
    out.Links.push_back(std::move(link));
    return out;
  }

  // Links go back in snapshot order through the layer named in each, which may differ from the one
  // in force. The first failure returns at once, so the guard stays up while that link or a later
  // one may still hold lock-down servers.
  Status Restore(const Context& ctx, const DNSLockdownSnapshot& snapshot) override {
    bool tunnel = false;
    for (const DNSLockdownLinkState& l : snapshot.Links) {
      if (layer(l.Layer) && !l.WasPrimary) tunnel = true;
    }
    for (const DNSLockdownLinkState& l : snapshot.Links) {
      dnsLinkLayer* ly = layer(l.Layer);
      // A link without a name or with an unknown layer word is passed over so that the rest still
      // go back; ObserveRecoveryLink, by contrast, reports an unknown layer.
      if (l.Name.empty() || !ly) continue;
      if (Status s = ly->restore(ctx, l); !s) return s;
    }
    // Only after every link is back, and only when the tunnel's link was among them: a restore
    // of the primary alone leaves a running lock-down's guard in place.
    if (tunnel) {
      if (Status s = guard_->Clear(ctx); !s) {
        return Fail(errors::Errorf("clear DNS egress guard: %w", s.error()));
      }
    }
    return {};
  }

  Result<DNSLockdownSnapshot> Snapshot(const Context& ctx, const DNSLockdownPlan& plan) override {
    Result<std::vector<netaddr::IPText>> servers = parseDNSLockdownPlanServers(plan.Servers);
    if (!servers) return Fail(servers.error());
    DNSLockdownSnapshot snap{.Version = 1};
    if (plan.TunnelLink.Name.empty()) return snap;
    Result<DNSLockdownLinkState> link = in_force_->snapshot(ctx, plan, *servers);
    if (!link) return Fail(link.error());
    // Servers already equal to the plan's are not taken for the user's original: the owner becomes
    // "velto", and dnsLockdownPrimaryLinkServerEndpoints skips such a link.
    if (dnsLockdownServersEqual(link->Servers, plan.Servers)) link->Owner = "velto";
    snap.Links.push_back(std::move(*link));
    return snap;
  }

  dnsLockdownGuardCleaner* GuardCleaner() override { return this; }
  dnsRecoveryLinkObserver* RecoveryLinkObserver() override { return this; }

  Status ClearGuard(const Context& ctx) override { return guard_->Clear(ctx); }

  Result<DNSLockdownLinkState> ObserveRecoveryLink(const Context& ctx,
                                                   const DNSLockdownLinkState& recorded,
                                                   const DNSLockdownPlan*) override {
    dnsLinkLayer* ly = layer(recorded.Layer);
    if (!ly) return Fail(errors::Errorf("unsupported DNS recovery layer %q", recorded.Layer));
    return ly->observeRecovery(ctx, recorded);
  }

 private:
  // The map's transparent comparison finds a string_view without making a string; an unknown word
  // gives null, which the callers test for.
  dnsLinkLayer* layer(std::string_view word) const {
    auto it = layers_.find(word);
    return it == layers_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<dnsguard::Guard> guard_;
  std::map<std::string, std::unique_ptr<dnsLinkLayer>, std::less<>> layers_;
  dnsLinkLayer* in_force_;
};

}  // namespace

std::unique_ptr<dnsLinkLayer> newWindowsClientLayer(
    std::shared_ptr<packetnet::windowsNetworkAPI> api) {
  return std::make_unique<windowsClientLayer>(std::move(api));
}

Result<std::shared_ptr<DNSLockdownBackend>> newLinuxDNSLockdownBackend(
    linuxDNSLockdownBackendOptions opts) {
  if (!opts.api) return Fail(Error::New("DNS lockdown backend needs a network API"));
  if (!opts.guard) return Fail(Error::New("DNS lockdown backend needs the DNS guard"));
  // Layers other than the one in force are built too, because a snapshot may name another layer
  // and its links must still find their way back.
  std::map<std::string, std::unique_ptr<dnsLinkLayer>, std::less<>> layers;
  layers.emplace(std::string(kWindowsDNSClientLayer), newWindowsClientLayer(opts.api));
  layers.emplace(std::string(kResolvConfLayer), newResolvConfLayer(opts.api, opts.resolv_conf));
  layers.emplace(std::string(kResolvedLayer),
                 newResolvedLayer(opts.api, opts.resolvectl, std::move(opts.run)));
  auto it = layers.find(opts.layer);
  if (it == layers.end()) {
    return Fail(errors::Errorf("unsupported DNS lockdown layer %q", opts.layer));
  }
  // The pointer is taken before the map moves: a move hands over the unique_ptrs without moving
  // what they own, so it stays valid in the backend.
  dnsLinkLayer* in_force = it->second.get();
  return std::make_shared<linuxDNSLockdownBackend>(std::move(opts.guard), std::move(layers),
                                                   in_force);
}

}  // namespace velto::dnslockdown
