// The servers the resolver tests ask, all inside a namespace made for the test (the global plain
// tier always uses port 53): dnsmasq with the test records on 127.0.0.1:53, unbound serving DoT
// in front of it, and the scriptable double serving DoT, DoH and UDP (names without a rule go to
// dnsmasq).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controldns/controldns.h"
#include "support/dns_servers.h"
#include "support/netns.h"

namespace velto::controldns::testing {

using namespace velto::testing;  // NOLINT

inline const char* kTLSName = "dns.velto.test";

class NamespaceServers {
 public:
  // Call from the test body with ASSERT_NO_FATAL_FAILURE.
  void Start(std::vector<std::string> records = {}) {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    netns = std::move(*ns);
    std::vector<std::string> recs = {
        "--host-record=api.velto.test,10.0.0.1,fd01::1,30",
        "--host-record=other.velto.test,10.0.0.2,60",
        "--host-record=dir.velto.test,10.0.0.3,fd01::3,900",
        "--cname=alias.velto.test,api.velto.test,30",
        "--local=/velto.test/",  // unknown names there: NXDOMAIN
    };
    recs.insert(recs.end(), records.begin(), records.end());
    auto d = Dnsmasq::Start({.port = 53, .records = recs, .netns = netns.get()});
    ASSERT_TRUE(d) << d.error().Message();
    dnsmasq = std::move(*d);
    auto u = Unbound::Start({.forward_port = 53, .netns = netns.get()});
    ASSERT_TRUE(u) << u.error().Message();
    unbound = std::move(*u);
    auto dd = DNSDouble::Start({.listen = "127.0.0.2",
                                .udp_port = 53,
                                .dot = true,
                                .doh = true,
                                .forward = "127.0.0.1:53",
                                .netns = netns.get()});
    ASSERT_TRUE(dd) << dd.error().Message();
    dbl = std::move(*dd);
    loop = std::make_unique<NamespaceLoop>(netns.get());
    ASSERT_FALSE(loop->entered()) << loop->entered().Message();
  }

  // unbound over DoT only (its DoH port is the double's, which the tests may break).
  ControlPlaneResolver UnboundEntry(std::string name = "alpha") const {
    return {.Name = std::move(name),
            .TLSHostname = kTLSName,
            .IPv4 = {boost::asio::ip::make_address_v4("127.0.0.1")},
            .DoHPort = dbl->doh_port(),  // on 127.0.0.1 nothing answers there: refused
            .DoTPort = unbound->tls_port()};
  }
  // The double on 127.0.0.2: DoT, DoH and plain DNS on port 53.
  ControlPlaneResolver DoubleEntry(std::string name = "beta") const {
    return {.Name = std::move(name),
            .TLSHostname = kTLSName,
            .IPv4 = {boost::asio::ip::make_address_v4("127.0.0.2")},
            .DoHPort = dbl->doh_port(),
            .DoTPort = dbl->dot_port()};
  }
  // Nothing listens on 127.0.0.9: every protocol is refused at once.
  static ControlPlaneResolver DeadEntry(std::string name = "dead") {
    return {.Name = std::move(name),
            .TLSHostname = kTLSName,
            .IPv4 = {boost::asio::ip::make_address_v4("127.0.0.9")},
            .DoHPort = 4443,
            .DoTPort = 8853};
  }
  http::TrustAnchors Trust() const {
    // The double and unbound each made their own CA: trust both.
    return {.ca_pem = ReadFile(unbound->ca_path()) + ReadFile(dbl->ca_path()),
            .system_roots = false};
  }

  // Declared in this order so the loop ends before the servers and the namespace.
  std::unique_ptr<NetNamespace> netns;
  std::unique_ptr<Dnsmasq> dnsmasq;
  std::unique_ptr<Unbound> unbound;
  std::unique_ptr<DNSDouble> dbl;
  std::unique_ptr<NamespaceLoop> loop;

  ~NamespaceServers() {
    loop.reset();
    dbl.reset();
    unbound.reset();
    dnsmasq.reset();
  }
};

inline std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

}  // namespace velto::controldns::testing
