// The family test of an applied network: listed families decide; without them the primary
// route texts do; a mapped IPv4 address is an IPv6 one.
#include <gtest/gtest.h>

#include "control/connect/network_support.h"

namespace velto::control {
namespace {

TEST(NetworkConfigSupportsAddrTest, FamiliesThenPrimaryRoutes) {
  auto ip = [](const char* s) { return std::optional(boost::asio::ip::make_address(s)); };
  struct Row {
    std::vector<std::string> families, routes;
    std::optional<boost::asio::ip::address> addr;
    bool want;
  } rows[] = {
      {{}, {}, std::nullopt, true},
      {{"ipv4"}, {}, ip("192.0.2.1"), true},
      {{"ipv4"}, {}, ip("2001:db8::1"), false},
      {{"ipv4"}, {}, ip("::ffff:192.0.2.1"), false},
      {{"ipv6"}, {"ipv4 0.0.0.0/0"}, ip("192.0.2.1"), false},  // listed families win
      {{"IPv4"}, {}, ip("192.0.2.1"), false},                  // the word exactly
      {{}, {"ipv6 ::/0 dev velto0"}, ip("2001:db8::1"), true},
      {{}, {"ipv6 ::/0 dev velto0"}, ip("192.0.2.1"), false},
      {{}, {"ipv4"}, ip("192.0.2.1"), false},  // the word and a blank
      {{}, {}, ip("192.0.2.1"), false},
  };
  for (const Row& r : rows) {
    engine::NetworkConfigStatus st;
    st.PrimaryFamilies = r.families;
    st.PrimaryRoutes = r.routes;
    EXPECT_EQ(networkConfigSupportsAddr(st, r.addr), r.want)
        << (r.addr ? r.addr->to_string() : "none") << " families=" << r.families.size()
        << " routes=" << r.routes.size();
  }
}

}  // namespace
}  // namespace velto::control
