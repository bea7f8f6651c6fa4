// The control API's route decoders: the input picks a route, a method and a body, which run
// through the server's own router in process, over a service on a temporary store with the
// recording double standing in for the operations of later families. Every request gets exactly
// one reply with a status the protocol knows, and an error reply carries the JSON error body.
// Routes that reach the backend or open a path the input names are left out.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/io_pool.h"
#include "control/server/internal.h"
#include "control/service/service.h"
#include "daemon/compose/compose.h"
#include "state/store.h"
#include "support/recording_operations.h"
#include "support/scripted_log_hooks.h"

using namespace velto;
using namespace velto::control;
using namespace velto::control::server;

namespace {

constexpr std::string_view kRoutes[] = {
    "/v1/version",
    "/v1/status",
    "/v1/traffic",
    "/v1/doctor",
    "/v1/nodes",
    "/v1/nodes/groups",
    "/v1/nodes/groups/show",
    "/v1/nodes/select",
    "/v1/profiles",
    "/v1/profiles/import-content",
    "/v1/profiles/update-metadata",
    "/v1/profiles/read-content",
    "/v1/profiles/update-content",
    "/v1/profiles/show",
    "/v1/profiles/delete",
    "/v1/profiles/delete-by-id",
    "/v1/profiles/connect-by-id",
    "/v1/profiles/select",
    "/v1/connect",
    "/v1/disconnect",
    "/v1/mode",
    "/v1/local-network",
    "/v1/proxy/listen",
    "/v1/proxy/proxy-lan",
    "/v1/proxy/repair",
    "/v1/proxy/system-proxy",
    "/v1/proxy/system-proxy/desired",
    "/v1/proxy/system-proxy/agent",
    "/v1/kill-switch",
    "/v1/kill-switch/mode",
    "/v1/kill-switch/allow-lan",
    "/v1/kill-switch/repair",
    "/v1/control-plane/helper/repair",
    "/v1/vpn/repair",
    "/v1/split/rules/path",
    "/v1/split/rules",
    "/v1/split/rules/add",
    "/v1/split/rules/remove",
    "/v1/split/rules/import",
    "/v1/split/rules/reload",
    "/v1/split/reload",
    "/v1/split/dns",
    "/v1/split/dns/local",
    "/v1/split/dns/policy",
    "/v1/split/dns/fake-ip",
    "/v1/split/dns/reset",
    "/v1/trace",
    "/v1/logs/stream",
    "/v1/logs/diagnostics",
    "/v1/diagnostics/runtime/metrics",
    "/v1/diagnostics/runtime/heap-profile",
    "/v1/config/path",
    "/v1/config/auto-connect",
    "/v1/config/tcp-fast-open",
    "/v1/config/language",
    "/v1/update/check",
    "/v1/gui/update/check",
    "/v1/gui/update/download",
};
constexpr std::string_view kMethods[] = {"GET", "POST", "DELETE", "PUT"};

struct Harness {
  Harness() {
    char tmpl[] = "/tmp/velto-fuzz-routes-XXXXXX";
    dir = ::mkdtemp(tmpl);
    config::Paths p;
    p.ConfigDir = dir + "/config";
    p.RuntimeDir = dir + "/run";
    p.LogDir = dir + "/logs";
    p.StateFile = p.ConfigDir + "/state.json";
    p.ProfilesDir = p.ConfigDir + "/profiles";
    p.CredentialsKeyFile = p.ConfigDir + "/credentials.key";
    store = std::make_unique<state::Store>(p, SystemClock::Default());
    ServiceOptions o;
    o.version = "1.0.0";
    o.store = store.get();
    o.lifecycle = "unmanaged";
    o.clock = &SystemClock::Default();
    o.hooks = std::make_shared<compose::daemonLogHooks>();
    velto::testing::Scripted(o.hooks).diagLogger = [](DiagSink) { return LogHookRestore(); };
    compose::withDaemonEngines(o);
    Result<std::unique_ptr<Service>> s = NewServiceWithOptions(std::move(o));
    if (!s) std::abort();
    service = std::move(*s);
    impl.opts.store = store.get();
    impl.service = service.get();
    impl.ops = &ops;
    impl.version = "1.0.0";
    impl.clock = &SystemClock::Default();
    impl.pool = &pool;
    routes = buildRoutes(impl, nullptr, nullptr);
  }
  ~Harness() {
    (void)service->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The routes' coroutines run on it; routes written as plain functions on its blocking side.
  IoPool pool{IoPool::Options{.threads = 1, .datagramThread = false}};
  std::string dir;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Service> service;
  velto::testing::RecordingOperations ops;
  Server::Impl impl;
  std::map<std::string, AsyncHandler> routes;
};

bool KnownStatus(int s) {
  switch (s) {
    case 200:
    case 202:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 406:
    case 409:
    case 413:
    case 424:
    case 426:
    case 429:
    case 500:
    case 501:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One service for the whole run, closed at exit so that its workers end before the statics
  // they use are destroyed.
  static Harness harness;
  Harness* h = &harness;
  if (size < 2) return 0;
  const std::string_view path = kRoutes[data[0] % std::size(kRoutes)];
  Request r;
  r.method = std::string(kMethods[data[1] % std::size(kMethods)]);
  r.target = std::string(path);
  r.path = std::string(path);
  r.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  r.ctx = Context::Background();
  ResponseWriter w;
  h->ops.Clear();
  // The fuzzer's thread waits for the route, as the server's connection coroutine would.
  boost::asio::co_spawn(h->pool.executor(), h->routes.at(r.path)(w, r), boost::asio::use_future)
      .get();
  // A status read starts a background observation: it ends with the input, so that what it
  // allocated is accounted to this input and a leak check does not race a running worker.
  while (h->service->observer().statusSampling()) std::this_thread::yield();
  if (!w.written() || !KnownStatus(w.status())) std::abort();
  if (w.status() >= 400) {
    api::apiError e;
    if (!json::Unmarshal(w.body(), e) || e.Error.empty()) std::abort();
  }
  return 0;
}
