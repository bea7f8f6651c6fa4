// Destination acquisition: the address-port a flow actually reaches (the real address behind a
// fake one) and the split rules' decision for it, asked of the fake-IP store, the DNS router and
// the classifier in that order.
#include "base/format.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

static std::string ipString(const netaddr::IPText& ip) {
  return ip.v6 ? netaddr::FormatIPv6(ip.V6()) : netaddr::FormatIPv4(ip.V4());
}

Result<protocol::TargetAddr> targetAddrFromAddrPort(const packet::AddrPort& ap) {
  if (!ap.ip) return Fail(errors::Errorf("unsupported target address %s", ap.String()));
  netaddr::IPText ip = packet::Unmap(*ap.ip);
  return protocol::TargetAddr{.AddrType = ip.v6 ? protocol::kAddrIPv6 : protocol::kAddrIPv4,
                              .Host = ipString(ip),
                              .Port = ap.port};
}

Result<packet::AddrPort> addrPortFromTargetAddr(const protocol::TargetAddr& t) {
  if (t.Port < 1 || t.Port > 65535)
    return Fail(errors::Errorf("unsupported target port %d", t.Port));
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(t.Host, true);
  if (!ip) {
    Error cause = errors::Errorf("ParseAddr(%q): unable to parse IP", t.Host);
    return Fail(errors::Errorf("unsupported target host %q: %w", t.Host, cause));
  }
  return packet::AddrPort{.ip = packet::Unmap(*ip), .port = static_cast<uint16_t>(t.Port)};
}

bool isDNSFailClosedDestination(const packet::AddrPort& dst) {
  return dst.ip && (dst.port == 53 || dst.port == 853);
}

std::string_view fakeIPBlockReason(std::string_view rule) {
  if (rule == split::kUnmappedFakeIP) return "unmapped_fake_ip";
  if (rule == split::kFakeIPResolutionRequired) return "resolution_required";
  return "policy";
}

static flowDestination withDecision(packet::AddrPort target, const split::Decision& d) {
  return flowDestination{.Target = std::move(target),
                         .Action = d.Action,
                         .Source = std::string(d.Source),
                         .Rule = d.Rule};
}

bool Runtime::directAddrSupported(const std::optional<netaddr::IPText>& addr) const {
  if (!addr) return false;
  if (auto* s = dynamic_cast<const dnsrouter::AddrSupporter*>(directDialer_.get())) {
    return s->SupportsAddr(*addr);
  }
  return true;
}

flowDestination Runtime::applyDirectFamilyFallback(const packet::AddrPort& dst, flowDestination d) {
  if (d.Action != split::RouteAction::Direct || directAddrSupported(d.Target.ip)) return d;
  logf("DEBUG", Sprintf("split proxy-family-fallback destination=%s rule=%s source=%s",
                        dst.String(), d.Rule, d.Source));
  d.Action = split::RouteAction::Proxy;
  return d;
}

flowDestination Runtime::fakeIPDestination(const netaddr::IPText& addr, uint16_t port,
                                           bool fallback, const split::FakeIPRecord* record,
                                           split::Decision decision) {
  packet::AddrPort flow{.ip = packet::Unmap(addr), .port = port};
  packet::AddrPort target = flow;
  if (record && record->Real) target.ip = packet::Unmap(record->Real->Text());
  flowDestination d = withDecision(target, decision);
  if (fallback) d = applyDirectFamilyFallback(flow, std::move(d));
  return d;
}

flowDestination Runtime::classifyTargetWithFallback(const netaddr::IPText& raw, uint16_t port,
                                                    bool fallback) {
  netaddr::IPText addr = packet::Unmap(raw);
  dnsrouter::ClassifierRef c = split();
  split::FakeIPResolution res = fakeIP_.ResolveWithClassifier(addr, c.get());
  if (res.IsFake) return fakeIPDestination(addr, port, fallback, &res.Record, res.Route);
  packet::AddrPort target{.ip = addr, .port = port};
  if (!c) {
    return flowDestination{.Target = target,
                           .Action = split::RouteAction::Proxy,
                           .Source = std::string(split::kSourceDefault)};
  }
  flowDestination d = withDecision(target, c->ClassifyIP(addr));
  if (fallback) d = applyDirectFamilyFallback(target, std::move(d));
  return d;
}

boost::asio::awaitable<std::pair<flowDestination, std::function<void()>>>
Runtime::acquireDestination(Context ctx, std::optional<netaddr::IPText> raw, uint16_t port,
                            bool fallback) {
  if (!raw) {
    // No address to look up: the decision of an address no rule names.
    flowDestination d{.Target = {.port = port},
                      .Action = split::RouteAction::Proxy,
                      .Source = std::string(split::kSourceDefault)};
    co_return std::pair{d, std::function<void()>([] {})};
  }
  netaddr::IPText addr = packet::Unmap(*raw);
  split::FakeIPAcquired acq = fakeIP_.AcquireForRefresh(addr);
  std::function<void()> release = acq.Release ? acq.Release : [] {};
  if (!acq.IsFake) co_return std::pair{classifyTargetWithFallback(addr, port, fallback), release};

  split::Decision decision{.Action = split::RouteAction::Block,
                           .Source = split::kSourceFakeIP,
                           .Rule = std::string(split::kUnmappedFakeIP)};
  split::FakeIPRecord record = acq.Record;
  bool has_record = record.Real.has_value();
  if (has_record) {
    dnsrouter::ClassifierRef c = split();
    bool decided = false;
    if (c && c->ClassifyFakeIPDomain(record.Domain).Action == split::RouteAction::Block) {
      decision = c->ClassifyFakeIP(record);
      decided = true;
    }
    if (!decided) {
      bool current = acq.Fresh;
      if (!current) {
        Error failed = Error::New("fake-IP refresh unavailable");
        if (auto* r = routerAs<FakeIPRefresher>()) {
          Result<split::FakeIPRecord> fresh = co_await r->RefreshFakeIP(ctx, addr);
          if (fresh) {
            record = *fresh;
            current = true;
            failed = {};
          } else {
            failed = fresh.error();
          }
        }
        if (!current) {
          logf("DEBUG",
               Sprintf("fake-ip resolution refresh failed kind=%s", runtimeErrorKind(failed)));
        }
      }
      if (current) {
        c = split();
        decision = c ? c->ClassifyFakeIP(record) : split::Classifier{}.ClassifyFakeIP(record);
      } else {
        record = split::FakeIPRecord{};
        has_record = false;
        decision.Rule = std::string(split::kFakeIPResolutionRequired);
      }
    }
  }
  co_return std::pair{
      fakeIPDestination(addr, port, fallback, has_record ? &record : nullptr, decision), release};
}

void Runtime::UpdateSplitClassifier(dnsrouter::ClassifierRef classifier) {
  if (!classifier) return;
  std::atomic_store(&split_, std::move(classifier));
  echoEpoch_.fetch_add(1);
}

}  // namespace velto::veltovpn
