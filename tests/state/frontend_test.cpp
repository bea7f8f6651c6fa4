#include "state/frontend.h"

#include <gtest/gtest.h>

#include "base/sentinels.h"

namespace velto::state {
namespace {

TEST(SOCKS5FrontendTest, Table) {
  struct Case {
    const char* where;
    std::vector<Listener> listeners;
    std::string host;  // empty: fails with `error`
    int port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no listeners: the default set", {}, "127.0.0.1", 1080, ""},
      {"the first socks5 one, scheme trimmed and in any case",
       {{"web", "http", "127.0.0.1:8080"}, {"s", " SOCKS5 ", "[::1]:1081"}, {"t", "socks5", "x:1"}},
       "::1",
       1081,
       ""},
      {"no socks5 listener",
       {{"web", "http", "127.0.0.1:8080"}},
       "",
       0,
       "velto invalid input: no local socks5 listener is configured"},
      {"an address without port",
       {{"s", "socks5", "127.0.0.1"}},
       "",
       0,
       R"(parse socks5 listener address "127.0.0.1": address 127.0.0.1: missing port in address)"},
      {"a port that is no number",
       {{"s", "socks5", "127.0.0.1:socks"}},
       "",
       0,
       R"(parse socks5 listener port "socks": strconv.Atoi: parsing "socks": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = defaultSOCKS5Frontend(c.listeners);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.where;
      EXPECT_EQ(got.error().Message(), c.error) << c.where;
      continue;
    }
    ASSERT_TRUE(got) << c.where << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.where;
    EXPECT_EQ(got->second, c.port) << c.where;
  }
  EXPECT_TRUE(errors::Is(defaultSOCKS5Frontend({{"web", "http", "127.0.0.1:8080"}}).error(),
                         ErrInvalidInput));
}

}  // namespace
}  // namespace velto::state
