#include "netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::netaddr {
namespace {

using boost::asio::ip::make_address;

TEST(NetaddrTest, IsPublicUnicast) {
  struct Case {
    std::string addr;
    bool want_ipv6, want;
  };
  const Case cases[] = {
      {"8.8.8.8", false, true},
      {"8.8.8.8", true, false},
      {"1.1.1.1", false, true},
      {"100.63.255.255", false, true},
      {"100.64.1.1", false, false},
      {"192.0.2.5", false, false},
      {"198.19.0.1", false, false},
      {"198.20.0.1", false, true},
      {"198.51.100.7", false, false},
      {"203.0.113.9", false, false},
      {"240.0.0.1", false, false},
      {"0.1.2.3", false, false},
      {"10.1.2.3", false, false},
      {"172.20.0.1", false, false},
      {"172.32.0.1", false, true},
      {"192.168.1.1", false, false},
      {"127.0.0.1", false, false},
      {"169.254.1.1", false, false},
      {"224.0.0.1", false, false},
      {"255.255.255.255", false, false},
      {"::ffff:8.8.8.8", false, false},
      {"::ffff:8.8.8.8", true, false},
      {"2001:4860::8888", true, true},
      {"2001:4860::8888", false, false},
      {"2001:db8::1", true, false},
      {"2001:2::1", true, false},
      {"2001:3::1", true, true},
      {"3fff::1", true, false},
      {"3fff:1000::1", true, true},
      {"fd00::1", true, false},
      {"fe80::1", true, false},
      {"fe80::1%1", true, false},
      {"2001:4860::8888%1", true, false},  // a zone is never public
      {"ff02::1", true, false},
      {"::1", true, false},
      {"::", true, false},
      {"4000::1", true, true},  // outside 2000::/3 yet passing every test
  };
  for (const Case& c : cases) {
    // This make_address overload throws on a malformed literal, so a typo in a row ends the test
    // with an exception.
    EXPECT_EQ(IsPublicUnicast(make_address(c.addr), c.want_ipv6), c.want)
        << c.addr << " v6=" << c.want_ipv6;
  }
}

}  // namespace
}  // namespace velto::netaddr
