// A plain resolution through the tunnel's resolvers only, whatever the split rules say: the name
// as the far end of the tunnel sees it.
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/resolution.h"
#include "netaddr/netaddr.h"
#include "netaddr/prefix.h"

namespace velto::dnsrouter {

boost::asio::awaitable<Result<netaddr::IPText>> LookupTunnelIP(PacketDNSRouter* router, Context ctx,
                                                               std::string host, bool ipv6) {
  if (router == nullptr) co_return Fail(Error::New("tunnel DNS router is unavailable"));
  co_return co_await router->LookupTunnelIP(std::move(ctx), std::move(host), ipv6);
}

boost::asio::awaitable<Result<netaddr::IPText>> PacketDNSRouter::LookupTunnelIP(Context ctx,
                                                                                std::string host,
                                                                                bool ipv6) {
  size_t b = 0, e = host.size();
  while (b < e && std::isspace(static_cast<unsigned char>(host[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(host[e - 1]))) e--;
  std::string name = host.substr(b, e - b);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto qname = dnsmsg::Name::Parse(name + ".");
  if (!qname) {
    if (name.size() + 1 >= 256) {
      co_return Fail(errors::Errorf("invalid tunnel DNS name: %w", qname.error()));
    }
    co_return Fail(qname.error());
  }
  const uint16_t qtype = ipv6 ? 28 : 1;
  dnsmsg::Builder bld(dnsmsg::Header{.id = dnsmsg::RandomMessageID(), .recursion_desired = true});
  if (auto st = bld.StartQuestions(); !st) co_return Fail(st.error());
  if (auto st = bld.AddQuestion({*qname, static_cast<dnsmsg::Type>(qtype), dnsmsg::Class::kIN});
      !st) {
    co_return Fail(st.error());
  }
  auto query = bld.Finish();
  if (!query) co_return Fail(query.error());
  dnsRouterConfigSnapshot snap = configSnapshot();
  const packet::FlowID no_flow;  // named: g++ 12 frees a braced temporary in a co_await twice
  auto reply = co_await exchangeTunnel(ctx, *query, no_flow, snap);
  if (!reply) co_return Fail(reply.error());
  auto answers = dnsRouterFakeIPRealAnswers(*reply, name, qtype, 1);
  if (!answers) co_return Fail(answers.error());
  for (const split::FakeIPRealAnswer& a : *answers) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(netaddr::FormatIP(a.Real), ec);
    if (!ec && netaddr::IsPublicUnicast(addr, ipv6)) co_return a.Real;
  }
  co_return Fail(Error::New("tunnel DNS returned no public address for requested family"));
}

}  // namespace velto::dnsrouter
