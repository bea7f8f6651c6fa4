// The backend environment: everything a backend call would otherwise take from the process. The
// clock its time-outs and time stamps run on, the resolver and dialer that keep backend traffic
// out of the tunnel, the certificates it trusts, where base URLs come from, the fallback limits
// and the domain directory's settings. Because all of it travels in one value, two owners in one
// process (two control services, or two tests side by side) share none of it.
//
//   apiutil::BackendEnv env = apiutil::ServiceBackendEnv(clock);  // at start
//   env.resolver = resolver;  env.dialer = dialer;                 // the daemon's, if any
//   co_await account::LoginWithStateHook(ctx, env, &store, version, hook, input);
//
// Ownership: its owner (the control service, the command line, a test) builds it at start,
// before the first backend call, and hands it by reference to every backend operation, HTTP
// client and worker it starts. It must outlive all of them: the owner cancels and waits for its
// backend workers before it destroys the environment. The resolver and dialer are shared
// pointers, so the owner may hand the same ones to other users (the node ping's sockets).
//
// Threads: it is not changed once handed out, so any number of threads read it at once; the
// clock, the resolver, the dialer and the base-URL functions must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "defaults/defaults.h"
#include "http/trust_anchors.h"

namespace velto::state {
struct PersistentState;
}

namespace velto::apiutil {

class HostResolver;   // net.h
class NetworkDialer;  // net.h

// The limits of one base-URL fallback run.
struct APIBaseURLFallbackConfig {
  Duration AttemptTimeout{};  // <= 0: 10 s
  Duration TotalBudget{};     // <= 0: 30 s
};
// 10 s per attempt, 30 s in all.
APIBaseURLFallbackConfig DefaultAPIBaseURLFallbackConfig();

// Base URLs derived from the date `now`, in candidate order.
using DateBaseURLsFunc = std::function<std::vector<std::string>(Time now)>;

struct BackendEnv {
  // Time stamps, the account's times, the directory's freshness and every time-out.
  Clock& clock;
  std::shared_ptr<HostResolver> resolver;  // none: the system's resolver
  std::shared_ptr<NetworkDialer> dialer;   // none: the system's routes decide
  http::TrustAnchors trust;                // by default the system's store
  // Run on every backend socket before it connects (the daemon's socket mark); none: nothing.
  std::function<Status(std::string_view network, std::string_view address, int fd)> socket_control;

  // The built-in base URLs, primary and fallback.
  defaults::BuiltinAPIBaseURLs builtin;
  // The date-derived candidates current at a time, and the earlier ones; none when empty.
  DateBaseURLsFunc current_date_base_urls;
  DateBaseURLsFunc historical_date_base_urls;
  // The limits of the operations that use the default ones.
  APIBaseURLFallbackConfig limits = DefaultAPIBaseURLFallbackConfig();

  // The outside directory's address; empty: the configured one, else the built-in one.
  std::string directory_url;
  // No directory refresh at all.
  bool directory_disabled = false;
  // The directory fetch's User-Agent; empty: a common desktop browser's.
  std::string fetch_user_agent;
  // The base URLs the directory fetch asks for a state; none: ResolveAPIBaseURLs with no
  // explicit list.
  std::function<std::vector<std::string>(const BackendEnv&, const state::PersistentState&)>
      directory_base_urls;
};

// The environment of a program talking to the service: the built-in and the date-derived base
// URLs, the system's resolver, routes and trust store, the default limits, and the directory
// settings as the process environment gives them now ("VELTO_API_DOMAINS_CDN_URL",
// "VELTO_DISABLE_API_DOMAINS_CDN", "VELTO_HTTP_FETCH_USER_AGENT"). The clock must outlive it.
BackendEnv ServiceBackendEnv(Clock& clock);

}  // namespace velto::apiutil
