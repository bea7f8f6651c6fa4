// The backend client's test surroundings (header-only: only tests that link the backend client
// include it).
//
//   BackendClientEnv env(*backend);  // resolver, loopback-only dialer, trust, no date domains
//   CoLoop loop;
//   auto r = loop.Run(account::LoginWithStateHook(ctx, env, ...));
//
// A BackendClientEnv is a backend environment of its own: the backend calls handed it resolve the
// reserved test names (*.test) to 127.0.0.1, refuse to connect anywhere but the loopback, trust
// only the test backend's CA, find no built-in or date-derived base URLs, use short fallback
// limits and find the directory at the test backend. Nothing of the process changes, so tests
// with different environments may run side by side.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apiutil/backend_env.h"
#include "apiutil/net.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "config/config.h"
#include "defaults/defaults.h"
#include "support/io_loop.h"
#include "support/temp_store.h"
#include "support/testbackend.h"

namespace velto::testing {

namespace asio = boost::asio;

// The backend tests' loop: one thread.
using CoLoop = IoLoop;

// Every reserved test name is the loopback; nothing else resolves.
class TestNameResolver final : public apiutil::HostResolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context,
                                                                       std::string host) override {
    ++lookups;
    if (host == "test" || host.ends_with(".test")) {
      co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    }
    co_return Fail(Error::New(Sprintf("lookup %s: no such host", host)));
  }
  std::atomic<int> lookups{0};
};

// Connects to loopback addresses only.
class LoopbackOnlyDialer final : public apiutil::NetworkDialer {
 public:
  asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(Context ctx, asio::any_io_executor ex,
                                                             std::string network,
                                                             std::string address) override {
    ++dials;
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec || !ip.is_loopback() || colon == std::string::npos) {
      ++refused;
      co_return Fail(Error::New(Sprintf("test dialer refuses %s %s", network, address)));
    }
    asio::ip::tcp::socket sock(ex);
    asio::ip::tcp::endpoint ep(ip, static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (!st) co_return Fail(st.error());
    co_return std::move(sock);
  }
  std::atomic<int> dials{0};
  std::atomic<int> refused{0};
};

struct BackendClientEnv : apiutil::BackendEnv {
  // Time from `clock` (a FakeClock drives the account's times and the directory refresh).
  BackendClientEnv(const TestBackend& backend, Clock& clock,
                   apiutil::APIBaseURLFallbackConfig short_limits = {std::chrono::seconds(3),
                                                                     std::chrono::seconds(8)})
      : apiutil::BackendEnv{.clock = clock,
                            .resolver = std::make_shared<TestNameResolver>(),
                            .dialer = std::make_shared<LoopbackOnlyDialer>(),
                            .trust = {.ca_file = backend.ca_path().string(), .system_roots = false},
                            .limits = short_limits,
                            .directory_url = backend.DirectoryURL()} {}
  explicit BackendClientEnv(const TestBackend& backend)
      : BackendClientEnv(backend, SystemClock::Default()) {}

  TestNameResolver& names() const { return static_cast<TestNameResolver&>(*resolver); }
  LoopbackOnlyDialer& loopback() const { return static_cast<LoopbackOnlyDialer&>(*dialer); }
};

}  // namespace velto::testing
