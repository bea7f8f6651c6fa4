// What a daemon that starts before the network is up gets back from its backend path: the
// daemon's own control-plane resolver (installed as the daemon installs it, public DoT, DoH and
// plain tiers and the system's servers) and the backend frame every operation sends through, in
// a namespace with no route out, and in one whose every packet out is dropped. Each error is
// classified as the start-up auto-connect does: all of them are the network not being there yet,
// so all are retried.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <iostream>

#include "apiutil/frame.h"
#include "base/format.h"
#include "control/service/service.h"
#include "daemon/run/run.h"
#include "http/http.h"
#include "sockets/socketerr/socketerr.h"
#include "support/netns.h"
#include "support/swap_hook.h"
#include "support/temp_store.h"

namespace velto::daemon {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// The system's server as the primary link would report it; 192.0.2.0/24 is reserved.
constexpr const char* kSystemDNS = "192.0.2.53";
// A backend base URL given as an address (the last one that answered, say).
constexpr const char* kBackendIP = "192.0.2.80";

// One backend request through the fallback frame, as the node connect sends it.
asio::awaitable<Error> BackendCall(apiutil::BackendEnv* env, std::string base) {
  apiutil::RequestFunc<int> fn = [](Context c, http::Client& client,
                                    std::string b) -> asio::awaitable<Result<int>> {
    Result<http::Request> req =
        apiutil::newBackendRequest("POST", b + "/api/node/connect", "node connect");
    if (!req) co_return Fail(req.error());
    Result<http::Response> resp = co_await apiutil::sendBackendRequest(
        c, client, std::move(*req), "node connect request to", b);
    if (!resp) co_return Fail(resp.error());
    co_return resp->status_code;
  };
  std::vector<std::string> bases{base};
  Result<int> r = co_await apiutil::DoWithAPIBaseURLFallback<int>(Context::Background(), *env,
                                                                  bases, env->limits, nullptr, fn);
  co_return r ? Error() : r.error();
}

// Servers that take every query and connection and never answer: a UDP socket per address on
// port 53, and listeners on the DoT, DoH and HTTPS ports whose backlog completes the handshake
// while nothing is ever read.
class Sinks {
 public:
  ~Sinks() {
    for (int fd : fds_) ::close(fd);
  }
  Status Add(const ip::address& addr) {
    if (Status st = Open(addr, SOCK_DGRAM, 53); !st) return st;
    for (uint16_t port : {53, 853, 443}) {
      if (Status st = Open(addr, SOCK_STREAM, port); !st) return st;
    }
    return {};
  }

 private:
  Status Open(const ip::address& addr, int type, uint16_t port) {
    const ip::tcp::endpoint ep(addr, port);  // its socket address serves both types
    const int fd = ::socket(ep.protocol().family(), type | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errors::New("socket"));
    fds_.push_back(fd);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      return Fail(errors::New(Sprintf("bind %s port %d", addr.to_string(), port)));
    }
    return {};
  }
  std::vector<int> fds_;
};

TEST(StartupNetworkErrors, TheDaemonsBackendPathBeforeTheNetworkIsUpIsRetried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
  // Every server the path may reach: the public resolvers, the system's, the backend's address.
  std::vector<ip::address> servers = {ip::make_address(kSystemDNS), ip::make_address(kBackendIP)};
  for (const controldns::ControlPlaneResolver& r : controldns::BuiltinControlPlaneResolvers()) {
    for (const auto& a : r.IPv4) servers.emplace_back(a);
    for (const auto& a : r.IPv6) servers.emplace_back(a);
  }
  velto::testing::TempDir dir;
  const config::Paths paths = velto::testing::StorePathsIn(dir.path());
  velto::testing::SwapHook<decltype(observePrimaryLinkDNSEndpoints)> system_dns(
      observePrimaryLinkDNSEndpoints, [](const Context&) {
        return std::vector<controldns::AddrPort>{{ip::make_address(kSystemDNS), 53}};
      });
  for (bool drops : {false, true}) {
    // No route at all; or every server there, taking queries and connections, answering none.
    const char* name = drops ? "servers drop everything" : "no route";
    SCOPED_TRACE(name);
    auto ns = velto::testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    Sinks sinks;
    if (drops) {
      for (const ip::address& a : servers) {
        const std::string prefix = a.to_string() + (a.is_v4() ? "/32" : "/128");
        // Without "nodad" a new IPv6 address stays tentative until the kernel's address work
        // runs, which on a busy machine can be after the bind below.
        std::vector<std::string> add = {"ip", a.is_v4() ? "-4" : "-6", "addr", "add", prefix, "dev",
                                        "lo"};
        if (!a.is_v4()) add.push_back("nodad");
        ASSERT_TRUE((*ns)->Run(add)) << prefix;
      }
      Status bound = velto::testing::RunInNamespace(ns->get(), [&]() -> Status {
        for (const ip::address& a : servers) {
          if (Status st = sinks.Add(a); !st) return st;
        }
        return {};
      });
      ASSERT_TRUE(bound) << bound.error().Message();
    }
    // The daemon's environment and resolver; its limits but a shorter attempt, still longer than
    // the resolver's own 5 s, so that a lookup ends by the resolver's limit as in the daemon.
    apiutil::BackendEnv env = apiutil::ServiceBackendEnv(SystemClock::Default());
    env.limits = {std::chrono::seconds(6), std::chrono::seconds(6)};
    RestoreFunc restore = installControlPlaneHostResolver(Context::Background(), paths, env,
                                                          {.clock = &SystemClock::Default()});
    ASSERT_TRUE(env.resolver);
    {
      velto::testing::NamespaceLoop loop(ns->get());
      ASSERT_FALSE(loop.entered()) << loop.entered().Message();
      for (const std::string& base :
           {std::string("https://api.velto.example"), std::string("https://") + kBackendIP}) {
        Error err = loop.Run(BackendCall(&env, base));
        ASSERT_TRUE(err) << base;
        // As the auto-connect attempt gets it from the connect path.
        const Error attempt = errors::Errorf("connect node: %w", err);
        std::cout << "[" << name << "] " << base << ": " << attempt.Message() << "\n";
        EXPECT_TRUE(control::startupAutoConnectShouldRetry(Context::Background(), attempt))
            << name << " " << base << ": " << attempt.Message();
        // And by the rule meant for it: a name the daemon's resolver could not look up, an
        // address with no route to it, or one that never answered.
        if (base.find(kBackendIP) == std::string::npos) {
          EXPECT_TRUE(errors::Is(attempt, controldns::ErrControlPlaneDNSLookup)) << name;
        } else if (drops) {
          EXPECT_TRUE(socketerr::Timeout(attempt)) << attempt.Message();
        } else {
          EXPECT_TRUE(socketerr::Unreachable(attempt)) << attempt.Message();
        }
      }
    }
    restore();
  }
}

}  // namespace
}  // namespace velto::daemon
