// The resolver and dialer that a backend client resolves and connects through, and the record of
// the resolver's last lookup. Apart from frame.h because they name socket types that the rest of
// the backend client's callers never need.
//
// Backend traffic must not enter the tunnel: the daemon builds its backend environment
// (backend_env.h) with a resolver and a dialer that leave through the physical interface; the
// command line leaves both empty and uses the system's. A client keeps the resolver and dialer
// its environment held when it was built.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/diagnostics.h"

namespace velto::apiutil {

namespace asio = boost::asio;

// The control-plane resolver's last lookup: the daemon status's own record, so that what the
// resolver reports is what the status shows.
using HostResolverStatus = state::ControlPlaneDNSStatus;

// Looks host names up. Must be safe for concurrent use.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(
      Context ctx, std::string host) = 0;
};
// Optional capabilities of a resolver, found by asking it (dynamic_cast).
class hostResolverNetworkChangeHandler {
 public:
  virtual ~hostResolverNetworkChangeHandler() = default;
  virtual void OnNetworkChange() = 0;
};
class hostResolverStatusProvider {
 public:
  virtual ~hostResolverStatusProvider() = default;
  virtual HostResolverStatus GetHostResolverStatus() = 0;
};

// A plain function acting as a resolver.
class HostResolverFunc final : public HostResolver {
 public:
  using Func = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(
      Context ctx, std::string host)>;
  explicit HostResolverFunc(Func f) : f_(std::move(f)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx,
                                                                       std::string host) override {
    return f_(std::move(ctx), std::move(host));
  }

 private:
  Func f_;
};

// Opens TCP connections ("tcp", "ip:port" or "host:port"). Must be safe for concurrent use.
class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(Context ctx,
                                                                     asio::any_io_executor ex,
                                                                     std::string network,
                                                                     std::string address) = 0;
};

// Through the environment's resolver, else the system's (both families); a fresh list.
asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx,
                                                                     const BackendEnv& env,
                                                                     std::string host);
// Tells the environment's resolver that the network changed, when it wants to know.
void NotifyDefaultHostResolverNetworkChange(const BackendEnv& env);
// The environment's resolver's status, when it keeps one; else an empty record.
HostResolverStatus DefaultHostResolverStatus(const BackendEnv& env);

}  // namespace velto::apiutil
